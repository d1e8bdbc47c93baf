; Per-user installer for the Windows agent: no administrator rights, installs into
; %LOCALAPPDATA%\Programs\KvitorAgent the layout the build stages in build-windows/dist
; (bin\kvitor-agent.exe, lib\tcl8.6, lib\tk8.6, lib\tcl8), adds a Start-menu shortcut and an
; uninstaller. The agent's data folder (%LOCALAPPDATA%\KvitorAgent: token, session, outbox) is
; kept, so a reinstall or an update keeps the seller connected; the uninstaller removes only a
; browser profile a login cut short left there.
; A running agent holds its files open: the installer and the uninstaller wait until the seller
; has closed it (its mutex is gone), or stop without changing anything.
;
; The seller may choose a folder of their own: the installer and the uninstaller remove only
; what an installer of this program put there, by the list each one leaves beside the program
; (installed-files.txt), never a folder with whatever else it holds.
;
; Built by scripts/windows-installer:
;   makensis -INPUTCHARSET UTF8 -DVERSION=<x.y.z> -DFILES=<files.nsh> -DLIST=<installed-files.txt>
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
!define LIST_MARK "; KvitorAgent installed-files.txt, format 1"

; Removes what the list in $INSTDIR names: files, then their folders deepest first, a folder
; only when nothing else is left in it. Only a list of ours (its first line LIST_MARK), and of it
; only plain relative names: a line with a wildcard (NSIS's Delete expands * and ?, and Windows
; also < and >), a drive or stream (":"), a ".." or a leading separator could name what is not
; ours, so it is skipped and said so. Leaves in $R5 "ours", "foreign" or "none" (no list).
!macro REMOVE_LISTED PREFIX
Function ${PREFIX}RemoveListed
  StrCpy $R5 "none"
  ClearErrors
  FileOpen $R0 "$INSTDIR\installed-files.txt" r
  IfErrors done
  StrCpy $R5 "foreign"
  ClearErrors
  FileRead $R0 $R1
  IfErrors foreign
  Call ${PREFIX}TrimLine
  StrCmpS $R1 "${LIST_MARK}" 0 foreign
  StrCpy $R5 "ours"
  next:
    ClearErrors
    FileRead $R0 $R1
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
    StrCpy $R2 $R1 1 -1
    ${If} $R2 == "\"
      RMDir "$INSTDIR\$R1"
    ${Else}
      Delete "$INSTDIR\$R1"
    ${EndIf}
    Goto next
  skip:
    DetailPrint "Строка списка installed-files.txt пропущена — это не имя файла программы: $R1"
    Goto next
  foreign:
    DetailPrint "Список installed-files.txt в папке $INSTDIR составлен не этой программой: по нему ничего не удалено"
    MessageBox MB_OK|MB_ICONINFORMATION "В папке $INSTDIR лежит список installed-files.txt другой программы. Файлы по нему не удаляются: их не ставила эта программа." /SD IDOK
  close:
    FileClose $R0
  done:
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
!insertmacro TRIM_LINE ""
!insertmacro TRIM_LINE "un."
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
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${TITLE}.lnk" "$INSTDIR\bin\kvitor-agent.exe"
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
  ; Autostart would point at a program that is gone.
  DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; Only what the installer put here (this version's own list when the file is gone or is
  ; another program's, which then stays).
  Call un.RemoveListed
  ${If} $R5 == "ours"
    Delete "$INSTDIR\installed-files.txt"
  ${Else}
    !insertmacro REMOVE_FILES
  ${EndIf}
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
