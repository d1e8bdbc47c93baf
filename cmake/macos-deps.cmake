# The macOS cross build's libraries, in place of the host's packages (cmake/zig-macos.cmake):
#   - headers: our framework declarations (cmake/macos-sdk/include), and Debian's libcurl,
#     nlohmann-json, Tcl/Tk (with MAC_OSX_TCL/MAC_OSX_TK, as Tcl/Tk's macOS build defines them)
#     and the X11 protocol headers tk.h includes, each through a link in a folder of its own, so
#     that nothing else of the host's /usr/include (its C library) is on the path;
#   - link stubs: text-based .tbd files that name a library's install name and its exports.
#     The frameworks' stubs are ours (cmake/macos-sdk/*.framework); libcurl's, Tcl's and Tk's
#     list what Debian's builds of the same libraries export, so a call the real library lacks
#     fails the link here as it would on a Mac.
# Provides CURL::libcurl, nlohmann_json::nlohmann_json, TCL_INCLUDE_PATH, TK_INCLUDE_PATH,
# TCL_LIBRARY and TK_LIBRARY.
set(_sdk "${CMAKE_SOURCE_DIR}/cmake/macos-sdk")
set(_include "${CMAKE_BINARY_DIR}/macos-include")
set(_stubs "${CMAKE_BINARY_DIR}/macos-stubs")
file(MAKE_DIRECTORY "${_include}" "${_stubs}")

# Debian's headers, one link each.
file(GLOB _curl_dir LIST_DIRECTORIES true /usr/include/curl /usr/include/*-linux-gnu/curl)
list(GET _curl_dir 0 _curl_dir)
set(_links nlohmann=/usr/include/nlohmann curl=${_curl_dir} X11=/usr/include/X11)
file(GLOB _tcl_headers /usr/include/tcl8.6/*.h)
foreach(_h IN LISTS _tcl_headers)
  get_filename_component(_name "${_h}" NAME)
  list(APPEND _links "${_name}=${_h}")
endforeach()
foreach(_link IN LISTS _links)
  string(REPLACE "=" ";" _link "${_link}")
  list(GET _link 0 _name)
  list(GET _link 1 _target)
  if(NOT EXISTS "${_target}")
    message(FATAL_ERROR "${_target} is missing (Debian packages libcurl4-openssl-dev, nlohmann-json3-dev, tk8.6-dev)")
  endif()
  file(CREATE_LINK "${_target}" "${_include}/${_name}" SYMBOLIC)
endforeach()
include_directories(SYSTEM "${_sdk}/include" "${_include}")
add_compile_definitions(MAC_OSX_TCL MAC_OSX_TK)

# A .tbd stub from a Debian shared library's exported symbols (Mach-O names start with "_").
find_program(KVITOR_NM NAMES nm llvm-nm llvm-nm-14 REQUIRED)
function(kvitor_tbd_from_so out so install_name)
  execute_process(COMMAND "${KVITOR_NM}" -D --defined-only "${so}" OUTPUT_VARIABLE _nm
    COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "[0-9a-f]+ [TDBRVW] [A-Za-z_][A-Za-z0-9_]*" _lines "${_nm}")
  set(_symbols)
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^[0-9a-f]+ [A-Z] " "" _sym "${_line}")
    list(APPEND _symbols "_${_sym}")
  endforeach()
  list(REMOVE_DUPLICATES _symbols)
  list(SORT _symbols)
  list(JOIN _symbols ", " _joined)
  file(CONFIGURE OUTPUT "${out}" CONTENT "--- !tapi-tbd
tbd-version:     4
targets:         [ x86_64-macos, arm64-macos ]
install-name:    '${install_name}'
exports:
  - targets:         [ x86_64-macos, arm64-macos ]
    symbols:         [ ${_joined} ]
...
")
endfunction()

set(_debian_lib /usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu)
# libcurl is part of macOS; Tcl and Tk are frameworks inside the bundle (its Frameworks folder
# is the program's run path, cmake/macos-bundle.cmake).
kvitor_tbd_from_so("${_stubs}/libcurl.tbd" "${_debian_lib}/libcurl.so.4" /usr/lib/libcurl.4.dylib)
file(MAKE_DIRECTORY "${_stubs}/Tcl.framework" "${_stubs}/Tk.framework")
kvitor_tbd_from_so("${_stubs}/Tcl.framework/Tcl.tbd" "${_debian_lib}/libtcl8.6.so"
  "@rpath/Tcl.framework/Versions/8.6/Tcl")
kvitor_tbd_from_so("${_stubs}/Tk.framework/Tk.tbd" "${_debian_lib}/libtk8.6.so"
  "@rpath/Tk.framework/Versions/8.6/Tk")

add_library(CURL::libcurl UNKNOWN IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION "${_stubs}/libcurl.tbd")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set(TCL_INCLUDE_PATH "${_include}")
set(TK_INCLUDE_PATH "${_include}")
set(TCL_LIBRARY "${_stubs}/Tcl.framework/Tcl.tbd")
set(TK_LIBRARY "${_stubs}/Tk.framework/Tk.tbd")
# "-framework Security" and "-framework CoreFoundation" are found among our stubs.
add_link_options("-F${_sdk}/frameworks")
