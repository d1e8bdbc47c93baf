# kvitor-agent.exe for Windows: its resources (Tk's cursors and dialogs, icon, manifest,
# version) and the layout it runs from, with the seller's guide.
#
# Tcl's and Tk's script libraries are shipped as files, not embedded: a Tcl built as a static
# library looks for them at <exe folder>/../lib/tcl8.6 and ../lib/tk8.6 (the layout of Tcl's own
# installation), so the program is laid out as
#   bin/kvitor-agent.exe   lib/tcl8.6   lib/tk8.6   lib/tcl8 (Tcl modules: msgcat, platform)
# The build stages that layout in <build>/dist after every link, the guide's page beside bin and
# lib (cmake/guide.cmake); the installer copies it as is.
enable_language(RC)
string(REPLACE "." "," _version_commas "${PROJECT_VERSION}")
set_source_files_properties("${CMAKE_SOURCE_DIR}/packaging/windows/kvitor-agent.rc" PROPERTIES
  COMPILE_DEFINITIONS "KVITOR_VERSION_COMMAS=${_version_commas},0;KVITOR_VERSION_DOTS=${PROJECT_VERSION}"
  OBJECT_DEPENDS "${CMAKE_SOURCE_DIR}/packaging/windows/kvitor-agent.exe.manifest;${KVITOR_ICON_ICO}")
set(_lib "${KVITOR_WINDOWS_DEPS}/lib")

# The program's resources, and after every link the layout above in `dist_dir`, the program
# named `exe_name` there.
function(kvitor_windows_program target dist_dir exe_name)
  target_sources(${target} PRIVATE "${CMAKE_SOURCE_DIR}/packaging/windows/kvitor-agent.rc")
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/packaging/windows" "${KVITOR_ICON_DIR}"
    "${TK_RC_DIR}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dist_dir}/bin"
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:${target}>" "${dist_dir}/bin/${exe_name}"
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${_lib}/tcl8.6" "${dist_dir}/lib/tcl8.6"
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${_lib}/tk8.6" "${dist_dir}/lib/tk8.6"
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${_lib}/tcl8" "${dist_dir}/lib/tcl8"
    VERBATIM)
endfunction()

# The shipped exe carries no symbols (8.3 MB -> 5.6 MB); the test programs keep theirs.
target_link_options(kvitor-agent PRIVATE $<$<CONFIG:Release>:-s>)
set(KVITOR_DIST_DIR "${CMAKE_BINARY_DIR}/dist")
kvitor_windows_program(kvitor-agent "${KVITOR_DIST_DIR}" kvitor-agent.exe)
install(TARGETS kvitor-agent RUNTIME DESTINATION bin)
install(DIRECTORY "${_lib}/tcl8.6" "${_lib}/tk8.6" "${_lib}/tcl8" DESTINATION lib)
# Copied whenever the page changes, not only when the program is linked again.
set(_guide_dist "${KVITOR_DIST_DIR}/${KVITOR_GUIDE_NAME}")
add_custom_command(OUTPUT "${_guide_dist}"
  COMMAND ${CMAKE_COMMAND} -E copy "${KVITOR_GUIDE_HTML}" "${_guide_dist}"
  DEPENDS "${KVITOR_GUIDE_HTML}" VERBATIM)
add_custom_target(kvitor_guide_dist ALL DEPENDS "${_guide_dist}")
add_dependencies(kvitor_guide_dist kvitor_guide)
install(FILES "${KVITOR_GUIDE_HTML}" DESTINATION .)

# The same program reading the test knobs, which the shipped one ignores, for the tests that run
# it with them (tests/e2e_test_windows.cpp): a name and a folder of its own,
# <build>/test-agent/bin/kvitor-agent-test.exe, which no packaging step takes (the installer
# wants bin/kvitor-agent.exe, and refuses any program that reads the knobs).
if(KVITOR_TESTS)
  add_executable(kvitor-agent-test WIN32 "${CMAKE_SOURCE_DIR}/src/main.cpp")
  target_link_libraries(kvitor-agent-test PRIVATE kvitor_core)
  kvitor_windows_program(kvitor-agent-test "${CMAKE_BINARY_DIR}/test-agent" kvitor-agent-test.exe)
endif()
