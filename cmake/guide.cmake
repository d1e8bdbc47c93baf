# The seller's guide, docs/ru/guide.md, as the packages carry it: one self-contained HTML page
# (its style inline, nothing loaded from the network), which a double click opens in any browser
# where a .md file would ask for a program. Rendered at build time by cmark-gfm
# (cmake/guide-page.cmake) into <build>/guide/; the Windows layout, the .deb and the bundle take
# it from there. The name is what the seller sees in the program's folder; the scripts that check
# the packages read it from the line below. (It has no й or ё, which a Mac's disk may store
# decomposed, so the name reads back as written on every system.)
set(KVITOR_GUIDE_NAME "Руководство продавца.html")
find_program(KVITOR_CMARK_GFM cmark-gfm REQUIRED)

set(KVITOR_GUIDE_HTML "${CMAKE_BINARY_DIR}/guide/${KVITOR_GUIDE_NAME}")
add_custom_command(OUTPUT "${KVITOR_GUIDE_HTML}"
  COMMAND "${CMAKE_COMMAND}" "-DCMARK_GFM=${KVITOR_CMARK_GFM}" "-DINPUT=${CMAKE_SOURCE_DIR}/docs/ru/guide.md"
    "-DTEMPLATE=${CMAKE_SOURCE_DIR}/packaging/guide/page.html.in" "-DOUTPUT=${KVITOR_GUIDE_HTML}"
    -P "${CMAKE_SOURCE_DIR}/cmake/guide-page.cmake"
  DEPENDS "${CMAKE_SOURCE_DIR}/docs/ru/guide.md" "${CMAKE_SOURCE_DIR}/packaging/guide/page.html.in"
    "${CMAKE_SOURCE_DIR}/cmake/guide-page.cmake"
  VERBATIM)
add_custom_target(kvitor_guide ALL DEPENDS "${KVITOR_GUIDE_HTML}")
