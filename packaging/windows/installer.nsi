; The Orvane installer for Windows, built by scripts/build-windows with NSIS:
;   makensis -DVERSION=1.2.3 -DSTAGE=<deployed folder> -DOUTFILE=<installer> installer.nsi
;
; A per-user install: no administrator rights, the programs in
; %LOCALAPPDATA%\Programs\Orvane (bin\ with every DLL and plugin, sql\ beside it, example.env for
; the command line), a Start-menu entry and an uninstaller listed under the user's installed
; apps. The app keeps its settings and logs in %APPDATA%\Orvane and the command line its logs
; in logs\ of the install folder, so nothing is ever written below Program Files.
;
;
; -DNO_APP packs the command line alone (a build without Qt): no window, no Start-menu entry.
;
; Silent use: Orvane-Setup-X.exe /S [/D=folder]; the uninstaller takes /S as well. A running
; app (the "OrvaneApp" mutex it holds) is never overwritten: the user is asked to close it, and a
; silent install gives up with exit code 2 instead.

Unicode true
; 64-bit stub: the programs are 64-bit, and a 32-bit stub under a 64-bit-only Windows layer does
; nothing at all while reporting success.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!ifndef VERSION
  !error "VERSION is not defined (-DVERSION=...)"
!endif
!ifndef STAGE
  !error "STAGE is not defined (-DSTAGE=the deployed folder)"
!endif
!ifndef OUTFILE
  !define OUTFILE "Orvane-Setup-${VERSION}.exe"
!endif

!define PRODUCT "Orvane"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvane"
!define APP_MUTEX "OrvaneApp"
!define ERROR_APP_RUNNING 2

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "LegalCopyright" ""

!ifndef NO_APP
  !define MUI_FINISHPAGE_RUN "$INSTDIR\bin\orvane-app.exe"
  !define MUI_FINISHPAGE_RUN_TEXT "Start Orvane"
!endif
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Waits until no Orvane window runs in this session: asks the user to close it (Retry) or gives
; up (Cancel). A silent run cannot ask, so it gives up at once.
!macro WAIT_FOR_APP_CLOSED un
Function ${un}WaitForAppClosed
  ${Do}
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${APP_MUTEX}") p .r0'
    ${If} $0 P= 0
      ${Break}
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r0)'
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "Orvane is open. Close its window (a sync in progress can be stopped first), then click Retry." \
      /SD IDCANCEL IDRETRY retry
    DetailPrint "Orvane is still open: nothing was changed."
    SetErrorLevel ${ERROR_APP_RUNNING}
    Quit
    retry:
  ${Loop}
FunctionEnd
!macroend
!insertmacro WAIT_FOR_APP_CLOSED ""
!insertmacro WAIT_FOR_APP_CLOSED "un."

Section "Orvane" SecMain
  SectionIn RO
  Call WaitForAppClosed
  SetOutPath "$INSTDIR"
  ; An upgrade replaces the programs whole, so no DLL or plugin of an older version stays.
  RMDir /r "$INSTDIR\bin"
  RMDir /r "$INSTDIR\sql"
  File /r "${STAGE}/bin"
  File /r "${STAGE}/sql"
  File "${STAGE}/example.env"
  File "${STAGE}/README.txt"

  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetShellVarContext current
!ifndef NO_APP
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\bin\orvane-app.exe" "" \
    "$INSTDIR\bin\orvane-app.exe" 0 SW_SHOWNORMAL "" "Export your Tally books with Orvane"
!endif

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
!ifndef NO_APP
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\bin\orvane-app.exe"
!endif
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  Call un.WaitForAppClosed
  SetShellVarContext current
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ; Only what the installer put there, and the command line's logs: an install folder chosen by
  ; hand may hold other files, which stay.
  RMDir /r "$INSTDIR\bin"
  RMDir /r "$INSTDIR\sql"
  RMDir /r "$INSTDIR\logs"
  Delete "$INSTDIR\example.env"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\uninstall.exe"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ; The user's own settings: the command line's settings files (they may hold the ClickHouse
  ; password) and the app's data folder (settings, the pairing, its logs). A silent uninstall
  ; removes them too, so nothing of Orvane is left on the PC.
  MessageBox MB_YESNO|MB_ICONQUESTION \
    "Also remove your Orvane settings, the pairing of this PC and the logs?" /SD IDYES IDNO keep
    Delete "$INSTDIR\*.env"
    RMDir /r "$INSTDIR\profiles"
    RMDir /r "$APPDATA\${PRODUCT}"
  keep:
  RMDir "$INSTDIR"
  RMDir "$LOCALAPPDATA\Programs"
SectionEnd
