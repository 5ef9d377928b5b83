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

; ------------------------------------------------------------------------------------------
; Uninstall

!include LogicLib.nsh
!include FileFunc.nsh
!insertmacro un.GetParameters
!insertmacro un.GetOptions

; The runtime, studio updates and logs; and the web view's profile and caches, which the launcher
; keeps per machine under the local application data folder.
!define DATA_DIR "$APPDATA\${IDENTIFIER}"
!define WEB_PROFILE_DIR "$LOCALAPPDATA\${IDENTIFIER}"

; $0 = 1 while a launcher of this user runs, else 0. A running launcher holds an exclusive lock
; on the whole of .launcher_lock in its data folder from its start to its end (the system drops
; it however the launcher ends), so a lock that cannot be taken here means one runs.
Function un.LauncherRuns
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $0 0
  StrCpy $4 "${DATA_DIR}\.launcher_lock"
  ; Read and write access, every share mode, OPEN_EXISTING: no file means no launcher ever ran.
  System::Call 'kernel32::CreateFileW(w r4, i 0xC0000000, i 7, p 0, i 3, i 0x80, p 0) p .r1'
  ${If} $1 P<> -1
    ; An OVERLAPPED that starts at offset 0; LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK.
    System::Call '*(p 0, p 0, i 0, i 0, p 0) p .r2'
    System::Call 'kernel32::LockFileEx(p r1, i 3, i 0, i -1, i -1, p r2) i .r3 ?e'
    Pop $4
    ${If} $3 <> 0
      System::Call 'kernel32::UnlockFileEx(p r1, i 0, i -1, i -1, p r2)'
    ${ElseIf} $4 = 33   ; ERROR_LOCK_VIOLATION
    ${OrIf} $4 = 997    ; ERROR_IO_PENDING
      StrCpy $0 1
    ${EndIf}
    System::Free $2
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; Removes everything inside the folder on the stack (given in its \\?\ form, so that the deep trees
; of the Python runtime are no limit). A junction or symbolic link met anywhere is removed
; itself; what it points to is never entered, whatever it is.
Function un.RemoveContents
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  FindFirst $R1 $R2 "$R0\*"
  ${DoWhile} $R2 != ""
    ${If} $R2 != "."
    ${AndIf} $R2 != ".."
      StrCpy $R3 "$R0\$R2"
      System::Call 'kernel32::GetFileAttributesW(w R3) i .R4'
      ${If} $R4 <> -1
        ; FILE_ATTRIBUTE_DIRECTORY 0x10, FILE_ATTRIBUTE_REPARSE_POINT 0x400
        IntOp $R5 $R4 & 0x410
        ${If} $R5 = 0x10
          Push $R3
          Call un.RemoveContents
          System::Call 'kernel32::RemoveDirectoryW(w R3)'
        ${ElseIf} $R5 = 0x410
          System::Call 'kernel32::RemoveDirectoryW(w R3)'
        ${Else}
          ; A read-only file cannot be deleted as it is; a link to a file keeps its target's.
          ${If} $R5 = 0
            IntOp $R4 $R4 & 0xFFFFFFFE
            System::Call 'kernel32::SetFileAttributesW(w R3, i R4)'
          ${EndIf}
          System::Call 'kernel32::DeleteFileW(w R3)'
        ${EndIf}
      ${EndIf}
    ${EndIf}
    FindNext $R1 $R2
  ${Loop}
  ${If} $R1 != ""
    FindClose $R1
  ${EndIf}
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

; Removes the folder on the stack with everything in it; a folder that is itself a link loses only
; the link.
Function un.RemoveTree
  Exch $R0
  Push $R1
  Push $R2
  System::Call 'kernel32::GetFileAttributesW(w R0) i .R1'
  ${If} $R1 <> -1
    IntOp $R1 $R1 & 0x400
    ${If} $R1 <> 0
      System::Call 'kernel32::RemoveDirectoryW(w R0)'
    ${Else}
      StrCpy $R2 $R0 2
      ${If} $R2 == "\\"
        StrCpy $R2 $R0 "" 2
        StrCpy $R2 "\\?\UNC\$R2"
      ${Else}
        StrCpy $R2 "\\?\$R0"
      ${EndIf}
      Push $R2
      Call un.RemoveContents
      System::Call 'kernel32::RemoveDirectoryW(w R2)'
    ${EndIf}
  ${EndIf}
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

; Files of a running launcher are in use: removing them now would leave a half-removed program
; and data folder. The user closes it first; a silent uninstall gives up (exit code 2).
Function un.onInit
  SetShellVarContext current
  ${Do}
    Call un.LauncherRuns
    ${If} $0 = 0
      Return
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "${PRODUCT} is running.$\r$\n$\r$\nClose its window, then choose Retry to uninstall it." \
      /SD IDCANCEL IDRETRY +2
    Abort
  ${Loop}
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  ; Only what the installer wrote: other files a user put into the folder stay, and so does it.
  Delete "$INSTDIR\${PROGRAM}"
  RMDir /r "$INSTDIR\resources"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ; The user's data goes only when asked: by the question below, or by /REMOVEDATA for a silent
  ; uninstall, which otherwise keeps it.
  ${un.GetParameters} $R0
  ClearErrors
  ${un.GetOptions} $R0 "/REMOVEDATA" $R1
  ${If} ${Errors}
    ${IfNot} ${FileExists} "${DATA_DIR}\*.*"
    ${AndIfNot} ${FileExists} "${WEB_PROFILE_DIR}\*.*"
      Return
    ${EndIf}
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
      "Also remove the ${PRODUCT} data?$\r$\n$\r$\n${DATA_DIR}$\r$\n${WEB_PROFILE_DIR}$\r$\n$\r$\nThey hold the downloaded runtime, studio updates, logs and the studio page's stored data." \
      /SD IDNO IDYES +2
    Return
  ${EndIf}
  Push "${DATA_DIR}"
  Call un.RemoveTree
  Push "${WEB_PROFILE_DIR}"
  Call un.RemoveTree
  ${If} ${FileExists} "${DATA_DIR}\*.*"
  ${OrIf} ${FileExists} "${WEB_PROFILE_DIR}\*.*"
    MessageBox MB_OK|MB_ICONEXCLAMATION \
      "Some of the ${PRODUCT} data could not be removed; a program may still be using it. What is left is in:$\r$\n$\r$\n${DATA_DIR}$\r$\n${WEB_PROFILE_DIR}" \
      /SD IDOK
  ${EndIf}
SectionEnd
