# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads: std::thread works),
# fully static, checked under wine. The static Tcl/Tk and libcurl come from scripts/windows-deps:
# pass its prefix as -DKVITOR_WINDOWS_DEPS=<path> or in the environment variable of that name.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KVITOR_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KVITOR_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KVITOR_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${KVITOR_MINGW}-windres)

if(NOT KVITOR_WINDOWS_DEPS AND DEFINED ENV{KVITOR_WINDOWS_DEPS})
  set(KVITOR_WINDOWS_DEPS "$ENV{KVITOR_WINDOWS_DEPS}")
endif()
if(NOT KVITOR_WINDOWS_DEPS OR NOT EXISTS "${KVITOR_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "No Windows dependency prefix (KVITOR_WINDOWS_DEPS='${KVITOR_WINDOWS_DEPS}'): "
    "run `export KVITOR_WINDOWS_DEPS=$(scripts/windows-deps)` first")
endif()
set(KVITOR_WINDOWS_DEPS "${KVITOR_WINDOWS_DEPS}" CACHE PATH "Prefix built by scripts/windows-deps")
# try_compile projects re-read this file: hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KVITOR_WINDOWS_DEPS)

# Libraries, headers and CMake packages only from the mingw runtime and the prefix, never the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${KVITOR_MINGW} "${KVITOR_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained exe: it imports only system DLLs and msvcrt.dll.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under wine (through tests/support/wine-run, which starts again a program wine
# failed to start); scripts/windows-test gives each run a fresh WINEPREFIX.
find_program(KVITOR_WINE NAMES wine)
if(KVITOR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../tests/support/wine-run;${KVITOR_WINE}")
endif()
