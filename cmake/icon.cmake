# The agent's icon, drawn once as packaging/icon/kvitor-agent.svg and rendered at build time
# into what each system wants, with Debian's tools:
#   icon/kvitor-agent-<size>.png   rsvg-convert (librsvg2-bin); the window's sizes are also
#                                  compiled into the program (icon_data.cpp), so the installed
#                                  program needs no file beside it
#   icon/kvitor-agent.ico          icotool (icoutils), Windows builds: exe resource, installer
#   icon/installer-side.bmp        ImageMagick, Windows builds: the installer's finish page
#   icon/kvitor-agent.icns         png2icns (icnsutils) elsewhere, iconutil (Xcode) on macOS
find_program(KVITOR_RSVG_CONVERT rsvg-convert REQUIRED)

set(KVITOR_ICON_SVG "${CMAKE_SOURCE_DIR}/packaging/icon/kvitor-agent.svg")
set(KVITOR_ICON_DIR "${CMAKE_BINARY_DIR}/icon")
# Every size rendered: the freedesktop icon theme, the .ico and the .icns pick theirs from these.
set(KVITOR_ICON_SIZES 16 24 32 48 64 128 256 512)
# The sizes the window hands to the window manager (title bar, taskbar, task switcher).
set(KVITOR_WINDOW_ICON_SIZES 16 32 48 64 128)
file(MAKE_DIRECTORY "${KVITOR_ICON_DIR}")

set(_pngs)
foreach(size IN LISTS KVITOR_ICON_SIZES)
  set(png "${KVITOR_ICON_DIR}/kvitor-agent-${size}.png")
  add_custom_command(OUTPUT "${png}"
    COMMAND "${KVITOR_RSVG_CONVERT}" -w ${size} -h ${size} -o "${png}" "${KVITOR_ICON_SVG}"
    DEPENDS "${KVITOR_ICON_SVG}" VERBATIM)
  list(APPEND _pngs "${png}")
endforeach()

set(_window_pngs)
foreach(size IN LISTS KVITOR_WINDOW_ICON_SIZES)
  list(APPEND _window_pngs "${KVITOR_ICON_DIR}/kvitor-agent-${size}.png")
endforeach()
set(KVITOR_ICON_SOURCE "${KVITOR_ICON_DIR}/icon_data.cpp")
add_custom_command(OUTPUT "${KVITOR_ICON_SOURCE}"
  COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${KVITOR_ICON_SOURCE}" "-DDIR=${KVITOR_ICON_DIR}"
    "-DSIZES=${KVITOR_WINDOW_ICON_SIZES}" -P "${CMAKE_SOURCE_DIR}/cmake/embed-icon.cmake"
  DEPENDS ${_window_pngs} "${CMAKE_SOURCE_DIR}/cmake/embed-icon.cmake" VERBATIM)

set(_icon_outputs ${_pngs})
if(WIN32)
  find_program(KVITOR_ICOTOOL icotool REQUIRED)
  # Windows shows 16-48 (and 256 in large views); the 256 image is kept as PNG, as Windows reads it.
  set(KVITOR_ICON_ICO "${KVITOR_ICON_DIR}/kvitor-agent.ico")
  add_custom_command(OUTPUT "${KVITOR_ICON_ICO}"
    COMMAND "${KVITOR_ICOTOOL}" -c -o "${KVITOR_ICON_ICO}"
      "${KVITOR_ICON_DIR}/kvitor-agent-16.png" "${KVITOR_ICON_DIR}/kvitor-agent-24.png"
      "${KVITOR_ICON_DIR}/kvitor-agent-32.png" "${KVITOR_ICON_DIR}/kvitor-agent-48.png"
      "${KVITOR_ICON_DIR}/kvitor-agent-64.png" -r "${KVITOR_ICON_DIR}/kvitor-agent-256.png"
    DEPENDS ${_pngs} VERBATIM)
  list(APPEND _icon_outputs "${KVITOR_ICON_ICO}")
  # The finish page's side picture (164 x 314, a BMP as NSIS wants): the mark on its own blue.
  find_program(KVITOR_CONVERT convert REQUIRED)
  set(KVITOR_INSTALLER_SIDE "${KVITOR_ICON_DIR}/installer-side.bmp")
  add_custom_command(OUTPUT "${KVITOR_INSTALLER_SIDE}"
    COMMAND "${KVITOR_CONVERT}" -size 164x314 "xc:#1a5fb4" "${KVITOR_ICON_DIR}/kvitor-agent-128.png"
      -gravity north -geometry +0+56 -composite -type truecolor "BMP3:${KVITOR_INSTALLER_SIDE}"
    DEPENDS "${KVITOR_ICON_DIR}/kvitor-agent-128.png" VERBATIM)
  list(APPEND _icon_outputs "${KVITOR_INSTALLER_SIDE}")
else()
  set(KVITOR_ICON_ICNS "${KVITOR_ICON_DIR}/kvitor-agent.icns")
  if(CMAKE_HOST_APPLE)
    # iconutil wants a folder <name>.iconset of icon_<n>x<n>[@2x].png files.
    set(_iconset "${KVITOR_ICON_DIR}/kvitor-agent.iconset")
    set(_copies)
    foreach(pair 16:16 32:16@2x 32:32 64:32@2x 128:128 256:128@2x 256:256 512:256@2x 512:512)
      string(REPLACE ":" ";" pair "${pair}")
      list(GET pair 0 from)
      list(GET pair 1 name)
      string(REGEX REPLACE "@2x$" "" base "${name}")
      string(REGEX MATCH "@2x$" retina "${name}")
      list(APPEND _copies COMMAND "${CMAKE_COMMAND}" -E copy "${KVITOR_ICON_DIR}/kvitor-agent-${from}.png"
        "${_iconset}/icon_${base}x${base}${retina}.png")
    endforeach()
    add_custom_command(OUTPUT "${KVITOR_ICON_ICNS}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${_iconset}"
      ${_copies}
      COMMAND iconutil -c icns -o "${KVITOR_ICON_ICNS}" "${_iconset}"
      DEPENDS ${_pngs} VERBATIM)
  else()
    # Not used here; built so that the set is known to convert (and a test reads it back).
    find_program(KVITOR_PNG2ICNS png2icns REQUIRED)
    add_custom_command(OUTPUT "${KVITOR_ICON_ICNS}"
      COMMAND "${KVITOR_PNG2ICNS}" "${KVITOR_ICON_ICNS}"
        "${KVITOR_ICON_DIR}/kvitor-agent-16.png" "${KVITOR_ICON_DIR}/kvitor-agent-32.png"
        "${KVITOR_ICON_DIR}/kvitor-agent-48.png" "${KVITOR_ICON_DIR}/kvitor-agent-128.png"
        "${KVITOR_ICON_DIR}/kvitor-agent-256.png" "${KVITOR_ICON_DIR}/kvitor-agent-512.png"
      DEPENDS ${_pngs} VERBATIM)
  endif()
  list(APPEND _icon_outputs "${KVITOR_ICON_ICNS}")
endif()
add_custom_target(kvitor_icon ALL DEPENDS ${_icon_outputs} "${KVITOR_ICON_SOURCE}")
