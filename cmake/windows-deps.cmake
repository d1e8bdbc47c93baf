# The mingw cross build's Tcl/Tk and nlohmann-json, in place of the host's packages.
# Provides what FindTCL and nlohmann-json's package would: TCL_INCLUDE_PATH, TK_INCLUDE_PATH,
# TCL_LIBRARY, TK_LIBRARY and the target nlohmann_json::nlohmann_json. libcurl comes from the
# prefix's own CMake package through find_package(CURL).

set(_deps "${KVITOR_WINDOWS_DEPS}")
foreach(_lib tk86 tkstub86 tcl86 tclstub86)
  if(NOT EXISTS "${_deps}/lib/lib${_lib}.a")
    message(FATAL_ERROR "${_deps}/lib/lib${_lib}.a is missing: rebuild it with scripts/windows-deps")
  endif()
endforeach()

# Static Tk and Tcl need their stub libraries after the main ones, then these system libraries.
set(TCL_INCLUDE_PATH "${_deps}/include")
set(TK_INCLUDE_PATH "${_deps}/include")
set(TK_LIBRARY "${_deps}/lib/libtk86.a" "${_deps}/lib/libtkstub86.a")
set(TCL_LIBRARY "${_deps}/lib/libtcl86.a" "${_deps}/lib/libtclstub86.a"
  netapi32 userenv ws2_32 gdi32 comdlg32 imm32 comctl32 shell32 uuid ole32 oleaut32
  advapi32 user32 crypt32 secur32 bcrypt)
# Tk's resources (cursors, dialogs, icons) for the program's own .rc: #include "tk_base.rc".
set(TK_RC_DIR "${_deps}/share/tk8.6-rc")
# tcl.h and tk.h declare their functions for static linking only with this.
add_compile_definitions(STATIC_BUILD)

# nlohmann-json is header-only: Debian's copy serves, but only its own folder may be on the
# include path (the rest of /usr/include is the host's C library). A folder holding just a link
# to it keeps `#include <nlohmann/json.hpp>` working.
set(NLOHMANN_JSON_DIR /usr/include/nlohmann CACHE PATH "Folder of nlohmann/json.hpp")
if(NOT EXISTS "${NLOHMANN_JSON_DIR}/json.hpp")
  message(FATAL_ERROR "${NLOHMANN_JSON_DIR}/json.hpp not found (Debian package nlohmann-json3-dev)")
endif()
set(_json_include "${CMAKE_BINARY_DIR}/nlohmann-include")
file(MAKE_DIRECTORY "${_json_include}")
file(CREATE_LINK "${NLOHMANN_JSON_DIR}" "${_json_include}/nlohmann" SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_json_include}"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_json_include}")
