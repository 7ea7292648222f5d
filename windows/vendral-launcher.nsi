; The players' setup for Windows: a per-user install (no administrator rights)
; into %LOCALAPPDATA%\Programs\Vendral Launcher, a Start menu shortcut, a desktop
; shortcut when ticked (or /DESKTOP on the command line), and an uninstaller
; registered for Apps & Features. /S runs it silently; running it again over an
; install upgrades it in place and keeps the settings.
;
; windows/CMakeLists.txt runs makensis with:
;   VERSION  the launcher's version (2.2.8)     VERSION4  the same as four numbers
;   LAUNCHER the VendralLauncher.exe to install ICON      the launcher's icon file
;   OUTFILE  the setup to write                 CONFIG    a launcher.config.json (optional)
;   SIGN     a command that signs the file named by its first argument
;            (optional; windows/sign)

Unicode true
; Wine here runs only 64-bit programs, and the launcher is one.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define NAME "Vendral Launcher"
!define PUBLISHER "Vendral"
!define EXE "VendralLauncher.exe"
!define SETTINGS "launcher.config.json"
!define UNINSTALLER "Uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VendralLauncher"

Name "${NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${NAME}"
; An upgrade goes where the last setup installed.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${NAME} ${VERSION}"

!ifdef SIGN
!finalize '${SIGN} "%1" "the setup"'
!uninstfinalize '${SIGN} "%1" "the uninstaller"'
!endif

VIProductVersion "${VERSION4}"
VIAddVersionKey /LANG=1033 "ProductName" "${NAME}"
VIAddVersionKey /LANG=1033 "FileDescription" "${NAME} Setup"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${NAME}"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "${NAME}" SecLauncher
  SectionIn RO
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "/oname=${EXE}" "${LAUNCHER}"
!ifdef CONFIG
  ; The realm's settings only for a new install: a player's own are never replaced.
  ${IfNot} ${FileExists} "$INSTDIR\${SETTINGS}"
    File "/oname=${SETTINGS}" "${CONFIG}"
  ${EndIf}
!endif
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  ; The working folder is the launcher's own, where it keeps its settings.
  CreateShortcut "$SMPROGRAMS\${NAME}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; Apps & Features shows the size in KiB.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section /o "Desktop shortcut" SecDesktop
  SetShellVarContext current
  CreateShortcut "$DESKTOP\${NAME}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
SectionEnd

Function .onInit
  ; setup.exe /S /DESKTOP: the desktop shortcut without the components page.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/DESKTOP" $1
  ${IfNot} ${Errors}
    SectionGetFlags ${SecDesktop} $1
    IntOp $1 $1 | ${SF_SELECTED}
    SectionSetFlags ${SecDesktop} $1
  ${EndIf}
FunctionEnd

; Removes the launcher, its shortcuts, its registry entry and the caches it keeps
; for this user. The settings and any game client stay: only a player at the
; screen is asked about the settings, and the default keeps them.
Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\${NAME}.lnk"
  Delete "$DESKTOP\${NAME}.lnk"
  ; The self-update's download and the copy it keeps until the new one has started.
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\${EXE}.new"
  Delete "$INSTDIR\${EXE}.old"

  ; The launcher finds its caches through the LOCALAPPDATA variable.
  ReadEnvStr $0 LOCALAPPDATA
  ${If} $0 == ""
    StrCpy $0 "$LOCALAPPDATA"
  ${EndIf}
  RMDir /r "$0\Vendral\Updater"
  RMDir "$0\Vendral"

  ${IfNot} ${Silent}
  ${AndIf} ${FileExists} "$INSTDIR\${SETTINGS}"
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
      "Also delete your launcher settings ($INSTDIR\${SETTINGS})?$\r$\n$\r$\nYour game client is kept either way." \
      /SD IDNO IDNO keep
    Delete "$INSTDIR\${SETTINGS}"
    keep:
  ${EndIf}

  Delete "$INSTDIR\${UNINSTALLER}"
  ; Only when empty: settings, a client or anything else of the player's keep it.
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
