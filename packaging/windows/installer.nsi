; Per-user installer for the Windows agent: no administrator rights, installs into
; %LOCALAPPDATA%\Programs\KvitorAgent the layout the build stages in build-windows/dist
; (bin\kvitor-agent.exe, lib\tcl8.6, lib\tk8.6, lib\tcl8), adds a Start-menu shortcut and an
; uninstaller. The agent's data folder (%LOCALAPPDATA%\KvitorAgent: token, session, outbox) is
; never touched, so a reinstall or an update keeps the seller connected.
; A running agent holds its files open: the installer and the uninstaller wait until the seller
; has closed it (its mutex is gone), or stop without changing anything.
;
; Built by scripts/windows-installer:
;   makensis -INPUTCHARSET UTF8 -DVERSION=<x.y.z> -DDIST=<dist folder> -DICON=<kvitor-agent.ico>
;            -DSIDE=<installer-side.bmp> -DOUTFILE=<installer.exe> installer.nsi
; (the icon and the side picture are rendered from packaging/icon by the windows build)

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
  SetOutPath "$INSTDIR\bin"
  File "${DIST}\bin\kvitor-agent.exe"
  ; The script libraries are replaced whole: an update must not keep stale files of an older Tcl.
  RMDir /r "$INSTDIR\lib"
  SetOutPath "$INSTDIR\lib"
  File /r "${DIST}\lib\tcl8.6"
  File /r "${DIST}\lib\tk8.6"
  File /r "${DIST}\lib\tcl8"
  SetOutPath "$INSTDIR"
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
  ; Only what the installer put here; the data folder lies elsewhere and stays.
  Delete "$INSTDIR\bin\kvitor-agent.exe"
  RMDir "$INSTDIR\bin"
  RMDir /r "$INSTDIR\lib"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
