# macOS: KvitorAgent.app and its disk image, written so that a Mac with Xcode builds both with
# one command, `cmake --workflow --preset macos` (docs/packaging.md, "macOS"). No Mac builds
# here: the Info.plist it uses is checked on Linux (tests/packaging_test.cpp), the rest is on paper.
#
#   KvitorAgent.app/Contents/Info.plist                 packaging/macos/Info.plist.in
#   KvitorAgent.app/Contents/MacOS/KvitorAgent          the program: the placement check, the
#                                                       quarantine step and autostart work from
#                                                       its path (…/KvitorAgent.app three levels up)
#   KvitorAgent.app/Contents/Resources/kvitor-agent.icns
#   KvitorAgent.app/Contents/Resources/<the seller's guide>.html      cmake/guide.cmake
#   KvitorAgent.app/Contents/Resources/browsers/chromium/Chromium.app
#                                                       only with KVITOR_MAC_CHROMIUM: the program
#                                                       points the browser search there at start
#   KvitorAgent.app/Contents/Frameworks/Tcl.framework, Tk.framework
#                                                       copied in by fixup_bundle when installed;
#                                                       frameworks carry their script libraries
set(KVITOR_MAC_CHROMIUM "" CACHE PATH "A Chromium.app to carry in Contents/Resources/browsers (optional)")

set_target_properties(kvitor-agent PROPERTIES
  OUTPUT_NAME "${KVITOR_BUNDLE_EXECUTABLE}"
  MACOSX_BUNDLE TRUE
  MACOSX_BUNDLE_INFO_PLIST "${KVITOR_INFO_PLIST}"
  XCODE_ATTRIBUTE_PRODUCT_BUNDLE_IDENTIFIER "${KVITOR_APP_ID}"
  # The frameworks copied into the bundle, wherever it is moved.
  INSTALL_RPATH "@executable_path/../Frameworks")
target_sources(kvitor-agent PRIVATE "${KVITOR_ICON_ICNS}")
if(KVITOR_MACOS_CROSS)
  # Built on Linux, never run from the build tree: the bundle's run path from the start. (CMake
  # adds no run paths for a Darwin target when it cannot ask the host for its macOS version.)
  target_link_options(kvitor-agent PRIVATE "-Wl,-rpath,@executable_path/../Frameworks")
endif()
set_source_files_properties("${KVITOR_ICON_ICNS}" PROPERTIES MACOSX_PACKAGE_LOCATION Resources GENERATED TRUE)
target_sources(kvitor-agent PRIVATE "${KVITOR_GUIDE_HTML}")
set_source_files_properties("${KVITOR_GUIDE_HTML}" PROPERTIES MACOSX_PACKAGE_LOCATION Resources GENERATED TRUE)

if(KVITOR_MAC_CHROMIUM)
  if(NOT EXISTS "${KVITOR_MAC_CHROMIUM}/Contents/MacOS/Chromium")
    message(FATAL_ERROR "KVITOR_MAC_CHROMIUM=${KVITOR_MAC_CHROMIUM} is not a Chromium.app")
  endif()
  # ditto keeps the framework links and the signature of Chromium's own bundle.
  add_custom_command(TARGET kvitor-agent POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "$<TARGET_BUNDLE_CONTENT_DIR:kvitor-agent>/Resources/browsers"
    COMMAND ditto "${KVITOR_MAC_CHROMIUM}"
      "$<TARGET_BUNDLE_CONTENT_DIR:kvitor-agent>/Resources/browsers/chromium/Chromium.app"
    VERBATIM)
endif()

# `cmake --install`: the bundle with Tcl/Tk (and any other library outside the system) inside,
# signed ad hoc so that it runs on Apple silicon; CPack puts it on a disk image.
install(TARGETS kvitor-agent BUNDLE DESTINATION .)
install(CODE "
  include(BundleUtilities)
  set(BU_CHMOD_BUNDLE_ITEMS ON)
  set(BU_COPY_FULL_FRAMEWORK_CONTENTS ON)
  fixup_bundle(\"\${CMAKE_INSTALL_PREFIX}/${KVITOR_BUNDLE_EXECUTABLE}.app\" \"\" \"\")
  execute_process(COMMAND codesign --force --deep --sign - \"\${CMAKE_INSTALL_PREFIX}/${KVITOR_BUNDLE_EXECUTABLE}.app\"
    COMMAND_ERROR_IS_FATAL ANY)
")
set(CPACK_GENERATOR DragNDrop)
set(CPACK_PACKAGE_NAME "${KVITOR_BUNDLE_EXECUTABLE}")
set(CPACK_PACKAGE_FILE_NAME "${KVITOR_BUNDLE_EXECUTABLE}-${PROJECT_VERSION}")
set(CPACK_DMG_VOLUME_NAME "${KVITOR_BUNDLE_EXECUTABLE}")
include(CPack)
