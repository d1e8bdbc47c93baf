# kvitor-agent.exe for Windows: its resources (Tk's cursors and dialogs, icon, manifest,
# version) and the layout it runs from.
#
# Tcl's and Tk's script libraries are shipped as files, not embedded: a Tcl built as a static
# library looks for them at <exe folder>/../lib/tcl8.6 and ../lib/tk8.6 (the layout of Tcl's own
# installation), so the program is laid out as
#   bin/kvitor-agent.exe   lib/tcl8.6   lib/tk8.6   lib/tcl8 (Tcl modules: msgcat, platform)
# The build stages that layout in <build>/dist after every link; the installer copies it as is.
enable_language(RC)
# The shipped exe carries no symbols (8.3 MB -> 5.6 MB); the test programs keep theirs.
target_link_options(kvitor-agent PRIVATE $<$<CONFIG:Release>:-s>)
string(REPLACE "." "," _version_commas "${PROJECT_VERSION}")
target_sources(kvitor-agent PRIVATE "${CMAKE_SOURCE_DIR}/packaging/windows/kvitor-agent.rc")
target_include_directories(kvitor-agent PRIVATE "${CMAKE_SOURCE_DIR}/packaging/windows" "${KVITOR_ICON_DIR}"
  "${TK_RC_DIR}")
set_source_files_properties("${CMAKE_SOURCE_DIR}/packaging/windows/kvitor-agent.rc" PROPERTIES
  COMPILE_DEFINITIONS "KVITOR_VERSION_COMMAS=${_version_commas},0;KVITOR_VERSION_DOTS=${PROJECT_VERSION}"
  OBJECT_DEPENDS "${CMAKE_SOURCE_DIR}/packaging/windows/kvitor-agent.exe.manifest;${KVITOR_ICON_ICO}")

set(KVITOR_DIST_DIR "${CMAKE_BINARY_DIR}/dist")
set(_lib "${KVITOR_WINDOWS_DEPS}/lib")
add_custom_command(TARGET kvitor-agent POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory "${KVITOR_DIST_DIR}/bin"
  COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:kvitor-agent>" "${KVITOR_DIST_DIR}/bin/"
  COMMAND ${CMAKE_COMMAND} -E copy_directory "${_lib}/tcl8.6" "${KVITOR_DIST_DIR}/lib/tcl8.6"
  COMMAND ${CMAKE_COMMAND} -E copy_directory "${_lib}/tk8.6" "${KVITOR_DIST_DIR}/lib/tk8.6"
  COMMAND ${CMAKE_COMMAND} -E copy_directory "${_lib}/tcl8" "${KVITOR_DIST_DIR}/lib/tcl8"
  VERBATIM)
install(TARGETS kvitor-agent RUNTIME DESTINATION bin)
install(DIRECTORY "${_lib}/tcl8.6" "${_lib}/tk8.6" "${_lib}/tcl8" DESTINATION lib)
