; The Windows installer: a per-user install (no administrator rights) of the
; connector's programs under %LOCALAPPDATA%\Programs, a Start-menu entry for
; the tray application, its start at every login (the user's Run key), and an
; uninstaller that takes all of it away again. Built by the Windows build's
; "windows-installer" target, which passes VERSION, BIN_DIR and OUT_FILE.
; A 64-bit installer for the 64-bit programs (and for a Wine without 32-bit support).
Target amd64-unicode
!include WinMessages.nsh
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define APP_NAME "Norvane Connector"
!define DESKTOP_EXE "norvane-connector-desktop.exe"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\NorvaneConnector"

Name "${APP_NAME}"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP_NAME}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show

; A running tray holds its executable open: a close request to its hidden
; window takes the menu's quit path, and the files can then be replaced or
; removed.
!macro CLOSE_RUNNING_TRAY
  FindWindow $0 "NorvaneConnectorTray"
  StrCmp $0 0 +3
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=15000
    Sleep 2000
!macroend

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Install"
  SetShellVarContext current
  !insertmacro CLOSE_RUNNING_TRAY
  SetOutPath "$INSTDIR"
  File "${BIN_DIR}\norvane-connector.exe"
  File "${BIN_DIR}\norvane-connector-headless.exe"
  File "${BIN_DIR}\norvane-local-api.exe"
  File "${BIN_DIR}\${DESKTOP_EXE}"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\${DESKTOP_EXE}"
  WriteRegStr HKCU "${RUN_KEY}" "${APP_NAME}" '"$INSTDIR\${DESKTOP_EXE}"'

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Norvane"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  !insertmacro CLOSE_RUNNING_TRAY
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${APP_NAME}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$INSTDIR\norvane-connector.exe"
  Delete "$INSTDIR\norvane-connector-headless.exe"
  Delete "$INSTDIR\norvane-local-api.exe"
  Delete "$INSTDIR\${DESKTOP_EXE}"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
