# KvitorAgent.app from the two macOS cross builds (cmake -P, called by scripts/macos-test):
#   Contents/MacOS/KvitorAgent        one universal (arm64 + x86_64) executable, joined by llvm-lipo
#   Contents/Info.plist, PkgInfo      the bundle's description (packaging/macos/Info.plist.in)
#   Contents/Resources/kvitor-agent.icns
#   Contents/Resources/<the seller's guide>.html     rendered by the arm64 build (cmake/guide.cmake)
#   Contents/lib/tcl8.6, lib/tk8.6    Tcl/Tk's script library, where Tcl looks beside a program
#                                     that carries no Tcl.framework (<exe>/../lib/tcl8.6)
# and next to it KvitorAgent-<version>/ (the app and a link to /Applications: a disk image's
# contents) and KvitorAgent-<version>-macos.zip. Tcl/Tk's own binaries are Mac builds: a Mac adds
# Tcl.framework and Tk.framework to Contents/Frameworks (cmake/macos-bundle.cmake) and signs.
#
# -DARM64=<build dir> -DX86_64=<build dir> -DOUT=<folder> -DLIPO=<llvm-lipo> -DVERSION=<x.y.z>
# -DTCL_SCRIPTS=<tcl8.6 folder> -DTK_SCRIPTS=<tk8.6 folder>
foreach(v ARM64 X86_64 OUT LIPO VERSION TCL_SCRIPTS TK_SCRIPTS)
  if(NOT ${v})
    message(FATAL_ERROR "macos-universal: -D${v}=… is missing")
  endif()
endforeach()
foreach(v ARM64 X86_64 OUT)
  get_filename_component(${v} "${${v}}" ABSOLUTE)
endforeach()
set(exe KvitorAgent)
set(arm "${ARM64}/${exe}.app/Contents/MacOS/${exe}")
set(x86 "${X86_64}/${exe}.app/Contents/MacOS/${exe}")
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/guide.cmake" guide REGEX "^set\\(KVITOR_GUIDE_NAME \"" ENCODING UTF-8)
string(REGEX REPLACE "^set\\(KVITOR_GUIDE_NAME \"(.*)\"\\)$" "\\1" guide "${guide}")
foreach(f "${arm}" "${x86}" "${ARM64}/macos/Info.plist" "${ARM64}/icon/kvitor-agent.icns" "${ARM64}/guide/${guide}"
    "${TCL_SCRIPTS}/init.tcl" "${TK_SCRIPTS}/tk.tcl")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "macos-universal: ${f} is missing")
  endif()
endforeach()

set(app "${OUT}/${exe}.app")
file(REMOVE_RECURSE "${app}")
file(MAKE_DIRECTORY "${app}/Contents/MacOS" "${app}/Contents/Resources" "${app}/Contents/lib")
execute_process(COMMAND "${LIPO}" -create "${arm}" "${x86}" -output "${app}/Contents/MacOS/${exe}"
  COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD "${app}/Contents/MacOS/${exe}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(COPY_FILE "${ARM64}/macos/Info.plist" "${app}/Contents/Info.plist")
file(WRITE "${app}/Contents/PkgInfo" "APPL????")
file(COPY_FILE "${ARM64}/icon/kvitor-agent.icns" "${app}/Contents/Resources/kvitor-agent.icns")
file(COPY_FILE "${ARM64}/guide/${guide}" "${app}/Contents/Resources/${guide}")
# Links followed: the bundle carries the files themselves.
file(COPY "${TCL_SCRIPTS}/" DESTINATION "${app}/Contents/lib/tcl8.6" FOLLOW_SYMLINK_CHAIN)
file(COPY "${TK_SCRIPTS}/" DESTINATION "${app}/Contents/lib/tk8.6" FOLLOW_SYMLINK_CHAIN)

set(folder "${OUT}/${exe}-${VERSION}")
file(REMOVE_RECURSE "${folder}")
file(MAKE_DIRECTORY "${folder}")
file(COPY "${app}" DESTINATION "${folder}")
file(CREATE_LINK /Applications "${folder}/Applications" SYMBOLIC)
set(zip "${OUT}/${exe}-${VERSION}-macos.zip")
file(REMOVE "${zip}")
# In a UTF-8 locale: in the C locale libarchive cannot read the guide's Cyrillic name; in this one
# it writes it in UTF-8 and says so in the entry (as macOS's Archive Utility reads it).
execute_process(COMMAND "${CMAKE_COMMAND}" -E env LC_ALL=C.UTF-8 "${CMAKE_COMMAND}" -E tar cf "${zip}" --format=zip "${exe}.app"
  WORKING_DIRECTORY "${OUT}" COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "macos-universal: ${app}, ${folder}, ${zip}")
