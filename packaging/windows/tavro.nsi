; The shell's NSIS installer, made by scripts/package-windows.sh:
;
;   makensis -INPUTCHARSET UTF8 -DVERSION=0.2.0 -DPROGRAM=tavro-desktop.exe
;            -DICON=icon.ico -DIDENTIFIER=example.tavro.app -DPUBLISHER=Tavro
;            -DEXTRA=extra-files.nsh -DOUTFILE=setup.exe tavro.nsi
;
; It installs for the current user, without elevation, into
; %LOCALAPPDATA%\Programs\Tavro, with the Start-menu shortcut "Tavro" and the
; uninstaller registered under HKCU's Uninstall key. What it understands on
; its command line, besides NSIS's own /S (silent) and /D=folder:
;   /P        passive: progress only, no questions
;   /R        start the program when done
;   /UPDATE   an update of the installed copy: its folder, and the user's
;             choices (a shortcut removed stays removed)
;   /ARGS ... everything after it: the arguments the program starts with
; The options are read only before /ARGS, so a forwarded argument is never
; taken for one.

; A 64-bit installer, as the program is: it runs where the program can, and
; $LOCALAPPDATA and the registry are the program's own view of them.
Target amd64-unicode
!include LogicLib.nsh
!include FileFunc.nsh
!include MUI2.nsh

!define PRODUCT "Tavro"
!define EXE "tavro-desktop.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
SetCompressor /SOLID lzma
ManifestDPIAware true
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "Instalador do ${PRODUCT}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenAsked
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Iniciar o ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION StartProgram
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "PortugueseBR"

!include "${EXTRA}"

Var Passive
Var Restart
Var Update
Var Forwarded
Var Started

; $R1: the option (" /P "); sets $R0 to 1 when the options text $R9 holds it.
Function HasOption
  StrLen $R2 $R1
  StrLen $R3 $R9
  StrCpy $R0 0
  StrCpy $R4 0
  ${DoWhile} $R4 < $R3
    StrCpy $R5 $R9 $R2 $R4
    ${If} $R5 == $R1
      StrCpy $R0 1
      ${Break}
    ${EndIf}
    IntOp $R4 $R4 + 1
  ${Loop}
FunctionEnd

!macro READ_OPTION option var
  StrCpy $R1 " ${option} "
  Call HasOption
  StrCpy ${var} $R0
!macroend

Function .onInit
  ${GetParameters} $R8
  ; The options are the part before " /ARGS "; the rest is forwarded as it
  ; came, in its Windows quoting.
  StrCpy $R8 " $R8 "
  StrLen $R3 $R8
  StrCpy $R9 $R8
  StrCpy $Forwarded ""
  StrCpy $R4 0
  ${DoWhile} $R4 < $R3
    StrCpy $R5 $R8 7 $R4
    ${If} $R5 == " /ARGS "
      StrCpy $R9 $R8 $R4
      StrCpy $R9 "$R9 "
      IntOp $R6 $R4 + 7
      StrCpy $Forwarded $R8 "" $R6
      StrCpy $Forwarded $Forwarded -1
      ${Break}
    ${EndIf}
    IntOp $R4 $R4 + 1
  ${Loop}
  !insertmacro READ_OPTION "/P" $Passive
  !insertmacro READ_OPTION "/R" $Restart
  !insertmacro READ_OPTION "/UPDATE" $Update
  ${If} $Passive == 1
    SetAutoClose true
  ${EndIf}
FunctionEnd

Function SkipWhenAsked
  ${If} $Passive == 1
  ${OrIf} $Update == 1
    Abort
  ${EndIf}
FunctionEnd

Function SkipWhenPassive
  ${If} $Passive == 1
    Abort
  ${EndIf}
FunctionEnd

; Once: /R and the last page's box both ask for it.
Function StartProgram
  ${If} $Started != 1
    StrCpy $Started 1
    Exec '"$INSTDIR\${EXE}" $Forwarded'
  ${EndIf}
FunctionEnd

; A running copy holds its program file, which Windows then refuses to open
; for writing: the update waits for it to end (the shell that handed over
; ends at once) before it writes the new one. After 30 seconds the user is
; asked to close it, or, with no one to ask, the installer gives up with
; exit code 3 and leaves the installed copy as it was.
Function WaitForProgram
  StrCpy $R7 0
  ${DoWhile} ${FileExists} "$INSTDIR\${EXE}"
    ClearErrors
    FileOpen $R6 "$INSTDIR\${EXE}" a
    ${IfNot} ${Errors}
      FileClose $R6
      ${Break}
    ${EndIf}
    IntOp $R7 $R7 + 1
    ${If} $R7 >= 60
      ${If} ${Silent}
      ${OrIf} $Passive == 1
        DetailPrint "O ${PRODUCT} continua aberto; a instalação foi cancelada."
        SetErrorLevel 3
        Quit
      ${EndIf}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
          "O ${PRODUCT} está aberto. Feche-o e clique em Repetir para continuar." IDRETRY retry
      SetErrorLevel 3
      Quit
      retry:
      StrCpy $R7 0
    ${EndIf}
    Sleep 500
  ${Loop}
FunctionEnd

Section "${PRODUCT}"
  SetOutPath "$INSTDIR"
  StrCpy $R8 0
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    StrCpy $R8 1
  ${EndIf}
  Call WaitForProgram
  File "/oname=${EXE}" "${PROGRAM}"
  !insertmacro TAVRO_EXTRA_FILES
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ${If} $Update != 1
  ${OrIf} $R8 == 0
    CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
  ${EndIf}

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${EXE}",0'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $R0 $R1 $R2
  IntFmt $R0 "0x%08X" $R0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $R0

  ${If} $Restart == 1
    Call StartProgram
  ${EndIf}
SectionEnd

; Takes away what the installer put there; the user's data (the web view's
; profile and the downloads) lies elsewhere and stays.
Section "Uninstall"
  Delete "$INSTDIR\${EXE}"
  !insertmacro TAVRO_REMOVE_EXTRA_FILES
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ; The folder of per-user programs, should it now be empty.
  RMDir "$LOCALAPPDATA\Programs"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
