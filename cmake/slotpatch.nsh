; slotpatch.nsh: patch the programs an NSIS installer has just copied, so
; that their patch slots name a file in the directory the user chose. For a
; 64-bit Unicode installer (Unicode true, Target amd64-unicode). In a section,
; after the files are copied:
;
;   !include "slotpatch.nsh"
;   ...
;   !insertmacro SLOTPATCH_BEGIN "build\slotpatch.exe"    ; the tool, taken into the installer
;   !insertmacro SLOTPATCH_FILE "$INSTDIR\bin" "app.exe" "$INSTDIR\share\app\defs"
;   !insertmacro SLOTPATCH_FILE "$INSTDIR\bin" "app.dll" "$INSTDIR\share\app\plugin.defs"
;   !insertmacro SLOTPATCH_END
;
; and in the uninstall section, once per file, for what a killed install
; may have left:
;
;   !insertmacro SLOTPATCH_UNINSTALL_FILE "$INSTDIR\bin" "app.exe"
;
; All or nothing: SLOTPATCH_FILE patches a copy of the file in a directory of
; its own beside it (NAME.slotpatch), where slotpatch keeps its backup too;
; SLOTPATCH_END puts the copies over the installed files only when every
; one was patched, then removes those directories, backups included. When
; one fails, no installed file is patched, the work directories go, and the
; install aborts with slotpatch's line: in the details view, and in the log
; file SLOTPATCH_LOG ($TEMP\slotpatch-install.log unless defined before the
; include), which is the one place a silent install (/S, exit code 2) shows
; it. The log is written by every install that reaches SLOTPATCH_END, in
; UTF-16 with a byte order mark. NSIS has no rollback: the files it copied
; stay, unpatched.
;
; slotpatch.exe runs from $PLUGINSDIR, which the installer removes when it
; ends, so nothing of it stays installed. It runs in the copy's directory on
; the bare name: the backup name comes from the last '.' in the name as
; given, which in a full path could be one in a directory's name. DEFS
; must not end in '\', which would escape the closing quote of its argument.
!ifndef SLOTPATCH_NSH_INCLUDED
!define SLOTPATCH_NSH_INCLUDED

!include LogicLib.nsh

!ifndef SLOTPATCH_LOG
!define SLOTPATCH_LOG "$TEMP\slotpatch-install.log"
!endif

!macro _SLOTPATCH_VARS
!ifndef _SLOTPATCH_VARS_DECLARED
!define _SLOTPATCH_VARS_DECLARED
Var /GLOBAL slotpatch_failure
Var /GLOBAL slotpatch_list
Var /GLOBAL slotpatch_handle
Var /GLOBAL slotpatch_file
Var /GLOBAL slotpatch_copy
Var /GLOBAL slotpatch_status
Var /GLOBAL slotpatch_error
Var /GLOBAL slotpatch_output
Var /GLOBAL slotpatch_outdir
Var /GLOBAL slotpatch_char
Var /GLOBAL slotpatch_at
Var /GLOBAL slotpatch_log
Var /GLOBAL slotpatch_try
!endif
!macroend

; Removes the directory DIR and what it holds. The tool ran in it, and a
; process's current directory stays in use until the system has finished
; ending it, which Wine does a moment after the process reported its end:
; the removal is tried again for up to 3 seconds.
!macro _SLOTPATCH_REMOVE_DIR DIR
  StrCpy $slotpatch_try 0
  ${Do}
    RMDir /r "${DIR}"
    ${IfNot} ${FileExists} "${DIR}\*.*"
    ${OrIf} $slotpatch_try >= 30
      ${ExitDo}
    ${EndIf}
    Sleep 100
    IntOp $slotpatch_try $slotpatch_try + 1
  ${Loop}
!macroend

; Takes the tool into the installer and starts a list of files to patch.
!macro SLOTPATCH_BEGIN TOOL
  !insertmacro _SLOTPATCH_VARS
  InitPluginsDir
  File "/oname=$PLUGINSDIR\slotpatch.exe" "${TOOL}"
  StrCpy $slotpatch_failure ""
  StrCpy $slotpatch_log ""
  ; Two lines per file: the installed file, then its patched copy.
  StrCpy $slotpatch_list "$PLUGINSDIR\slotpatch-files.txt"
  Delete $slotpatch_list
!macroend

; The last line of $slotpatch_output, which is slotpatch's error line: any
; "Found keyword" lines come before it.
!macro _SLOTPATCH_LAST_LINE
  ${Do}
    StrCpy $slotpatch_char $slotpatch_output 1 -1
    ${If} $slotpatch_char == "$\n"
    ${OrIf} $slotpatch_char == "$\r"
      StrCpy $slotpatch_output $slotpatch_output -1
    ${Else}
      ${ExitDo}
    ${EndIf}
  ${Loop}
  StrLen $slotpatch_at $slotpatch_output
  ${Do}
    IntOp $slotpatch_at $slotpatch_at - 1
    ${If} $slotpatch_at < 0
      ${ExitDo}
    ${EndIf}
    StrCpy $slotpatch_char $slotpatch_output 1 $slotpatch_at
    ${If} $slotpatch_char == "$\n"
      IntOp $slotpatch_at $slotpatch_at + 1
      StrCpy $slotpatch_output $slotpatch_output "" $slotpatch_at
      ${ExitDo}
    ${EndIf}
  ${Loop}
!macroend

; Patches a copy of DIR\NAME with DEFS; nothing once an earlier file failed.
!macro SLOTPATCH_FILE DIR NAME DEFS
  ${If} $slotpatch_failure == ""
    StrCpy $slotpatch_file "${DIR}\${NAME}"
    StrCpy $slotpatch_copy "${DIR}\${NAME}.slotpatch\${NAME}"
    ClearErrors
    FileOpen $slotpatch_handle $slotpatch_list a
    FileSeek $slotpatch_handle 0 END
    FileWriteUTF16LE $slotpatch_handle "$slotpatch_file$\r$\n$slotpatch_copy$\r$\n"
    FileClose $slotpatch_handle
    ${If} ${Errors}
      StrCpy $slotpatch_failure "cannot write the list of files to patch, $slotpatch_list"
    ${EndIf}
  ${EndIf}
  ${If} $slotpatch_failure == ""
    ; A directory left by an install that was killed goes first.
    RMDir /r "${DIR}\${NAME}.slotpatch"
    ClearErrors
    CreateDirectory "${DIR}\${NAME}.slotpatch"
    ${If} ${Errors}
      StrCpy $slotpatch_failure "cannot make the directory ${DIR}\${NAME}.slotpatch for the patch of $slotpatch_file"
    ${Else}
      System::Call 'kernel32::CopyFileW(w "$slotpatch_file", w "$slotpatch_copy", i 1) i .s ?e'
      Pop $slotpatch_error
      Pop $slotpatch_status
      ${If} $slotpatch_status == 0
        StrCpy $slotpatch_failure "cannot copy $slotpatch_file for its patch: Windows error $slotpatch_error"
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ${If} $slotpatch_failure == ""
    ; nsExec runs the tool in $OUTDIR, the copy's directory.
    StrCpy $slotpatch_outdir $OUTDIR
    SetOutPath "${DIR}\${NAME}.slotpatch"
    nsExec::ExecToStack `"$PLUGINSDIR\slotpatch.exe" "${NAME}" "${DEFS}"`
    Pop $slotpatch_status
    Pop $slotpatch_output
    SetOutPath $slotpatch_outdir
    ${If} $slotpatch_status == 0
      DetailPrint "Patched a copy of $slotpatch_file with ${DEFS}"
    ${Else}
      !insertmacro _SLOTPATCH_LAST_LINE
      ${If} $slotpatch_status == "error"
        StrCpy $slotpatch_status "not started"
      ${Else}
        StrCpy $slotpatch_status "exit status $slotpatch_status"
      ${EndIf}
      StrCpy $slotpatch_failure "slotpatch failed on $slotpatch_file ($slotpatch_status), which is left as it was: $slotpatch_output"
    ${EndIf}
  ${EndIf}
!macroend

; Puts every patched copy over its installed file, or, where a file failed,
; none; then removes the work directories, and aborts on a failure.
!macro SLOTPATCH_END
  ClearErrors
  FileOpen $slotpatch_handle $slotpatch_list r
  ${IfNot} ${Errors}
    ${Do}
      ClearErrors
      FileReadUTF16LE $slotpatch_handle $slotpatch_file
      FileReadUTF16LE $slotpatch_handle $slotpatch_copy
      ${If} ${Errors}
        ${ExitDo}
      ${EndIf}
      StrCpy $slotpatch_file $slotpatch_file -2
      StrCpy $slotpatch_copy $slotpatch_copy -2
      ${If} $slotpatch_failure == ""
        ; MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH
        System::Call 'kernel32::MoveFileExW(w "$slotpatch_copy", w "$slotpatch_file", i 9) i .s ?e'
        Pop $slotpatch_error
        Pop $slotpatch_status
        ${If} $slotpatch_status == 0
          StrCpy $slotpatch_failure "cannot move the patched copy over $slotpatch_file: Windows error $slotpatch_error (the files before it in the list are patched)"
        ${Else}
          StrCpy $slotpatch_log "$slotpatch_log$\r$\nPatched: $slotpatch_file"
        ${EndIf}
      ${EndIf}
      ; The copy's directory, with the backup in it.
      StrLen $slotpatch_at $slotpatch_file
      StrCpy $slotpatch_copy $slotpatch_copy $slotpatch_at
      !insertmacro _SLOTPATCH_REMOVE_DIR "$slotpatch_copy.slotpatch"
    ${Loop}
    FileClose $slotpatch_handle
  ${EndIf}
  ${If} $slotpatch_failure != ""
    StrCpy $slotpatch_log "$\r$\n$slotpatch_failure"
  ${EndIf}
  ClearErrors
  FileOpen $slotpatch_handle "${SLOTPATCH_LOG}" w
  StrCpy $slotpatch_log $slotpatch_log "" 2
  FileWriteUTF16LE /BOM $slotpatch_handle "$slotpatch_log$\r$\n"
  FileClose $slotpatch_handle
  ${If} $slotpatch_failure != ""
    DetailPrint $slotpatch_failure
    SetErrorLevel 2
    Abort $slotpatch_failure
  ${EndIf}
!macroend

; For the uninstall section: what an install killed while patching DIR\NAME
; left beside it.
!macro SLOTPATCH_UNINSTALL_FILE DIR NAME
  !insertmacro _SLOTPATCH_VARS
  !insertmacro _SLOTPATCH_REMOVE_DIR "${DIR}\${NAME}.slotpatch"
!macroend

!endif
