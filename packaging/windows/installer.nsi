; Per-user installer for the Windows agent: no administrator rights, installs into
; %LOCALAPPDATA%\Programs\KvitorAgent the layout the build stages in build-windows/dist
; (bin\kvitor-agent.exe, lib\tcl8.6, lib\tk8.6, lib\tcl8, the seller's guide as one HTML page
; beside them), adds Start-menu shortcuts to the program and to the guide, and an uninstaller.
; The agent's data folder (%LOCALAPPDATA%\KvitorAgent: token, session, outbox) is kept, so a
; reinstall or an update keeps the seller connected; the uninstaller removes only a browser
; profile a login cut short left there.
; A running agent holds its files open: the installer and the uninstaller wait until the seller
; has closed it (its mutex is gone), or stop without changing anything.
;
; The seller may choose a folder of their own: the installer and the uninstaller remove only
; what an installer of this program put there, by the list each one leaves beside the program
; (installed-files.txt), never a folder with whatever else it holds.
;
; Built by scripts/windows-installer:
;   makensis -INPUTCHARSET UTF8 -DVERSION=<x.y.z> -DFILES=<files.nsh> -DLIST=<installed-files.txt>
;            -DLIST_SHA256=<its SHA-256 in hex> -DGUIDE=<the guide's file name in the layout>
;            -DICON=<kvitor-agent.ico> -DSIDE=<installer-side.bmp> -DOUTFILE=<installer.exe>
;            [-DSIGN=<signing command>] installer.nsi
; (files.nsh and the list are made from the dist folder by the script; the icon and the side
; picture are rendered from packaging/icon by the windows build). With SIGN, the installer and
; the uninstaller it carries are signed as makensis writes them (scripts/windows-sign).

; A 64-bit installer for the 64-bit program (it also runs under a 64-bit-only wine).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "MUI2.nsh"
!include "LogicLib.nsh"

!define APP "KvitorAgent"
!define TITLE "Квитор — агент"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The mutex the agent holds while it runs (one agent per logged-in user).
!define AGENT_MUTEX "Local\KvitorAgent"
; The Start-menu entry that opens the seller's guide in the browser, beside the program's.
!define GUIDE_SHORTCUT "$SMPROGRAMS\Квитор — руководство продавца.lnk"

Name "${TITLE}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1049 "ProductName" "${APP}"
VIAddVersionKey /LANG=1049 "FileDescription" "${TITLE}: установка"
VIAddVersionKey /LANG=1049 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "LegalCopyright" "Kvitor"

!include "${FILES}"  ; INSTALL_FILES, REMOVE_FILES

!ifdef SIGN
  !finalize 'bash "${SIGN}" "%1"' = 0
  !uninstfinalize 'bash "${SIGN}" "%1"' = 0
!endif

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${SIDE}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\bin\kvitor-agent.exe"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

; Returns (in $0) once no agent runs, asking the seller to close it for as long as one does;
; on Cancel, or in a silent run, it quits without touching anything.
!macro AGENT_CLOSED_CHECK PREFIX MESSAGE
Function ${PREFIX}AgentClosed
  retry:
    ; SYNCHRONIZE access is enough to learn that the mutex exists; "access denied" means it does too.
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${AGENT_MUTEX}") p .r0 ?e'
    Pop $1
    ${If} $0 P<> 0
      System::Call 'kernel32::CloseHandle(p r0)'
    ${ElseIf} $1 <> 5
      Return
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${MESSAGE}" /SD IDCANCEL IDRETRY retry
    SetErrorLevel 3
    Quit
FunctionEnd
!macroend
!insertmacro AGENT_CLOSED_CHECK "" "Квитор — агент сейчас запущен, и его файлы нельзя заменить.$\n$\nЗакройте агента кнопкой «Закрыть программу» в его окне (оно открывается по значку на панели задач) и нажмите «Повторить». Токен и вход в «Мой налог» сохранятся."
!insertmacro AGENT_CLOSED_CHECK "un." "Квитор — агент сейчас запущен, и его нельзя удалить.$\n$\nЗакройте агента кнопкой «Закрыть программу» в его окне (оно открывается по значку на панели задач) и нажмите «Повторить»."

; The list's first line: whose list it is and in which form. A list without it belongs to some
; other program (the seller may have chosen that program's folder) and is not acted on.
; Format 2 is UTF-16LE, which names files in any script (the guide's name is Cyrillic); format 1,
; which installers up to 1.0.1 wrote, is read in the ANSI code page, so only its ASCII names come
; through: an update from such a version still removes what it listed.
!define LIST_MARK "; KvitorAgent installed-files.txt, format 2"
!define LIST_MARK_ANSI "; KvitorAgent installed-files.txt, format 1"
; The mark proves the form, not the writer: in a folder other users may write to, anybody can
; put a marked list there. The installer records the SHA-256 of the list it wrote under this
; user's own registry key (HKCU, which other users cannot write); a list is acted on only when
; its digest is that one.
!define LIST_DIGEST "InstalledFilesSha256"

; $R6: the install folder's final path (links on the way resolved, as Windows reports it for a
; handle), "" when it cannot be opened.
!macro INSTALL_FOLDER PREFIX
Function ${PREFIX}InstallFolder
  StrCpy $R6 ""
  ; FILE_READ_ATTRIBUTES, shared for everything, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS
  System::Call 'kernel32::CreateFileW(w "$INSTDIR", i 0x80, i 7, p 0, i 3, i 0x02000000, p 0) p .r0'
  ${If} $0 P<> -1
    System::Call 'kernel32::GetFinalPathNameByHandleW(p r0, w .R6, i ${NSIS_MAX_STRLEN}, i 0) i .r1'
    ${If} $1 = 0
      StrCpy $R6 ""
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r0)'
  ${EndIf}
FunctionEnd
!macroend

; Removes $INSTDIR\$R1 (a folder when the name ends in "\", and then only when it is empty) when
; it is a regular file, or a folder, reached through no junction, symbolic link or mount point.
; It is opened without following a link at its end, and its final path, every link on the way
; resolved, must be the install folder's ($R6) followed by the name: a link anywhere below the
; install folder leads elsewhere and fails that. What is checked is what is removed, through that
; same handle, so nothing can be swapped in between.
!macro REMOVE_SAFELY PREFIX
Function ${PREFIX}RemoveSafely
  StrCpy $2 $R1 1 -1
  ${If} $2 == "\"
    StrCpy $3 $R1 -1
    StrCpy $4 0x02200000  ; FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT
    StrCpy $5 0x10        ; a folder
  ${Else}
    StrCpy $3 $R1
    StrCpy $4 0x00200000  ; FILE_FLAG_OPEN_REPARSE_POINT
    StrCpy $5 0           ; a plain file
  ${EndIf}
  ; DELETE | FILE_READ_ATTRIBUTES, shared for everything, OPEN_EXISTING
  System::Call 'kernel32::CreateFileW(w "$INSTDIR\$3", i 0x00010080, i 7, p 0, i 3, i r4, p 0) p .r6'
  ${If} $6 P= -1
    Return  ; not there: nothing to remove
  ${EndIf}
  System::Alloc 52  ; BY_HANDLE_FILE_INFORMATION, its attributes first
  Pop $7
  System::Call 'kernel32::GetFileInformationByHandle(p r6, p r7) i .r8'
  System::Call '*$7(i .r9)'
  System::Free $7
  IntOp $9 $9 & 0x410  ; FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT
  System::Call 'kernel32::GetFinalPathNameByHandleW(p r6, w .r7, i ${NSIS_MAX_STRLEN}, i 0) i .r2'
  ${If} $8 <> 0
  ${AndIf} $9 = $5
  ${AndIf} $2 <> 0
  ${AndIf} $R6 != ""
  ${AndIf} $7 == "$R6\$3"
    System::Call '*(&i1 1) p .r8'  ; FILE_DISPOSITION_INFO: delete when the handle closes
    System::Call 'kernel32::SetFileInformationByHandle(p r6, i 4, p r8, i 1) i .r2'
    System::Free $8
  ${Else}
    DetailPrint "Не удалено: $INSTDIR\$3 — это не файл программы, или путь к нему идёт через ссылку"
  ${EndIf}
  System::Call 'kernel32::CloseHandle(p r6)'
FunctionEnd
!macroend

; $R8: the SHA-256 of what the handle $R7 reads from where it stands, in lower-case hex ("" when
; it cannot be computed).
!macro LIST_DIGEST_OF PREFIX
Function ${PREFIX}ListDigest
  StrCpy $R8 ""
  ; PROV_RSA_AES, CRYPT_VERIFYCONTEXT
  System::Call 'advapi32::CryptAcquireContextW(*p .r1, p 0, p 0, i 24, i 0xF0000000) i .r0'
  ${If} $0 = 0
    Return
  ${EndIf}
  System::Call 'advapi32::CryptCreateHash(p r1, i 0x800C, p 0, i 0, *p .r2) i .r0'  ; CALG_SHA_256
  ${If} $0 <> 0
    System::Alloc 65536
    Pop $3
    ${Do}
      System::Call 'kernel32::ReadFile(p R7, p r3, i 65536, *i .r4, p 0) i .r0'
      ${If} $0 = 0
      ${OrIf} $4 = 0
        ${ExitDo}
      ${EndIf}
      System::Call 'advapi32::CryptHashData(p r2, p r3, i r4, i 0)'
    ${Loop}
    ${If} $0 <> 0  ; the reads reached the end, no error
      System::Call 'advapi32::CryptGetHashParam(p r2, i 2, p r3, *i 32, i 0) i .r0'  ; HP_HASHVAL
      ${If} $0 <> 0
        StrCpy $5 0
        ${Do}
          IntPtrOp $6 $3 + $5
          System::Call '*$6(&i1 .r7)'
          IntOp $7 $7 & 0xFF
          IntFmt $7 "%02x" $7
          StrCpy $R8 "$R8$7"
          IntOp $5 $5 + 1
        ${LoopUntil} $5 = 32
      ${EndIf}
    ${EndIf}
    System::Free $3
    System::Call 'advapi32::CryptDestroyHash(p r2)'
  ${EndIf}
  System::Call 'advapi32::CryptReleaseContext(p r1, i 0)'
FunctionEnd
!macroend

; Removes what the list in $INSTDIR names: files, then their folders deepest first, a folder
; only when nothing else is left in it, each through RemoveSafely. Only a list of ours: its first
; line the mark of its form (LIST_MARK in UTF-16LE, LIST_MARK_ANSI in ANSI, told apart by the
; first line's second byte, a 0 only in UTF-16LE), and its digest the one recorded under this
; user's key; and of it only plain relative names: a line with a wildcard (NSIS's Delete
; expands * and ?, and Windows also < and >), a drive or stream (":"), a ".." or a leading
; separator could name what is not ours, so it is skipped and said so. The list is held open, not shared for writing or deleting, from its
; digest to its last line: the list checked is the list acted on. Leaves in $R5 "ours",
; "foreign" (another program's), "altered" (marked, but not the list this user's installer
; wrote) or "none" (no list).
!macro REMOVE_LISTED PREFIX
Function ${PREFIX}RemoveListed
  StrCpy $R5 "none"
  Call ${PREFIX}InstallFolder
  ; GENERIC_READ, shared for reading only, OPEN_EXISTING
  System::Call 'kernel32::CreateFileW(w "$INSTDIR\installed-files.txt", i 0x80000000, i 1, p 0, i 3, i 0, p 0) p .R7'
  ${If} $R7 P= -1
    Return
  ${EndIf}
  Call ${PREFIX}ListDigest
  StrCpy $R5 "foreign"
  FileSeek $R7 1 SET
  ClearErrors
  FileReadByte $R7 $R1
  StrCpy $R0 "ansi"
  StrCpy $R3 "${LIST_MARK_ANSI}"
  ${IfNot} ${Errors}
  ${AndIf} $R1 == 0
    StrCpy $R0 "utf16"
    StrCpy $R3 "${LIST_MARK}"
  ${EndIf}
  FileSeek $R7 0 SET
  ClearErrors
  Call ${PREFIX}ReadLine
  IfErrors foreign
  Call ${PREFIX}TrimLine
  StrCmpS $R1 $R3 0 foreign
  ClearErrors
  ReadRegStr $R9 HKCU "${UNINSTALL_KEY}" "${LIST_DIGEST}"
  StrCmp $R9 "" unrecorded
  StrCmp $R8 "" altered
  StrCmp $R8 $R9 0 altered
  StrCpy $R5 "ours"
  next:
    ClearErrors
    Call ${PREFIX}ReadLine
    IfErrors close
    Call ${PREFIX}TrimLine
    StrCmp $R1 "" next
    StrCpy $R2 $R1 1
    StrCmp $R2 "\" skip
    StrCpy $R4 0
  scan:
    StrCpy $R3 $R1 2 $R4
    StrCmp $R3 "" scanned
    StrCmp $R3 ".." skip
    StrCpy $R3 $R1 1 $R4
    ${If} $R3 == ":"
    ${OrIf} $R3 == "*"
    ${OrIf} $R3 == "?"
    ${OrIf} $R3 == "<"
    ${OrIf} $R3 == ">"
    ${OrIf} $R3 == "|"
    ${OrIf} $R3 == '"'
    ${OrIf} $R3 == "/"
      Goto skip
    ${EndIf}
    IntOp $R4 $R4 + 1
    Goto scan
  scanned:
    Call ${PREFIX}RemoveSafely
    Goto next
  skip:
    DetailPrint "Строка списка installed-files.txt пропущена — это не имя файла программы: $R1"
    Goto next
  unrecorded:
    ; Written before installers recorded their list's digest: its files stay.
    StrCpy $R5 "altered"
    DetailPrint "Список installed-files.txt в папке $INSTDIR не сверить с записанным при установке: по нему ничего не удалено"
    Goto close
  altered:
    StrCpy $R5 "altered"
    DetailPrint "Список installed-files.txt в папке $INSTDIR изменён не этой программой: по нему ничего не удалено"
    MessageBox MB_OK|MB_ICONEXCLAMATION "Список installed-files.txt в папке $INSTDIR не тот, что записала эта программа: его изменил кто-то другой. Файлы по нему не удаляются." /SD IDOK
    Goto close
  foreign:
    DetailPrint "Список installed-files.txt в папке $INSTDIR составлен не этой программой: по нему ничего не удалено"
    MessageBox MB_OK|MB_ICONINFORMATION "В папке $INSTDIR лежит список installed-files.txt другой программы. Файлы по нему не удаляются: их не ставила эта программа." /SD IDOK
  close:
    FileClose $R7
FunctionEnd
!macroend
; $R1: the next line of the list $R7 in its form ($R0); the error flag set at its end.
!macro READ_LINE PREFIX
Function ${PREFIX}ReadLine
  ${If} $R0 == "utf16"
    FileReadUTF16LE $R7 $R1
  ${Else}
    FileRead $R7 $R1
  ${EndIf}
FunctionEnd
!macroend
; $R1 without the line break FileRead leaves at its end.
!macro TRIM_LINE PREFIX
Function ${PREFIX}TrimLine
  trim:
    StrCpy $R2 $R1 1 -1
    ${If} $R2 == "$\n"
    ${OrIf} $R2 == "$\r"
      StrCpy $R1 $R1 -1
      Goto trim
    ${EndIf}
FunctionEnd
!macroend
!insertmacro READ_LINE ""
!insertmacro READ_LINE "un."
!insertmacro TRIM_LINE ""
!insertmacro TRIM_LINE "un."
!insertmacro INSTALL_FOLDER ""
!insertmacro INSTALL_FOLDER "un."
!insertmacro REMOVE_SAFELY ""
!insertmacro REMOVE_SAFELY "un."
!insertmacro LIST_DIGEST_OF ""
!insertmacro LIST_DIGEST_OF "un."
!insertmacro REMOVE_LISTED ""
!insertmacro REMOVE_LISTED "un."

Function .onInit
  Call AgentClosed
FunctionEnd

Function un.onInit
  Call un.AgentClosed
FunctionEnd

Section "Install"
  SetShellVarContext current
  ; Again right before copying: the agent may have been started while the pages were shown.
  Call AgentClosed
  ; What the installed version listed goes first, so an update keeps no stale file of it (an
  ; older Tcl's scripts); whatever else the folder holds stays.
  Call RemoveListed
  !insertmacro INSTALL_FILES
  SetOutPath "$INSTDIR"
  File "/oname=installed-files.txt" "${LIST}"
  ; The list just written is ours: its digest (the script's, of the same file) under our own key.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "${LIST_DIGEST}" "${LIST_SHA256}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${TITLE}.lnk" "$INSTDIR\bin\kvitor-agent.exe"
  ; Opens in the seller's browser, as any web page on the disk does.
  CreateShortcut "${GUIDE_SHORTCUT}" "$INSTDIR\${GUIDE}"
  ; Autostart, where the seller turned it on, starts the program from where it now is (the
  ; agent's own form of the value: both parts quoted).
  ClearErrors
  ReadRegStr $0 HKCU "${RUN_KEY}" "${APP}"
  ${IfNot} ${Errors}
    WriteRegStr HKCU "${RUN_KEY}" "${APP}" '"$INSTDIR\bin\kvitor-agent.exe" "--minimized"'
  ${EndIf}

  ; "Apps and features" lists the per-user program under HKCU.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${TITLE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Kvitor"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\bin\kvitor-agent.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\${TITLE}.lnk"
  Delete "${GUIDE_SHORTCUT}"
  ; Autostart would point at a program that is gone.
  DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
  ; Only what the installer put here (this version's own list when the file is gone, another
  ; program's or not the one it wrote, which then stays); before the key with the list's digest goes.
  Call un.RemoveListed
  ${If} $R5 == "ours"
    StrCpy $R1 "installed-files.txt"
    Call un.RemoveSafely
  ${Else}
    !insertmacro REMOVE_FILES "un."
  ${EndIf}
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  ; The data folder stays (a reinstall keeps the seller connected), all but the browser profile
  ; that a login cut short may have left: it holds the cookies of a logged-in «Мой налог» tab.
  ; Not when it is a link to somewhere else.
  StrCpy $0 "$LOCALAPPDATA\${APP}\login-profile"
  System::Call 'kernel32::GetFileAttributesW(w r0) i .r1'
  ${If} $1 <> -1
    IntOp $2 $1 & 0x410  ; FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT
    ${If} $2 = 0x10
      RMDir /r "$0"
    ${EndIf}
  ${EndIf}
SectionEnd
