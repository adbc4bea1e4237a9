; The Windows installer of Quillory Voreziv, built by scripts/package.sh with Debian's makensis.
;
; It puts the VST3 bundle where Windows DAWs look for everyone's plug-ins
; (%CommonProgramFiles%\VST3, the 64-bit folder), and the uninstaller with the licences into
; %ProgramFiles%\Quillory\Quillory Voreziv; registers the uninstaller in Windows' list of
; installed programs; installs over an earlier version in place (same folders, same entry).
; /S installs or uninstalls silently. The uninstaller removes the files it installed and
; its registry key, nothing else.
;
; Defined on the command line by scripts/package.sh:
;   VERSION        the plug-in's version (0.1.1)
;   STAGE          folder holding "Quillory Voreziv.vst3" and the licence files
;   FILES          the generated include file that installs and removes the bundle's files
;   OUTFILE        the installer to write
;   SIZE_KB        what the installed files take, for the installed-programs list
;   SIGN_COMMAND   optional: a command that signs the file "%1" in place (the uninstaller
;                  is signed with it before it is packed into the installer)

Unicode true
!ifndef TARGET
    !define TARGET amd64-unicode
!endif
Target ${TARGET}
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"
!include "${FILES}"

!define PRODUCT "Quillory Voreziv"
!define PUBLISHER "Quillory"
!define BUNDLE "Quillory Voreziv.vst3"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuilloryVoreziv"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PUBLISHER}\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Quillory, GPL-3.0"

!ifdef SIGN_COMMAND
    !uninstfinalize '${SIGN_COMMAND} "%1"' = 0
!endif

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_TEXT "${PRODUCT} is installed in $COMMONFILES64\VST3.$\r$\n$\r$\nRescan plug-ins in your DAW to find it."
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${STAGE}/LICENSE.txt"
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
    ; The amd64 installer is a 64-bit program, which 32-bit Windows refuses to start at all
    ; (with its own message); this check speaks for itself in a 32-bit build of this script.
    ${IfNot} ${RunningX64}
        MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} needs 64-bit Windows. This computer runs 32-bit Windows, so nothing was installed." /SD IDOK
        Abort
    ${EndIf}
    SetRegView 64
FunctionEnd

Function un.onInit
    SetRegView 64
FunctionEnd

Section "Install"
    SetOverwrite on

    ; An earlier version's bundle goes first, so that none of its files stays behind.
    RMDir /r "$COMMONFILES64\VST3\${BUNDLE}"
    !insertmacro QUILLORY_INSTALL_BUNDLE "$COMMONFILES64\VST3"

    SetOutPath "$INSTDIR"
    File "${STAGE}/LICENSE.txt"
    File "${STAGE}/COPYRIGHT.txt"
    File "${STAGE}/Manrope-OFL.txt"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "URLInfoAbout" "https://quillory.app"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$COMMONFILES64\VST3\${BUNDLE}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
    !insertmacro QUILLORY_REMOVE_BUNDLE "$COMMONFILES64\VST3"

    Delete "$INSTDIR\LICENSE.txt"
    Delete "$INSTDIR\COPYRIGHT.txt"
    Delete "$INSTDIR\Manrope-OFL.txt"
    Delete "$INSTDIR\uninstall.exe"
    ; Folders go only when empty: nothing that anyone else put there is touched.
    RMDir "$INSTDIR"
    RMDir "$PROGRAMFILES64\${PUBLISHER}"

    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
