; slotpatch.nsh: patch the programs an NSIS installer has just copied, so
; that their patch slots name a file in the directory the user chose. For a
; 64-bit Unicode installer (Unicode true, Target amd64-unicode). In a section,
; after the files are copied:
;
;   !include "slotpatch.nsh"
;   ...
;   !insertmacro SLOTPATCH_BEGIN "build\slotpatch.exe"    ; the tool, taken into the installer
;   !insertmacro SLOTPATCH_FILE "$INSTDIR\bin" "app.exe" "$INSTDIR\share\app\defs"
;   !insertmacro SLOTPATCH_LIBRARY "$INSTDIR\bin" "app.dll" "$INSTDIR\share\app\plugin.defs" \
;                                  "$INSTDIR\bin\app.exe"
;   !insertmacro SLOTPATCH_END
;
;
; DEFS is the path the slots get, its variables expanded. A relative one
; ("share\app\defs", or with '/') lies under the directory the user chose,
; as the files do: $INSTDIR\share\app\defs. An absolute one stays as given: with a drive letter (C:\...), UNC (\\server\share\...), or rooted
; (\share\app\defs, which each program reads on the drive of its current
; directory, not necessarily the one it was installed on).
;
; Signatures: the install fails, as for any other failed file, where a
; patch changes what Windows says of a file's Authenticode signature
; (WinVerifyTrust, asked through slotpatch --verify-signature on the copy
; before and after its patch): a signed program keeps a verifying
; signature only where its slot lies in the signature (slot.h's
; SLOTPATCH_SIGNED_SLOT). Where the vendor signs the installed file again
; later, !insertmacro SLOTPATCH_SIGNATURE_UNCHECKED before its
; SLOTPATCH_FILE or SLOTPATCH_LIBRARY leaves that one file unchecked.
;
; and in the uninstall section, once per file, for what a killed install
; may have left:
;
;   !insertmacro SLOTPATCH_UNINSTALL_FILE "$INSTDIR\bin" "app.exe"
;
; A DLL reads its slot in the code page of the program that loads it, its
; host: SLOTPATCH_LIBRARY names the host's installed file. A DLL given to
; SLOTPATCH_FILE gets the ANSI code page, whatever its own manifest says.
;
; All or nothing: SLOTPATCH_FILE patches a copy of the file in a directory of
; its own beside it (NAME.slotpatch), where slotpatch keeps its backup too,
; and reads the copy back: every slot slotpatch --list finds in it must hold
; DEFS as the program reads it, in the code page slotpatch decided for the
; patch, or the file fails.
; When every copy was patched, SLOTPATCH_END sets each installed file aside
; in its directory and puts the patched copy under its name; where a file
; cannot be set aside (another program holds it open for longer than about
; 3 seconds), the files already set aside are put back, and no installed file
; is patched. Then the directories go, backups included. When one fails, the
; install aborts with one line: in the details view, and in the log file
; SLOTPATCH_LOG ($TEMP\slotpatch-install.log unless defined before the
; include), which is the one place a silent install (/S, exit code 2) shows
; it. The log is written by every install that reaches SLOTPATCH_END, in
; UTF-16 with a byte order mark. NSIS has no rollback: the files it copied
; stay, unpatched.
;
; slotpatch.exe runs from $PLUGINSDIR, which the installer removes when it
; ends, so nothing of it stays installed. It runs in $PLUGINSDIR, a short
; directory, on the copy's full name: a current directory over 260
; characters is one the system may not set. The copy's name ends in a
; suffix of its own (NAME.patch), so that its backup (NAME.bak) lands in the
; work directory whatever '.' the path holds. Its output goes to files in
; $PLUGINSDIR, which keep every line however many slots there are. Names
; are passed on through the stack and a buffer of the system's, never in one
; NSIS string, which holds 1,024 characters. DEFS must not end in '\', which
; would escape the closing quote of its argument.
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
Var /GLOBAL slotpatch_failure_details
Var /GLOBAL slotpatch_list
Var /GLOBAL slotpatch_handle
Var /GLOBAL slotpatch_file
Var /GLOBAL slotpatch_name
Var /GLOBAL slotpatch_work
Var /GLOBAL slotpatch_status
Var /GLOBAL slotpatch_error
Var /GLOBAL slotpatch_outdir
Var /GLOBAL slotpatch_line
Var /GLOBAL slotpatch_at
Var /GLOBAL slotpatch_count
Var /GLOBAL slotpatch_done
Var /GLOBAL slotpatch_try
Var /GLOBAL slotpatch_wait
Var /GLOBAL slotpatch_from
Var /GLOBAL slotpatch_to
Var /GLOBAL slotpatch_buffer
Var /GLOBAL slotpatch_process
Var /GLOBAL slotpatch_thread
Var /GLOBAL slotpatch_input
Var /GLOBAL slotpatch_output
Var /GLOBAL slotpatch_errors
Var /GLOBAL slotpatch_startup
Var /GLOBAL slotpatch_info
Var /GLOBAL slotpatch_offset
Var /GLOBAL slotpatch_copy
Var /GLOBAL slotpatch_read
Var /GLOBAL slotpatch_used
Var /GLOBAL slotpatch_utf8
Var /GLOBAL slotpatch_utf8_size
Var /GLOBAL slotpatch_attributes
Var /GLOBAL slotpatch_signature
Var /GLOBAL slotpatch_verdict
Var /GLOBAL slotpatch_unchecked
Var /GLOBAL slotpatch_defs
!endif
!macroend

; The files in $PLUGINSDIR that hold slotpatch's output and error lines.
!define _SLOTPATCH_OUTPUT "$PLUGINSDIR\slotpatch-output.txt"
!define _SLOTPATCH_ERRORS "$PLUGINSDIR\slotpatch-errors.txt"

; Removes the directory DIR and what it holds, tried again for up to 3
; seconds: a file in it may be in use a moment longer (a process's image
; stays in use until the system has finished ending it).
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

; Moves $slotpatch_from to $slotpatch_to (REPLACE: MoveFileExW flags 9,
; replacing a file there; else 8, only where nothing is), written through.
; A sharing or lock violation, or a denied access (what Wine gives for a file
; held open without delete sharing), is tried again for about 3 seconds in
; all: after 10 ms, then twice as long each time, at most 500 ms, as
; slotpatch itself does. $slotpatch_status is 0 on a failure, with the
; Windows error in $slotpatch_error.
!macro _SLOTPATCH_MOVE FLAGS
  StrCpy $slotpatch_wait 10
  StrCpy $slotpatch_try 0
  ${Do}
    Push $slotpatch_to
    Push $slotpatch_from
    System::Call 'kernel32::MoveFileExW(w s, w s, i ${FLAGS}) i .s ?e'
    Pop $slotpatch_error
    Pop $slotpatch_status
    ${If} $slotpatch_status != 0
    ${OrIf} $slotpatch_try >= 3000
      ${ExitDo}
    ${EndIf}
    ${If} $slotpatch_error != 5
    ${AndIf} $slotpatch_error != 32
    ${AndIf} $slotpatch_error != 33
      ${ExitDo}
    ${EndIf}
    Sleep $slotpatch_wait
    IntOp $slotpatch_try $slotpatch_try + $slotpatch_wait
    IntOp $slotpatch_wait $slotpatch_wait * 2
    ${If} $slotpatch_wait > 500
      StrCpy $slotpatch_wait 500
    ${EndIf}
  ${Loop}
!macroend

; Moves $slotpatch_from over the file $slotpatch_to, as _SLOTPATCH_MOVE 9.
; Windows (not Wine) replaces no read-only file: the attribute is cleared
; for the move, as slotpatch's own switch does, and put back where the move
; failed; the file moved in keeps its own attributes.
!macro _SLOTPATCH_REPLACE
  Push $slotpatch_to
  System::Call 'kernel32::GetFileAttributesW(w s) i .s'
  Pop $slotpatch_attributes
  ; INVALID_FILE_ATTRIBUTES (-1) has every bit: nothing to clear then.
  IntOp $slotpatch_status $slotpatch_attributes & 1
  ${If} $slotpatch_attributes == -1
    StrCpy $slotpatch_status 0
  ${EndIf}
  ${If} $slotpatch_status != 0
    IntOp $slotpatch_status $slotpatch_attributes & 0xFFFFFFFE
    Push $slotpatch_status
    Push $slotpatch_to
    System::Call 'kernel32::SetFileAttributesW(w s, i s) i .s'
    Pop $slotpatch_status
    ${If} $slotpatch_status == 0
      StrCpy $slotpatch_attributes -1
    ${EndIf}
  ${Else}
    StrCpy $slotpatch_attributes -1
  ${EndIf}
  !insertmacro _SLOTPATCH_MOVE 9
  ${If} $slotpatch_status == 0
  ${AndIf} $slotpatch_attributes != -1
    Push $slotpatch_attributes
    Push $slotpatch_to
    System::Call 'kernel32::SetFileAttributesW(w s, i s) i .s'
    Pop $slotpatch_attributes
  ${EndIf}
!macroend

; Takes the tool into the installer and starts a list of files to patch.
!macro SLOTPATCH_BEGIN TOOL
  !insertmacro _SLOTPATCH_VARS
  InitPluginsDir
  File "/oname=$PLUGINSDIR\slotpatch.exe" "${TOOL}"
  StrCpy $slotpatch_failure ""
  StrCpy $slotpatch_failure_details ""
  ; Two lines per file: the installed file's directory and its name.
  StrCpy $slotpatch_list "$PLUGINSDIR\slotpatch-files.txt"
  Delete $slotpatch_list
!macroend

; Appends the UTF-16 string on the stack to the command line in
; $slotpatch_buffer.
!macro _SLOTPATCH_APPEND
  System::Call 'kernel32::lstrcatW(p $slotpatch_buffer, w s)'
!macroend

; Opens the file NAME for slotpatch to inherit as its output (ACCESS
; GENERIC_WRITE, made empty) or input (GENERIC_READ, the null device), in
; VAR; 0 on a failure.
!macro _SLOTPATCH_OPEN_STD VAR NAME ACCESS DISPOSITION
  Push "${NAME}"
  System::Call 'kernel32::CreateFileW(w s, i ${ACCESS}, i 3, p 0, i ${DISPOSITION}, i 0, p 0) p .s'
  Pop ${VAR}
  ${If} ${VAR} == -1
    StrCpy ${VAR} 0
  ${EndIf}
  ${If} ${VAR} != 0
    ; HANDLE_FLAG_INHERIT
    System::Call 'kernel32::SetHandleInformation(p ${VAR}, i 1, i 1) i .s'
    Pop $slotpatch_status
    ${If} $slotpatch_status == 0
      System::Call 'kernel32::CloseHandle(p ${VAR})'
      StrCpy ${VAR} 0
    ${EndIf}
  ${EndIf}
!macroend

!macro _SLOTPATCH_CLOSE VAR
  ${If} ${VAR} != 0
    System::Call 'kernel32::CloseHandle(p ${VAR})'
    StrCpy ${VAR} 0
  ${EndIf}
!macroend

; Starts the command line for slotpatch in $slotpatch_buffer, which
; _SLOTPATCH_RUN frees.
!macro _SLOTPATCH_COMMAND
  ; A command line holds up to 32,767 characters.
  System::Alloc 65536
  Pop $slotpatch_buffer
  Push `"$PLUGINSDIR\slotpatch.exe"`
  System::Call 'kernel32::lstrcpyW(p $slotpatch_buffer, w s)'
!macroend

; Appends the argument PREFIX followed by TEXT, quoted, to the command line:
; two strings, as their sum may not fit one NSIS string.
!macro _SLOTPATCH_ARGUMENT PREFIX TEXT
  Push ` "${PREFIX}`
  !insertmacro _SLOTPATCH_APPEND
  Push "${TEXT}"
  !insertmacro _SLOTPATCH_APPEND
  Push `"`
  !insertmacro _SLOTPATCH_APPEND
!macroend

; Runs the command line in $slotpatch_buffer, in $PLUGINSDIR, its output
; and errors going to the files above. $slotpatch_status: its exit status,
; or "error" where it could not be started ($slotpatch_error: the Windows
; error).
!macro _SLOTPATCH_RUN
  StrCpy $slotpatch_status "error"
  StrCpy $slotpatch_error 0
  StrCpy $slotpatch_process 0
  StrCpy $slotpatch_thread 0
  ; GENERIC_WRITE, CREATE_ALWAYS; GENERIC_READ, OPEN_EXISTING.
  !insertmacro _SLOTPATCH_OPEN_STD $slotpatch_output "${_SLOTPATCH_OUTPUT}" 0x40000000 2
  !insertmacro _SLOTPATCH_OPEN_STD $slotpatch_errors "${_SLOTPATCH_ERRORS}" 0x40000000 2
  !insertmacro _SLOTPATCH_OPEN_STD $slotpatch_input "NUL" 0x80000000 3
  ${If} $slotpatch_output == 0
  ${OrIf} $slotpatch_errors == 0
  ${OrIf} $slotpatch_input == 0
    System::Call 'kernel32::GetLastError() i .s'
    Pop $slotpatch_error
  ${Else}
    ; STARTUPINFOW with STARTF_USESTDHANDLES, and PROCESS_INFORMATION.
    System::Call '*(i 104, i 0, p 0, p 0, p 0, i 0, i 0, i 0, i 0, i 0, i 0, i 0, i 0x100, &i2 0, &i2 0, i 0, p 0, p $slotpatch_input, p $slotpatch_output, p $slotpatch_errors) p .s'
    Pop $slotpatch_startup
    System::Call '*(p 0, p 0, i 0, i 0) p .s'
    Pop $slotpatch_info
    ; Inheriting handles, CREATE_NO_WINDOW, in $PLUGINSDIR.
    System::Call 'kernel32::CreateProcessW(p 0, p $slotpatch_buffer, p 0, p 0, i 1, i 0x08000000, p 0, w "$PLUGINSDIR", p $slotpatch_startup, p $slotpatch_info) i .s ?e'
    Pop $slotpatch_error
    Pop $slotpatch_at
    ${If} $slotpatch_at != 0
      ; The System plug-in pushes a structure's fields last first.
      System::Call '*$slotpatch_info(p .s, p .s)'
      Pop $slotpatch_process
      Pop $slotpatch_thread
      System::Call 'kernel32::WaitForSingleObject(p $slotpatch_process, i -1) i .s ?e'
      Pop $slotpatch_error
      Pop $slotpatch_at
      ${If} $slotpatch_at == 0
        System::Call '*(i 0) p .s'
        Pop $slotpatch_at
        System::Call 'kernel32::GetExitCodeProcess(p $slotpatch_process, p $slotpatch_at) i .s ?e'
        Pop $slotpatch_error
        Pop $slotpatch_status
        ${If} $slotpatch_status != 0
          System::Call '*$slotpatch_at(i .s)'
          Pop $slotpatch_status
        ${Else}
          StrCpy $slotpatch_status "error"
        ${EndIf}
        System::Free $slotpatch_at
      ${EndIf}
    ${EndIf}
    System::Free $slotpatch_startup
    System::Free $slotpatch_info
  ${EndIf}
  !insertmacro _SLOTPATCH_CLOSE $slotpatch_thread
  !insertmacro _SLOTPATCH_CLOSE $slotpatch_process
  !insertmacro _SLOTPATCH_CLOSE $slotpatch_input
  !insertmacro _SLOTPATCH_CLOSE $slotpatch_output
  !insertmacro _SLOTPATCH_CLOSE $slotpatch_errors
  System::Free $slotpatch_buffer
!macroend

; Opens FILE for reading in HANDLE, tried again for up to 3 seconds: Wine
; reports a process's end a moment before it has closed the process's
; handles, and the one it wrote through excludes a reader until then. The
; error flag is set where it could not be opened.
!macro _SLOTPATCH_OPEN_READ HANDLE FILE
  StrCpy $slotpatch_try 0
  ${Do}
    ClearErrors
    FileOpen ${HANDLE} "${FILE}" r
    ${IfNot} ${Errors}
      ${ExitDo}
    ${EndIf}
    ${If} $slotpatch_try >= 30
      SetErrors
      ${ExitDo}
    ${EndIf}
    Sleep 100
    IntOp $slotpatch_try $slotpatch_try + 1
  ${Loop}
!macroend

; $slotpatch_count: the "Found keyword" lines slotpatch printed; "error"
; where its output could not be read.
!macro _SLOTPATCH_COUNT_SLOTS
  StrCpy $slotpatch_count "error"
  !insertmacro _SLOTPATCH_OPEN_READ $slotpatch_handle "${_SLOTPATCH_OUTPUT}"
  ${IfNot} ${Errors}
    StrCpy $slotpatch_count 0
    ${Do}
      FileRead $slotpatch_handle $slotpatch_line
      ${If} ${Errors}
        ${ExitDo}
      ${EndIf}
      StrCpy $slotpatch_line $slotpatch_line 13
      ${If} $slotpatch_line == "Found keyword"
        IntOp $slotpatch_count $slotpatch_count + 1
      ${EndIf}
    ${Loop}
    FileClose $slotpatch_handle
  ${EndIf}
!macroend

; Frees the buffer VAR unless it is 0.
!macro _SLOTPATCH_FREE VAR
  ${If} ${VAR} != 0
    System::Free ${VAR}
    StrCpy ${VAR} 0
  ${EndIf}
!macroend

; Appends $slotpatch_line to the UTF-16 text in the buffer $slotpatch_copy.
!macro _SLOTPATCH_FLUSH
  Push $slotpatch_line
  System::Call 'kernel32::lstrcatW(p $slotpatch_copy, w s)'
  StrCpy $slotpatch_line ""
  StrCpy $slotpatch_count 0
!macroend

; The line's end slotpatch --list prints after DEFS, as it shows DEFS ('\'
; as "\\"), then CR LF, in UTF-8 without its NUL: in a buffer of its own in
; $slotpatch_utf8, its size in $slotpatch_utf8_size; $slotpatch_utf8 0 where
; DEFS has no UTF-8 form (a lone surrogate, which slotpatch refuses).
!macro _SLOTPATCH_SHOWN DEFS
  StrCpy $slotpatch_utf8 0
  StrLen $slotpatch_at "${DEFS}"
  ; Twice as many characters at most, CR LF and the NUL, in UTF-16.
  IntOp $slotpatch_at $slotpatch_at * 4
  IntOp $slotpatch_at $slotpatch_at + 8
  System::Alloc $slotpatch_at
  Pop $slotpatch_copy
  ; In pieces of 500 characters, which an NSIS string holds escaped.
  StrCpy $slotpatch_line ""
  StrCpy $slotpatch_count 0
  StrCpy $slotpatch_try 0
  ${Do}
    StrCpy $slotpatch_at "${DEFS}" 1 $slotpatch_try
    ${If} $slotpatch_at == ""
      ${ExitDo}
    ${ElseIf} $slotpatch_at == "\"
      StrCpy $slotpatch_at "\\"
    ${EndIf}
    StrCpy $slotpatch_line "$slotpatch_line$slotpatch_at"
    IntOp $slotpatch_try $slotpatch_try + 1
    IntOp $slotpatch_count $slotpatch_count + 1
    ${If} $slotpatch_count >= 500
      !insertmacro _SLOTPATCH_FLUSH
    ${EndIf}
  ${Loop}
  StrCpy $slotpatch_line "$slotpatch_line$\r$\n"
  !insertmacro _SLOTPATCH_FLUSH
  ; CP_UTF8, WC_ERR_INVALID_CHARS; the size with the NUL.
  System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0x80, p $slotpatch_copy, i -1, p 0, i 0, p 0, p 0) i .s'
  Pop $slotpatch_utf8_size
  ${If} $slotpatch_utf8_size > 1
    System::Alloc $slotpatch_utf8_size
    Pop $slotpatch_utf8
    System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0x80, p $slotpatch_copy, i -1, p $slotpatch_utf8, i $slotpatch_utf8_size, p 0, p 0) i .s'
    Pop $slotpatch_at
    ${If} $slotpatch_at != $slotpatch_utf8_size
      !insertmacro _SLOTPATCH_FREE $slotpatch_utf8
    ${EndIf}
    IntOp $slotpatch_utf8_size $slotpatch_utf8_size - 1
  ${EndIf}
  System::Free $slotpatch_copy
!macroend

; Reads from the listing open in $slotpatch_handle the bytes up to the next
; space, at most 20, into $slotpatch_at ("" where the listing ended first),
; and $slotpatch_error: 1 where they are not the digits (or, ROOM, "-") a
; field of the line holds.
!macro _SLOTPATCH_FIELD ROOM
  StrCpy $slotpatch_at ""
  StrCpy $slotpatch_error 0
  ${Do}
    ClearErrors
    FileReadByte $slotpatch_handle $slotpatch_try
    ${If} ${Errors}
      ${If} $slotpatch_at != ""
        StrCpy $slotpatch_error 1
      ${EndIf}
      ${ExitDo}
    ${EndIf}
    ${If} $slotpatch_try == 32
      ${If} $slotpatch_at == ""
        StrCpy $slotpatch_error 1
      ${EndIf}
      ${ExitDo}
    ${EndIf}
    StrLen $slotpatch_count $slotpatch_at
    ${If} $slotpatch_try >= 48
    ${AndIf} $slotpatch_try <= 57
    ${AndIf} $slotpatch_count < 20
      IntOp $slotpatch_try $slotpatch_try - 48
      StrCpy $slotpatch_at "$slotpatch_at$slotpatch_try"
!if "${ROOM}" == "room"
    ${ElseIf} $slotpatch_try == 45
    ${AndIf} $slotpatch_at == ""
      StrCpy $slotpatch_at "-"
!endif
    ${Else}
      StrCpy $slotpatch_error 1
      ${ExitDo}
    ${EndIf}
  ${Loop}
!macroend

; Reads back the patched copy $slotpatch_work\$slotpatch_name.patch: every
; slot slotpatch --list finds in it must hold DEFS, as the program HOST
; runs reads it. The tool decides how that program reads the slot's bytes
; (in the code page its manifest gives, or its host's for a DLL), as it did
; for the patch: --host=HOST --list shows each slot's path so read, in
; UTF-8 (--utf-8) so that every character comes through, and each line
; must show DEFS, escaped as --list escapes it, then end. $slotpatch_failure
; says which slot does not. Runs in $PLUGINSDIR.
;
; --list came with slotpatch 1.3.0, its --host= and --utf-8 after it; the
; tool is the one this installer carries, chosen when it was made
; (SLOTPATCH_BEGIN), so its version is not asked: an older one fails the
; listing as a wrong usage, and the install with its line, nothing patched.
!macro _SLOTPATCH_CHECK_SLOTS DEFS HOST
  StrCpy $slotpatch_utf8 0
  StrCpy $slotpatch_read 0
  StrCpy $slotpatch_used 0
  !insertmacro _SLOTPATCH_COMMAND
  !insertmacro _SLOTPATCH_ARGUMENT "--host=" "${HOST}"
  Push ` --utf-8`
  !insertmacro _SLOTPATCH_APPEND
  !insertmacro _SLOTPATCH_ARGUMENT "--list=" "$slotpatch_work\$slotpatch_name.patch"
  !insertmacro _SLOTPATCH_RUN
  ${If} $slotpatch_status == "error"
    StrCpy $slotpatch_failure "slotpatch could not be started to list the slots of the patch of $slotpatch_file (Windows error $slotpatch_error), which is left as it was"
  ${ElseIf} $slotpatch_status != 0
    ; slotpatch's own line follows, from its file.
    StrCpy $slotpatch_failure "slotpatch --list failed on the patch of $slotpatch_file (exit status $slotpatch_status), which is left as it was: "
    StrCpy $slotpatch_failure_details "${_SLOTPATCH_ERRORS}"
  ${EndIf}
  ${If} $slotpatch_failure == ""
    !insertmacro _SLOTPATCH_SHOWN "${DEFS}"
    ${If} $slotpatch_utf8 == 0
      StrCpy $slotpatch_failure "the path for $slotpatch_file has no UTF-8 form to check its slots against; it is left as it was"
    ${Else}
      System::Alloc $slotpatch_utf8_size
      Pop $slotpatch_read
      System::Call '*(i 0) p .s'
      Pop $slotpatch_used
    ${EndIf}
  ${EndIf}
  ${If} $slotpatch_failure == ""
    !insertmacro _SLOTPATCH_OPEN_READ $slotpatch_handle "${_SLOTPATCH_OUTPUT}"
    ${If} ${Errors}
      StrCpy $slotpatch_failure "cannot read what slotpatch --list printed for the patch of $slotpatch_file, which is left as it was"
    ${EndIf}
  ${EndIf}
  ${If} $slotpatch_failure == ""
    ; Each line: the offset, a space, the room, a space, the path shown
    ; and CR LF. A line longer than the path's is another path.
    StrCpy $slotpatch_done 0
    ${Do}
      !insertmacro _SLOTPATCH_FIELD offset
      StrCpy $slotpatch_offset $slotpatch_at
      ${If} $slotpatch_offset == ""
      ${AndIf} $slotpatch_error == 0
        ${ExitDo}
      ${EndIf}
      ${If} $slotpatch_error == 0
        !insertmacro _SLOTPATCH_FIELD room
      ${EndIf}
      ${If} $slotpatch_error != 0
      ${OrIf} $slotpatch_at == ""
        StrCpy $slotpatch_failure "slotpatch --list printed a line without an offset and a room for the patch of $slotpatch_file, which is left as it was"
        ${ExitDo}
      ${EndIf}
      IntOp $slotpatch_done $slotpatch_done + 1
      ; The NSIS file handle is the system's: the path is read as bytes.
      System::Call 'kernel32::ReadFile(p $slotpatch_handle, p $slotpatch_read, i $slotpatch_utf8_size, p $slotpatch_used, p 0) i .s'
      Pop $slotpatch_at
      StrCpy $slotpatch_error 0
      ${If} $slotpatch_at != 0
        System::Call '*$slotpatch_used(i .s)'
        Pop $slotpatch_at
        ${If} $slotpatch_at = $slotpatch_utf8_size
          System::Call 'ntdll::RtlCompareMemory(p $slotpatch_read, p $slotpatch_utf8, p $slotpatch_utf8_size) p .s'
          Pop $slotpatch_error
        ${EndIf}
      ${EndIf}
      ${If} $slotpatch_error != $slotpatch_utf8_size
        StrCpy $slotpatch_failure "the slot at offset $slotpatch_offset of $slotpatch_file does not hold the path it was patched with; it is left as it was"
        ${ExitDo}
      ${EndIf}
    ${Loop}
    FileClose $slotpatch_handle
    ${If} $slotpatch_failure == ""
    ${AndIf} $slotpatch_done == 0
      StrCpy $slotpatch_failure "slotpatch --list found no slot in the patch of $slotpatch_file, which is left as it was"
    ${EndIf}
  ${EndIf}
  !insertmacro _SLOTPATCH_FREE $slotpatch_used
  !insertmacro _SLOTPATCH_FREE $slotpatch_read
  !insertmacro _SLOTPATCH_FREE $slotpatch_utf8
!macroend

; Leaves the signature of the next file given to SLOTPATCH_FILE or
; SLOTPATCH_LIBRARY unchecked: for a file the vendor signs again after the
; install.
!macro SLOTPATCH_SIGNATURE_UNCHECKED
  !insertmacro _SLOTPATCH_VARS
  StrCpy $slotpatch_unchecked "unchecked"
!macroend

; What Windows says of the signature of FILE, in $slotpatch_verdict: the
; code slotpatch --verify-signature prints first on its line (0x and 8 hex
; digits: 0x00000000 where it verifies, 0x800B0100 where there is none).
; $slotpatch_failure where it could not be asked. Runs in $PLUGINSDIR.
!macro _SLOTPATCH_VERDICT FILE WHEN
  StrCpy $slotpatch_verdict ""
  !insertmacro _SLOTPATCH_COMMAND
  !insertmacro _SLOTPATCH_ARGUMENT "--verify-signature=" "${FILE}"
  !insertmacro _SLOTPATCH_RUN
  ${If} $slotpatch_status == "error"
    StrCpy $slotpatch_failure "slotpatch could not be started to check the signature of $slotpatch_file ${WHEN} (Windows error $slotpatch_error), which is left as it was"
  ${ElseIf} $slotpatch_status == 0
  ${OrIf} $slotpatch_status == 1
    !insertmacro _SLOTPATCH_OPEN_READ $slotpatch_handle "${_SLOTPATCH_OUTPUT}"
    ${IfNot} ${Errors}
      ClearErrors
      FileRead $slotpatch_handle $slotpatch_line
      ${IfNot} ${Errors}
        StrCpy $slotpatch_verdict $slotpatch_line 10
        StrCpy $slotpatch_at $slotpatch_verdict 2
        ${If} $slotpatch_at != "0x"
          StrCpy $slotpatch_verdict ""
        ${EndIf}
      ${EndIf}
      FileClose $slotpatch_handle
    ${EndIf}
  ${EndIf}
  ${If} $slotpatch_failure == ""
  ${AndIf} $slotpatch_verdict == ""
    ; slotpatch's own line follows, from its file.
    StrCpy $slotpatch_failure "slotpatch --verify-signature gave no verdict on $slotpatch_file ${WHEN} (exit status $slotpatch_status), which is left as it was: "
    StrCpy $slotpatch_failure_details "${_SLOTPATCH_ERRORS}"
  ${EndIf}
!macroend

; DEFS as the slot gets it, in $slotpatch_defs: a relative path lies under
; the directory the user chose, as the files do ($INSTDIR\ before it, '\'
; for each '/'); an absolute one stays as given: one with a drive letter
; (C:\..., and C:... too, which Windows takes from that drive's current
; directory), and one that starts with '\' or '/', a UNC path (\\server\...)
; or a rooted one (\share\defs), which the program reads on the drive of its
; current directory. $slotpatch_failure where the path under $INSTDIR would
; not fit an NSIS string.
!macro _SLOTPATCH_DEFS DEFS
  StrCpy $slotpatch_defs "${DEFS}"
  StrCpy $slotpatch_at $slotpatch_defs 1
  StrCpy $slotpatch_line $slotpatch_defs 1 1
  ${If} $slotpatch_defs != ""
  ${AndIf} $slotpatch_at != "\"
  ${AndIf} $slotpatch_at != "/"
  ${AndIf} $slotpatch_line != ":"
    StrLen $slotpatch_try "$INSTDIR\$slotpatch_defs"
    StrLen $slotpatch_count $INSTDIR
    StrLen $slotpatch_at $slotpatch_defs
    IntOp $slotpatch_count $slotpatch_count + $slotpatch_at
    IntOp $slotpatch_count $slotpatch_count + 1
    ${If} $slotpatch_try != $slotpatch_count
      StrCpy $slotpatch_failure "the path $slotpatch_defs, under the install directory, is too long for the installer to patch $slotpatch_file with it ($slotpatch_count characters; an NSIS string holds ${NSIS_MAX_STRLEN} with its end)"
    ${Else}
      StrCpy $slotpatch_line ""
      StrCpy $slotpatch_try 0
      ${Do}
        StrCpy $slotpatch_at $slotpatch_defs 1 $slotpatch_try
        ${If} $slotpatch_at == ""
          ${ExitDo}
        ${ElseIf} $slotpatch_at == "/"
          StrCpy $slotpatch_at "\"
        ${EndIf}
        StrCpy $slotpatch_line "$slotpatch_line$slotpatch_at"
        IntOp $slotpatch_try $slotpatch_try + 1
      ${Loop}
      StrCpy $slotpatch_defs "$INSTDIR\$slotpatch_line"
    ${EndIf}
  ${EndIf}
!macroend

; Patches a copy of DIR\NAME with DEFS, in the code page HOST runs in;
; nothing once an earlier file failed.
!macro _SLOTPATCH_PATCH DIR NAME DEFS HOST
  !insertmacro _SLOTPATCH_VARS
  StrCpy $slotpatch_signature $slotpatch_unchecked
  StrCpy $slotpatch_unchecked ""
  ${If} $slotpatch_failure == ""
    StrCpy $slotpatch_file "${DIR}\${NAME}"
    StrCpy $slotpatch_name "${NAME}"
    StrCpy $slotpatch_work "${DIR}\${NAME}.slotpatch"
    ; The longest name made from it, and the lines that name the file,
    ; must fit the 1,024 characters of an NSIS string.
    StrLen $slotpatch_at "$slotpatch_work\${NAME}.installed"
    ${If} $slotpatch_at > 880
      StrCpy $slotpatch_failure "the install directory is too long to patch ${NAME} in it: $slotpatch_work\${NAME}.installed would be $slotpatch_at characters, and the installer holds 880"
    ${EndIf}
  ${EndIf}
  ${If} $slotpatch_failure == ""
    !insertmacro _SLOTPATCH_DEFS "${DEFS}"
  ${EndIf}
  ${If} $slotpatch_failure == ""
    ClearErrors
    FileOpen $slotpatch_handle $slotpatch_list a
    FileSeek $slotpatch_handle 0 END
    FileWriteUTF16LE $slotpatch_handle "${DIR}$\r$\n"
    FileWriteUTF16LE $slotpatch_handle "${NAME}$\r$\n"
    FileClose $slotpatch_handle
    ${If} ${Errors}
      StrCpy $slotpatch_failure "cannot write the list of files to patch, $slotpatch_list"
    ${EndIf}
  ${EndIf}
  ${If} $slotpatch_failure == ""
    ; A directory left by an install that was killed goes first.
    RMDir /r $slotpatch_work
    ClearErrors
    CreateDirectory $slotpatch_work
    ${If} ${Errors}
      StrCpy $slotpatch_failure "cannot make the directory $slotpatch_work for the patch of $slotpatch_file"
    ${Else}
      Push "$slotpatch_work\${NAME}.patch"
      Push $slotpatch_file
      System::Call 'kernel32::CopyFileW(w s, w s, i 1) i .s ?e'
      Pop $slotpatch_error
      Pop $slotpatch_status
      ${If} $slotpatch_status == 0
        StrCpy $slotpatch_failure "cannot copy $slotpatch_file for its patch: Windows error $slotpatch_error"
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ${If} $slotpatch_failure == ""
  ${AndIf} $slotpatch_signature != "unchecked"
    ; What Windows says of the signature before the patch, on the copy.
    StrCpy $slotpatch_outdir $OUTDIR
    SetOutPath $PLUGINSDIR
    !insertmacro _SLOTPATCH_VERDICT "$slotpatch_work\$slotpatch_name.patch" "before its patch"
    StrCpy $slotpatch_signature $slotpatch_verdict
    SetOutPath $slotpatch_outdir
  ${EndIf}
  ${If} $slotpatch_failure == ""
    ; Wine's nsExec and CreateProcess fail on a long current directory,
    ; which the installer's own is while $OUTDIR is long.
    StrCpy $slotpatch_outdir $OUTDIR
    SetOutPath $PLUGINSDIR
    !insertmacro _SLOTPATCH_COMMAND
    !insertmacro _SLOTPATCH_ARGUMENT "--host=" "${HOST}"
    !insertmacro _SLOTPATCH_ARGUMENT "" "$slotpatch_work\$slotpatch_name.patch"
    !insertmacro _SLOTPATCH_ARGUMENT "" $slotpatch_defs
    !insertmacro _SLOTPATCH_RUN
    ${If} $slotpatch_status == 0
      !insertmacro _SLOTPATCH_COUNT_SLOTS
      ${If} $slotpatch_count == "error"
        StrCpy $slotpatch_failure "cannot read what slotpatch printed for $slotpatch_file, ${_SLOTPATCH_OUTPUT}; $slotpatch_file is left as it was"
      ${ElseIf} $slotpatch_count == 0
        StrCpy $slotpatch_failure "slotpatch found no patch slot in $slotpatch_file, which would read the path it was built with; it is left as it was"
      ${Else}
        !insertmacro _SLOTPATCH_CHECK_SLOTS $slotpatch_defs "${HOST}"
        ${If} $slotpatch_failure == ""
        ${AndIf} $slotpatch_signature != "unchecked"
          !insertmacro _SLOTPATCH_VERDICT "$slotpatch_work\$slotpatch_name.patch" "after its patch"
          ${If} $slotpatch_failure == ""
          ${AndIf} $slotpatch_verdict != $slotpatch_signature
            StrCpy $slotpatch_failure "the patch changes what Windows says of the signature of $slotpatch_file ($slotpatch_signature before, $slotpatch_verdict after): its slot lies in the signed part of the file, not in its signature; it is left as it was"
          ${EndIf}
        ${EndIf}
        ${If} $slotpatch_failure == ""
          DetailPrint "Patched a copy of $slotpatch_file with $slotpatch_defs"
        ${EndIf}
      ${EndIf}
    ${ElseIf} $slotpatch_status == "error"
      StrCpy $slotpatch_failure "slotpatch could not be started for $slotpatch_file (Windows error $slotpatch_error), which is left as it was"
    ${Else}
      ; slotpatch's own line follows, from its file.
      StrCpy $slotpatch_failure "slotpatch failed on $slotpatch_file (exit status $slotpatch_status), which is left as it was: "
      StrCpy $slotpatch_failure_details "${_SLOTPATCH_ERRORS}"
    ${EndIf}
    SetOutPath $slotpatch_outdir
  ${EndIf}
!macroend

; Patches a copy of the program (or DLL) DIR\NAME with DEFS.
!macro SLOTPATCH_FILE DIR NAME DEFS
  !insertmacro _SLOTPATCH_PATCH "${DIR}" "${NAME}" "${DEFS}" "${DIR}\${NAME}"
!macroend

; Patches a copy of the DLL DIR\NAME with DEFS, in the code page of the
; program HOST (its installed file) that loads it.
!macro SLOTPATCH_LIBRARY DIR NAME DEFS HOST
  !insertmacro _SLOTPATCH_PATCH "${DIR}" "${NAME}" "${DEFS}" "${HOST}"
!macroend

; Reads the next entry of the list open in HANDLE into $slotpatch_file,
; $slotpatch_name and $slotpatch_work; sets the error flag at its end.
!macro _SLOTPATCH_NEXT HANDLE
  ClearErrors
  FileReadUTF16LE ${HANDLE} $slotpatch_work
  FileReadUTF16LE ${HANDLE} $slotpatch_name
  ; Testing the error flag clears it: it is set again for the caller.
  ${If} ${Errors}
    SetErrors
  ${Else}
    StrCpy $slotpatch_work $slotpatch_work -2
    StrCpy $slotpatch_name $slotpatch_name -2
    StrCpy $slotpatch_file "$slotpatch_work\$slotpatch_name"
    StrCpy $slotpatch_work "$slotpatch_file.slotpatch"
  ${EndIf}
!macroend

; Writes the text on the stack to the log and to the details view.
!macro _SLOTPATCH_LOG_LINE
  Exch $slotpatch_line
  FileWriteUTF16LE $slotpatch_handle "$slotpatch_line$\r$\n"
  DetailPrint $slotpatch_line
  Pop $slotpatch_line
!macroend

; The failure's line, with what follows it: slotpatch's line from its file
; ($slotpatch_failure_details a file name), or the files that could not be
; put back ("=" and their lines).
!macro _SLOTPATCH_LOG_DETAILS
  StrCpy $slotpatch_line $slotpatch_failure_details 1
  ${If} $slotpatch_line == "="
    Push $slotpatch_failure
    !insertmacro _SLOTPATCH_LOG_LINE
    StrCpy $slotpatch_line $slotpatch_failure_details "" 1
    Push $slotpatch_line
    !insertmacro _SLOTPATCH_LOG_LINE
  ${Else}
    ; The line goes in pieces of what an NSIS string holds, its line end
    ; dropped.
    FileWriteUTF16LE $slotpatch_handle $slotpatch_failure
    DetailPrint $slotpatch_failure
    !insertmacro _SLOTPATCH_OPEN_READ $slotpatch_from $slotpatch_failure_details
    ${IfNot} ${Errors}
      ${Do}
        FileRead $slotpatch_from $slotpatch_line
        ${If} ${Errors}
          ${ExitDo}
        ${EndIf}
        ${Do}
          StrCpy $slotpatch_at $slotpatch_line 1 -1
          ${If} $slotpatch_at == "$\n"
          ${OrIf} $slotpatch_at == "$\r"
            StrCpy $slotpatch_line $slotpatch_line -1
          ${Else}
            ${ExitDo}
          ${EndIf}
        ${Loop}
        FileWriteUTF16LE $slotpatch_handle $slotpatch_line
        DetailPrint $slotpatch_line
      ${Loop}
      FileClose $slotpatch_from
    ${Else}
      StrCpy $slotpatch_line "(its line cannot be read from $slotpatch_failure_details)"
      FileWriteUTF16LE $slotpatch_handle $slotpatch_line
      DetailPrint $slotpatch_line
    ${EndIf}
    FileWriteUTF16LE $slotpatch_handle "$\r$\n"
  ${EndIf}
!macroend

; Puts every patched copy over its installed file, or, where a file failed,
; none; then removes the work directories, and aborts on a failure.
!macro SLOTPATCH_END
  ; Every installed file is set aside (NAME.slotpatch\NAME.installed) and
  ; its patched copy takes its name, one file after the other; the first
  ; that fails puts back those before it.
  StrCpy $slotpatch_done 0
  ${If} $slotpatch_failure == ""
    ClearErrors
    FileOpen $slotpatch_handle $slotpatch_list r
    ${If} ${Errors}
      StrCpy $slotpatch_failure "cannot read the list of files to patch, $slotpatch_list"
    ${EndIf}
  ${EndIf}
  ${If} $slotpatch_failure == ""
    ${Do}
      !insertmacro _SLOTPATCH_NEXT $slotpatch_handle
      ${If} ${Errors}
        ${ExitDo}
      ${EndIf}
      StrCpy $slotpatch_from $slotpatch_file
      StrCpy $slotpatch_to "$slotpatch_work\$slotpatch_name.installed"
      !insertmacro _SLOTPATCH_MOVE 8
      ${If} $slotpatch_status == 0
        StrCpy $slotpatch_failure "cannot set aside $slotpatch_file to put its patch in its place (Windows error $slotpatch_error; another program may hold it open)"
        ${ExitDo}
      ${EndIf}
      StrCpy $slotpatch_from "$slotpatch_work\$slotpatch_name.patch"
      StrCpy $slotpatch_to $slotpatch_file
      !insertmacro _SLOTPATCH_MOVE 8
      ${If} $slotpatch_status == 0
        StrCpy $slotpatch_failure "cannot move the patch of $slotpatch_file into its place (Windows error $slotpatch_error)"
        IntOp $slotpatch_done $slotpatch_done + 1
        ${ExitDo}
      ${EndIf}
      IntOp $slotpatch_done $slotpatch_done + 1
    ${Loop}
    FileClose $slotpatch_handle
    ${If} $slotpatch_failure != ""
      ; Back, the installed files over their patches: where one cannot be
      ; put back, its work directory stays, with the file in it.
      StrCpy $slotpatch_failure_details ""
      StrCpy $slotpatch_count 0
      FileOpen $slotpatch_handle $slotpatch_list r
      ${DoWhile} $slotpatch_count < $slotpatch_done
        !insertmacro _SLOTPATCH_NEXT $slotpatch_handle
        StrCpy $slotpatch_from "$slotpatch_work\$slotpatch_name.installed"
        StrCpy $slotpatch_to $slotpatch_file
        !insertmacro _SLOTPATCH_REPLACE
        ${If} $slotpatch_status == 0
          StrCpy $slotpatch_failure_details "$slotpatch_failure_details$\r$\ncannot put back $slotpatch_file as installed (Windows error $slotpatch_error): it is patched, and the file as installed is $slotpatch_from"
        ${EndIf}
        IntOp $slotpatch_count $slotpatch_count + 1
      ${Loop}
      FileClose $slotpatch_handle
      ${If} $slotpatch_failure_details == ""
        StrCpy $slotpatch_failure "$slotpatch_failure: no file is patched, every file is as installed"
      ${Else}
        StrCpy $slotpatch_failure "$slotpatch_failure, and putting back the files before it failed:"
        StrCpy $slotpatch_failure_details $slotpatch_failure_details "" 2
        StrCpy $slotpatch_failure_details "=$slotpatch_failure_details"
      ${EndIf}
    ${EndIf}
  ${EndIf}

  ; The log, then the work directories.
  ClearErrors
  FileOpen $slotpatch_handle "${SLOTPATCH_LOG}" w
  ${If} ${Errors}
    DetailPrint "cannot write the log ${SLOTPATCH_LOG}"
  ${EndIf}
  FileWriteUTF16LE /BOM $slotpatch_handle ""
  ${If} $slotpatch_failure == ""
    FileOpen $slotpatch_from $slotpatch_list r
    ${Do}
      !insertmacro _SLOTPATCH_NEXT $slotpatch_from
      ${If} ${Errors}
        ${ExitDo}
      ${EndIf}
      Push "Patched: $slotpatch_file"
      !insertmacro _SLOTPATCH_LOG_LINE
    ${Loop}
    FileClose $slotpatch_from
  ${ElseIf} $slotpatch_failure_details == ""
    Push $slotpatch_failure
    !insertmacro _SLOTPATCH_LOG_LINE
  ${Else}
    !insertmacro _SLOTPATCH_LOG_DETAILS
  ${EndIf}
  FileClose $slotpatch_handle

  ClearErrors
  FileOpen $slotpatch_handle $slotpatch_list r
  ${IfNot} ${Errors}
    ${Do}
      !insertmacro _SLOTPATCH_NEXT $slotpatch_handle
      ${If} ${Errors}
        ${ExitDo}
      ${EndIf}
      ${IfNot} ${FileExists} "$slotpatch_work\$slotpatch_name.installed"
      ${OrIf} $slotpatch_failure == ""
        !insertmacro _SLOTPATCH_REMOVE_DIR $slotpatch_work
      ${EndIf}
    ${Loop}
    FileClose $slotpatch_handle
  ${EndIf}
  ${If} $slotpatch_failure != ""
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
