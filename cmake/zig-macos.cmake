# Cross build for macOS on Linux with Zig's C/C++ compiler (scripts/macos-toolchain installs it):
# Apple's C library headers and a libc++ for aarch64-macos and x86_64-macos come with it; the
# frameworks, libcurl and Tcl/Tk are our own declarations and link stubs (cmake/macos-deps.cmake).
# One architecture per build tree: KVITOR_MACOS_ARCH is aarch64 or x86_64 (the presets set it);
# scripts/macos-test joins the two executables into one with llvm-lipo.
set(CMAKE_SYSTEM_NAME Darwin)
set(KVITOR_MACOS_CROSS ON)
if(NOT KVITOR_MACOS_ARCH)
  set(KVITOR_MACOS_ARCH "$ENV{KVITOR_MACOS_ARCH}")
endif()
if(NOT KVITOR_MACOS_ARCH MATCHES "^(aarch64|x86_64)$")
  message(FATAL_ERROR "KVITOR_MACOS_ARCH must be aarch64 or x86_64, not '${KVITOR_MACOS_ARCH}'")
endif()
if(KVITOR_MACOS_ARCH STREQUAL "aarch64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
endif()
# The oldest macOS the program is built for (Info.plist's LSMinimumSystemVersion says the same).
set(KVITOR_MACOS_MINIMUM 11.0)

if(NOT KVITOR_ZIG)
  set(KVITOR_ZIG "$ENV{KVITOR_ZIG}")
endif()
if(NOT KVITOR_ZIG OR NOT EXISTS "${KVITOR_ZIG}")
  message(FATAL_ERROR "No Zig (KVITOR_ZIG='${KVITOR_ZIG}'): run `export KVITOR_ZIG=$(scripts/macos-toolchain)` first")
endif()
# try_compile projects re-read this file: hand them the same choices.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KVITOR_ZIG KVITOR_MACOS_ARCH)

# CMake wants one program per tool: small wrappers around `zig cc`, `zig c++`, `zig ar`, `zig ranlib`.
# Zig links a C++ runtime (libc++, libc++abi, compiler-rt) built for the link's optimisation
# mode, about two minutes of processor per target and mode on a machine without Zig's cache. The
# compilers' wrappers default to -O3, the mode of the Release link, so that CMake's own checks,
# which link without any -O, do not cost an unoptimised runtime per target that the program
# never uses. A build's own -O flags come later on the command line and win.
set(_target "${KVITOR_MACOS_ARCH}-macos.${KVITOR_MACOS_MINIMUM}")
set(_wrappers "${CMAKE_BINARY_DIR}/zig-${KVITOR_MACOS_ARCH}")
file(MAKE_DIRECTORY "${_wrappers}")
foreach(_tool cc c++ ar ranlib)
  if(_tool MATCHES "^(cc|c\\+\\+)$")
    set(_args "${_tool} -target ${_target} -O3")
  else()
    set(_args "${_tool}")
  endif()
  file(CONFIGURE OUTPUT "${_wrappers}/${_tool}.in"
    CONTENT "#!/bin/sh\nexec \"${KVITOR_ZIG}\" ${_args} \"$@\"\n")
  file(COPY_FILE "${_wrappers}/${_tool}.in" "${_wrappers}/${_tool}" ONLY_IF_DIFFERENT)
  file(CHMOD "${_wrappers}/${_tool}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_C_COMPILER "${_wrappers}/cc")
set(CMAKE_CXX_COMPILER "${_wrappers}/c++")
set(CMAKE_AR "${_wrappers}/ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${_wrappers}/ranlib" CACHE FILEPATH "" FORCE)

# No Xcode SDK: Zig brings the C library; -arch and -isysroot would only confuse it.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)

# Nothing from the host: headers and libraries come from Zig and cmake/macos-deps.cmake.
set(CMAKE_FIND_ROOT_PATH "${CMAKE_CURRENT_LIST_DIR}/macos-sdk")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
