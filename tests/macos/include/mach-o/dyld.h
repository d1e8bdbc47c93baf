// The one dyld call the macOS code uses, for building it on Linux against fake_frameworks.cpp
// (on a Mac, and in the cross build, Apple's own header from the C library declares it).
#pragma once

#include <stdint.h>

extern "C" int _NSGetExecutablePath(char* buf, uint32_t* bufsize);
