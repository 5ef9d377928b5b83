; The per-user installer of the Windows launcher: no administrator rights, everything under the
; user's own folders and registry. Built by CMake (target "installer") with
;   makensis -DVERSION=... -DBUILD_DIR=... -DICON=... -DOUTFILE=... launcher.nsi
Unicode true
; A 64-bit installer: the 32-bit default does not start where only 64-bit programs run.
Target amd64-unicode
ManifestDPIAware true

!define PRODUCT "Brevix Studio"
!define PROGRAM "zarn-transition-studio.exe"
!define IDENTIFIER "com.dolten.zarn-transition-studio"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
RequestExecutionLevel user
SetCompressor /SOLID lzma
; The user's programs folder (FOLDERID_UserProgramFiles is this folder; asking for it fails on
; some systems, so it is named directly).
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "dolten"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "dolten"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Install"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "${BUILD_DIR}\${PROGRAM}"
  ; The packaged studio build, beside the program where the launcher looks for it.
  RMDir /r "$INSTDIR\resources"
  SetOutPath "$INSTDIR\resources"
  File /r "${BUILD_DIR}\resources\*.*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0
  ; The shortcut carries the AppUserModelID the running program sets for itself, so that a pinned
  ; shortcut and the open window are one taskbar button. NSIS has no command for it: the shell
  ; link's property store (PKEY_AppUserModel_ID) takes it, through the System plug-in's COM calls.
  ; A failure leaves a working shortcut without it.
  System::Call 'ole32::CoCreateInstance(g "{00021401-0000-0000-C000-000000000046}", p 0, i 1, g "{000214F9-0000-0000-C000-000000000046}", *p .r1) i .r0'
  IntCmp $0 0 0 app_id_done app_id_done
  System::Call '$1->0(g "{0000010b-0000-0000-C000-000000000046}", *p .r2) i .r0'
  IntCmp $0 0 0 app_id_link app_id_link
  System::Call '$2->5(w "$SMPROGRAMS\${PRODUCT}.lnk", i 2) i .r0'
  IntCmp $0 0 0 app_id_file app_id_file
  System::Call '$1->0(g "{886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99}", *p .r3) i .r0'
  IntCmp $0 0 0 app_id_file app_id_file
  ; PROPERTYKEY {fmtid, pid 5}; PROPVARIANT of type VT_LPWSTR (31) pointing at the identifier.
  System::Call '*(i 0, i 0, i 0, i 0, i 5) p .r4'
  System::Call 'ole32::CLSIDFromString(w "{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}", p r4)'
  System::Call '*(&w64 "${IDENTIFIER}") p .r6'
  System::Call '*(&i2 31, &i2 0, &i2 0, &i2 0, p r6, p 0) p .r5'
  System::Call '$3->6(p r4, p r5) i .r0'
  IntCmp $0 0 0 app_id_store app_id_store
  System::Call '$3->7() i .r0'
  System::Call '$2->6(p 0, i 1) i .r0'
  app_id_store:
  System::Free $4
  System::Free $5
  System::Free $6
  System::Call '$3->2()'
  app_id_file:
  System::Call '$2->2()'
  app_id_link:
  System::Call '$1->2()'
  app_id_done:

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "dolten"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  ; Only what the installer wrote: other files a user put into the folder stay, and so does it.
  Delete "$INSTDIR\${PROGRAM}"
  RMDir /r "$INSTDIR\resources"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ; The runtime, the studio updates and the logs are the user's data: removed only when asked,
  ; and a silent uninstall keeps them.
  IfFileExists "$APPDATA\${IDENTIFIER}\*.*" 0 done
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
    "Also remove the ${PRODUCT} data folder?$\r$\n$\r$\n$APPDATA\${IDENTIFIER}$\r$\n$\r$\nIt holds the downloaded runtime, studio updates and logs." \
    /SD IDNO IDNO done
  RMDir /r "$APPDATA\${IDENTIFIER}"
  done:
SectionEnd
