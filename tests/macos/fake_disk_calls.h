// Included before durable_mac.cpp when it is built on Linux for its tests: Apple's F_FULLFSYNC
// (Linux has none) and its fcntl and fsync calls sent to the fake disk (fake_disk.cpp).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#ifndef F_FULLFSYNC
#define F_FULLFSYNC 51  // its value in Apple's <sys/fcntl.h>
#endif

int kvitor_fake_fcntl(int fd, int cmd, ...);
int kvitor_fake_fsync(int fd);
#define fcntl kvitor_fake_fcntl
#define fsync kvitor_fake_fsync
