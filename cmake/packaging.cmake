# What the packages carry besides the program: the desktop entry, the icon theme's files and the
# seller's guide in the package's doc folder (Linux, installed by `cmake --install`;
# scripts/linux-package makes the .deb of them) and the application bundle (macOS). Both name the program by the reverse-DNS identifier that is also
# its launch-agent label, LABEL() in src/agent/system.cpp: the service host reversed + ".agent".
string(REGEX REPLACE "^[A-Za-z0-9+.-]+://([^/:]+).*$" "\\1" _host "${KVITOR_SERVICE_ORIGIN}")
string(REPLACE "." ";" _parts "${_host}")
list(REMOVE_ITEM _parts "")
list(REVERSE _parts)
list(JOIN _parts "." KVITOR_APP_ID)
set(KVITOR_APP_ID "${KVITOR_APP_ID}.agent")

# The bundle's Info.plist is written in every build, so the tests here can read it.
# The oldest macOS it runs on is the one it is built for.
set(KVITOR_MACOS_MINIMUM "${CMAKE_OSX_DEPLOYMENT_TARGET}")
if(NOT KVITOR_MACOS_MINIMUM)
  set(KVITOR_MACOS_MINIMUM "11.0")
endif()
set(KVITOR_BUNDLE_EXECUTABLE KvitorAgent)
set(KVITOR_INFO_PLIST "${CMAKE_BINARY_DIR}/macos/Info.plist")
configure_file("${CMAKE_SOURCE_DIR}/packaging/macos/Info.plist.in" "${KVITOR_INFO_PLIST}" @ONLY)

if(WIN32)
  return()  # the Windows package: cmake/windows-agent.cmake and packaging/windows
endif()

if(APPLE)
  include(cmake/macos-bundle.cmake)
  return()
endif()

include(GNUInstallDirs)
set(KVITOR_DESKTOP_ENTRY "${CMAKE_BINARY_DIR}/linux/${KVITOR_APP_ID}.desktop")
configure_file("${CMAKE_SOURCE_DIR}/packaging/linux/kvitor-agent.desktop.in" "${KVITOR_DESKTOP_ENTRY}" @ONLY)
install(TARGETS kvitor-agent RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${KVITOR_DESKTOP_ENTRY}" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
foreach(size IN LISTS KVITOR_ICON_SIZES)
  install(FILES "${KVITOR_ICON_DIR}/kvitor-agent-${size}.png"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps" RENAME "${KVITOR_APP_ID}.png")
endforeach()
install(FILES "${KVITOR_ICON_SVG}" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps"
  RENAME "${KVITOR_APP_ID}.svg")
# The package's name, not the project's (GNUInstallDirs' DOCDIR would say kvitor_agent).
install(FILES "${KVITOR_GUIDE_HTML}" DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/kvitor-agent")
