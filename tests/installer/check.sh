#!/usr/bin/env bash
# Windows installers that patch in the directory the user chose: the
# project in this directory, cross-built with MinGW-w64 against an install
# of slotpatch's Windows build, packed by cpack -G NSIS64 into three
# installers (the program with the UTF-8 manifest, the one without, both),
# each installed silently under Wine into three directories and uninstalled
# again, and installers for what can go wrong (below).
#
#   tests/installer/check.sh WINDOWS_BUILD_DIR WORK_DIR
#
# WINDOWS_BUILD_DIR is a built Windows tree of slotpatch (the windows
# preset); WORK_DIR is emptied and filled. The caller provides the Wine
# server (see .ci/installer.sh). Checks, for each installer and directory:
#   - where the path fits: exit status 0, every installed program prints
#     the path in the chosen directory, in the code page it reads it in; no
#     backup and no work directory stays; the log names each patched file;
#   - where it does not (too long for the slot, or outside the code page of
#     one of the programs): a non-zero exit status, slotpatch's line in the
#     log, and no installed program patched, not even one that could take
#     the path; no work directory stays;
#   - the uninstaller (with _?=) leaves only itself;
#   - the same installer made with CPACK_VERBATIM_VARIABLES on installs
#     into the first directory alike;
#   - a CPACK_NSIS_DEFINES with Unicode off or a 32-bit Target, or a DLL
#     without HOST beside a program, stops configuring with a message;
#   - installs into directories of 300 and 500 characters patch all;
#   - a program with 81 slots, the last too small, fails with slotpatch's
#     whole line in the log; a program without a slot fails the install;
#   - a DLL is patched in the code page of its UTF-8 host;
#   - a program whose manifest names ja-JP is patched in code page 932, and
#     read back so; a path outside 932 (but in 1252) fails its install;
#   - a relative DEFS_PATH (one with '/') lies under the directory chosen;
#     a rooted one, a UNC one and one on another drive stay as given;
#   - every slot is read back after its patch: 80 slots, and a path of 90
#     letters outside code page 1252, install; a slotpatch.exe whose patch
#     leaves another path (the stand-in, stand_in.cpp: in every slot, also
#     one that differs only in a letter outside code page 1252; in the last
#     of 80) fails the install with a line naming the program and the
#     slot, nothing patched;
#   - a program held open by another for a moment is waited for, and all
#     are patched; held for the whole install, nothing is patched, and the
#     log says so in one line.
set -euo pipefail

if (($# != 2)); then
    echo "usage: $0 WINDOWS_BUILD_DIR WORK_DIR" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/check_setup.sh"
wine=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
winepath=$(dirname "$wine")/winepath
[[ -x $winepath ]] || winepath=$(command -v winepath)
unix_name() {
    "$winepath" -u "$1" 2>/dev/null </dev/null
}
# Milliseconds since the epoch, and the seconds since such a moment, for
# the timings printed.
now() {
    echo $(($(date +%s%N) / 1000000))
}
since() {
    local ms=$(($(now) - $1))
    printf '%d.%02d' $((ms / 1000)) $((ms % 1000 / 10))
}

step "install slotpatch's Windows build"
cmake --install "$build_dir" --prefix "$work/slotpatch-win" >"$work/slotpatch-install.log"
[[ -f $work/slotpatch-win/bin/slotpatch.exe && -f $work/slotpatch-win/lib/cmake/slotpatch/slotpatch.nsh ]] ||
    fail "the Windows install lacks bin/slotpatch.exe or lib/cmake/slotpatch/slotpatch.nsh"

# The installers: name and the programs they hold, in the order they are
# patched. In "both" the UTF-8 program comes first, so that a path the
# other cannot take fails the install after its copy was patched.
# "verbatim" is "both" with CPACK_VERBATIM_VARIABLES on, which changes how
# CPack passes every variable on; what the function adds must come through
# alike.
# "abc" holds three plain programs with room for a long directory's path,
# "many" one with 81 slots.
# "fit" holds one with 80 slots, "wide" a UTF-8 one with room for a long
# path; "paths" four plain ones, each given another kind of DEFS_PATH;
# "japanese" one whose manifest names the locale ja-JP.
# "wrong" is "both", and "last" is "fit", carrying a stand-in for
# slotpatch.exe whose patch leaves slots holding another path than the one
# it is given (stand_in.cpp).
declare -A programs=([utf8]="utf8" [plain]="plain" [both]="utf8;plain" [verbatim]="utf8;plain"
    [abc]="a;b;c" [many]="many" [fit]="fit" [wide]="wide" [dll]="host;lib" [wrong]="utf8;plain"
    [last]="fit" [none]="none" [paths]="slash;rooted;unc;drive" [japanese]="japanese")
stand_in=$work/stand-in/slotpatch.exe
mkdir -p "$work/stand-in"
x86_64-w64-mingw32-g++-posix -std=c++17 -O2 -Wall -Werror -municode -static -o "$stand_in" "$here/stand_in.cpp" ||
    fail "the stand-in for slotpatch.exe does not build"
for kind in utf8 plain both verbatim abc many fit wide dll wrong last none paths japanese; do
    start=$(now)
    verbatim=OFF
    [[ $kind == verbatim ]] && verbatim=ON
    tool=""
    [[ $kind == wrong || $kind == last ]] && tool=$stand_in
    cmake -S "$here" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" \
        -Dslotpatch_DIR="$work/slotpatch-win/lib/cmake/slotpatch" -DSLOT_TEST_PROGRAMS="${programs[$kind]}" \
        -DCPACK_VERBATIM_VARIABLES=$verbatim -DSLOTPATCH_WINDOWS_EXECUTABLE="$tool" \
        >"$work/configure-$kind.log" 2>&1 || fail "configure failed: $(cat "$work/configure-$kind.log")"
    cmake --build "$work/build" >"$work/build-$kind.log" 2>&1 || fail "build failed: $(cat "$work/build-$kind.log")"
    built=$(since "$start")
    start=$(now)
    rm -rf "$work/build/_CPack_Packages" "$work/build"/slot-test-*-win64.exe
    (cd "$work/build" && cpack -G NSIS64) >"$work/cpack-$kind.log" 2>&1 ||
        fail "cpack failed: $(cat "$work/cpack-$kind.log")"
    mv "$work/build"/slot-test-*-win64.exe "$work/setup-$kind.exe" ||
        fail "cpack made no installer: $(cat "$work/cpack-$kind.log")"
    cp "$work/build/hold.exe" "$work/hold.exe"
    echo "   setup-$kind.exe ($(stat -c %s "$work/setup-$kind.exe") bytes): configured and built in ${built} s, packed in $(since "$start") s"
done

# The log of a silent install, in the Windows user's temporary directory.
temp=$("$wine" cmd.exe /c echo %TEMP% 2>/dev/null </dev/null | tr -d '\r')
log=$(unix_name "$temp\\slotpatch-install.log")
[[ -n $log ]] || fail "no Unix name for $temp"

# What a program prints for PATH (UTF-8 here), in the code page it reads
# it in: UTF-8 for the programs with the UTF-8 manifest, 932 for the one
# with ja-JP, 1252 for the others.
encoded() { # PROGRAM PATH
    if [[ $1 == utf8 || $1 == wide ]]; then
        printf '%s\r\n' "$2"
    elif [[ $1 == japanese ]]; then
        printf '%s\r\n' "$2" | iconv -f UTF-8 -t CP932
    else
        printf '%s\r\n' "$2" | iconv -f UTF-8 -t CP1252
    fi
}
# run_program FILE: what the installed program printed, as hex.
run_program() {
    "$wine" "$1" 2>"$work/wine-errors" </dev/null | od -An -tx1 | tr -d ' \n' ||
        fail "wine $1 failed: $(cat "$work/wine-errors")"
}
hex() {
    od -An -tx1 | tr -d ' \n'
}
# Whether the installed program prints PATH, in the code page it reads it in.
prints() { # PROGRAM UNIX_DIR PATH
    [[ $(run_program "$2/bin/slot-test-$1.exe") == "$(encoded "$1" "$3" | hex)" ]]
}

# install SETUP UNIX_DIR WORD...: runs the installer SETUP silently with
# the words, into the directory UNIX_DIR names, from nothing there; its
# output goes to $work/setup.out and its exit status to $status. Wine on a
# loaded machine now and then ends a program it starts, the installer or a
# slotpatch.exe the installer runs, with a "wine client error" line of its
# own, or silently before the installer has begun its log. An install that
# failed so goes again from nothing, once, and says so.
install() {
    local setup=$1 unix=$2 try wine_line
    shift 2
    for try in 1 2; do
        rm -rf "$unix" "$log"
        status=0
        "$wine" "$setup" /S "$@" >"$work/setup.out" 2>&1 </dev/null || status=$?
        ((status != 0 && try == 1)) || return 0
        if [[ ! -f $log && ! -s $work/setup.out ]]; then
            wine_line="status $status, no output and no log"
        else
            wine_line=$({
                cat "$work/setup.out"
                [[ ! -f $log ]] || iconv -f UTF-16 -t UTF-8 "$log"
            } | grep -m 1 'wine client error:') || return 0
        fi
        echo "   Wine ended a program of $(basename "$setup") ($wine_line); installing again"
    done
}

# The directories: in Program Files with a space; outside code page 1252;
# one whose definitions path, 11 bytes longer than it, is 65 bytes with its
# NUL, one more than the slot's 64.
fits='C:\Program Files\Slot Test'
foreign='C:\Program Files\Слот 表'
long="C:\\Program Files\\$(printf 'L%.0s' {1..36})"
(( ${#long} + 11 == 64 )) || fail "the long directory is ${#long} characters"

# check KIND DIR OUTCOME: installs setup-KIND.exe into DIR silently and
# checks it. OUTCOME is "patched", or the slotpatch line expected in the
# log after "which is left as it was: ", with @FILE@ for the failing
# program's name and @OFFSET@ for its slot's offset; or, after "=", the
# whole line, with @INSTALLED@ for the failing program's installed name.
check() {
    local kind=$1 dir=$2 outcome=$3 unix start status elapsed
    local -a words
    unix=$(unix_name "$dir")
    [[ -n $unix ]] || fail "no Unix name for $dir"
    # Wine quotes an argument with a space in it, and NSIS takes /D= only
    # unquoted: the directory goes as separate words, which Wine joins
    # with spaces.
    read -r -a words <<<"/D=$dir"
    start=$(now)
    install "$work/setup-$kind.exe" "$unix" "${words[@]}"
    elapsed=$(since "$start")
    [[ -f $log ]] || fail "setup-$kind.exe into $dir (status $status) wrote no $log; its output: $(od -c "$work/setup.out" | head -n 20)"
    local text
    text=$(iconv -f UTF-16 -t UTF-8 "$log" | tr -d '\r')
    local files=()
    IFS=';' read -r -a files <<<"${programs[$kind]}"
    if [[ $outcome == patched ]]; then
        ((status == 0)) || fail "setup-$kind.exe into $dir exited with status $status: $text"
        for program in "${files[@]}"; do
            prints "$program" "$unix" "$dir\\share\\defs" ||
                fail "$dir\\bin\\slot-test-$program.exe prints $(wine "$unix/bin/slot-test-$program.exe" | od -c)"
            grep -qxF "Patched: $dir\\bin\\slot-test-$program.exe" <<<"$text" ||
                fail "the log lacks the patch of slot-test-$program.exe: $text"
        done
        echo "   setup-$kind.exe into $dir: status 0 in ${elapsed} s, ${#files[@]} program(s) print $dir\\share\\defs"
    else
        ((status != 0)) || fail "setup-$kind.exe into $dir exited with status 0: $text"
        local failing offset
        # The first program that cannot take the path: the plain one where
        # the directory is outside its code page.
        failing=${files[0]}
        if [[ $dir == "$foreign" && $kind == both ]]; then
            failing=plain
        fi
        # The last slot: the one too small in "many".
        offset=$(grep -obaF -- '-*-Patch-*-' "$unix/bin/slot-test-$failing.exe" | cut -d: -f1 | tail -n 1)
        outcome=${outcome//@FILE@/$dir\\bin\\slot-test-$failing.exe.slotpatch\\slot-test-$failing.exe.patch}
        outcome=${outcome//@OFFSET@/$offset}
        local wanted="slotpatch failed on $dir\\bin\\slot-test-$failing.exe (exit status 1), which is left as it was: $outcome"
        if [[ $outcome == =* ]]; then
            wanted=${outcome#=}
            wanted=${wanted//@INSTALLED@/$dir\\bin\\slot-test-$failing.exe}
        fi
        [[ $text == "$wanted" ]] || fail "setup-$kind.exe into $dir: the log says '$text', wanted '$wanted'"
        for program in "${files[@]}"; do
            prints "$program" "$unix" 'C:\unpatched\defs' ||
                fail "$dir\\bin\\slot-test-$program.exe is patched after a failed install"
        done
        echo "   setup-$kind.exe into $dir: status $status in ${elapsed} s, nothing patched; the log: $text"
    fi
    local left
    left=$(cd "$unix" && find . -name '*.bak' -o -name '*.slotpatch' -o -name '.slotpatch-*')
    [[ -z $left ]] || fail "setup-$kind.exe into $dir left $left"
    start=$(now)
    read -r -a words <<<"_?=$dir"
    "$wine" "$unix/Uninstall.exe" /S "${words[@]}" >"$work/uninstall.out" 2>&1 </dev/null ||
        fail "the uninstaller in $dir exited with status $?"
    left=$(cd "$unix" && find . -mindepth 1)
    [[ $left == ./Uninstall.exe ]] || fail "the uninstaller in $dir left: $left"
    echo "   uninstalled in $(since "$start") s: only Uninstall.exe is left"
    rm -rf "$unix"
}

step "settings that make another kind of installer stop configuring"
# refused_setting DEFINES MESSAGE: configuring with CPACK_NSIS_DEFINES set to
# DEFINES fails with MESSAGE.
refused_setting() {
    if cmake -S "$here" -B "$work/build" -DCPACK_NSIS_DEFINES="$1" >"$work/refused.log" 2>&1; then
        fail "configuring with CPACK_NSIS_DEFINES '$1' succeeded"
    fi
    grep -qF "$2" <(tr -s ' \n' ' ' <"$work/refused.log") ||
        fail "configuring with CPACK_NSIS_DEFINES '$1' did not say '$2': $(cat "$work/refused.log")"
    echo "   CPACK_NSIS_DEFINES '$1': $2"
}
refused_setting "Unicode false" "CPACK_NSIS_DEFINES turns Unicode off"
refused_setting "Target x86-unicode" "CPACK_NSIS_DEFINES sets Target x86-unicode"
# A DLL without HOST in an installer that also patches a program.
if cmake -S "$here" -B "$work/build" -UCPACK_NSIS_DEFINES -DSLOT_TEST_PROGRAMS="lib;plain" >"$work/refused.log" 2>&1; then
    fail "configuring a DLL without HOST beside a program succeeded"
fi
grep -qF "the DLL slot-test-lib has no HOST, and the installer also patches slot-test-plain" \
    <(tr -s ' \n' ' ' <"$work/refused.log") || fail "a DLL without HOST: $(cat "$work/refused.log")"
echo "   a DLL without HOST beside a program: refused"
cmake -S "$here" -B "$work/build" -DSLOT_TEST_PROGRAMS="utf8;plain" -UCPACK_NSIS_DEFINES >"$work/configure-again.log" 2>&1 ||
    fail "configuring again failed: $(cat "$work/configure-again.log")"

too_long='@FILE@: path too long for the patch slot at offset @OFFSET@: 65 bytes with its NUL, room for 64'
# slotpatch's line comes through the ANSI code page, 1252, which holds no
# letter of the directory's name.
outside='C:\Program Files\???? ?\share\defs: character outside the ANSI code page (1252), in which the target reads its path'
for kind in utf8 plain both; do
    step "setup-$kind.exe"
    check "$kind" "$fits" patched
    check "$kind" "$long" "$too_long"
    if [[ $kind == utf8 ]]; then
        check "$kind" "$foreign" patched
    else
        check "$kind" "$foreign" "$outside"
    fi
done
step "setup-verbatim.exe (CPACK_VERBATIM_VARIABLES on)"
check verbatim "$fits" patched

# Directories of 300 and 500 characters, in parts of at most 200: longer
# than the 260 a current directory may have, and than nsExec copes with
# under Wine.
part() { # LETTER COUNT
    printf "$1%.0s" $(seq "$2")
}
step "setup-abc.exe into long directories"
check abc "C:\\$(part D 200)\\$(part E 96)" patched
check abc "C:\\$(part D 200)\\$(part E 200)\\$(part F 95)" patched

step "setup-many.exe: 81 slots, the last too small"
check many 'C:\Many' '@FILE@: path too long for the patch slot at offset @OFFSET@: 19 bytes with its NUL, room for 8'

# check_held DIR AFTER MS OUTCOME: installs setup-abc.exe into DIR while
# hold.exe holds bin\slot-test-b.exe open, from the moment the last
# program's work directory appears: until AFTER exists and MS milliseconds
# more, or (AFTER "-") until the install has ended. OUTCOME as for check.
# Where the install fails, bin\slot-test-a.exe is read-only as installed:
# Windows replaces no read-only file, and the put-back of its installed
# file over its patch must clear the attribute for the move; after it, it
# is read-only again.
check_held() {
    local dir=$1 after=$2 ms=$3 outcome=$4 unix stop holder status text read_only=""
    unix=$(unix_name "$dir")
    rm -rf "$unix" "$log"
    stop="$dir\\stop"
    [[ $outcome == patched ]] || read_only="$dir\\bin\\slot-test-a.exe"
    "$wine" "$work/hold.exe" "$dir\\bin\\slot-test-b.exe" "$dir\\bin\\slot-test-c.exe.slotpatch" \
        "$after" "$ms" "$stop" >"$work/hold.out" 2>&1 </dev/null &
    holder=$!
    status=0
    SLOT_TEST_READ_ONLY=$read_only "$wine" "$work/setup-abc.exe" /S "/D=$dir" >"$work/setup.out" 2>&1 </dev/null ||
        status=$?
    touch "$unix/stop"
    wait "$holder" || fail "hold.exe failed: $(cat "$work/hold.out")"
    rm -f "$unix/stop"
    grep -qx 'held' <(tr -d '\r' <"$work/hold.out") || fail "hold.exe never held the file: $(cat "$work/hold.out")"
    text=$(iconv -f UTF-16 -t UTF-8 "$log" | tr -d '\r')
    local program
    if [[ $outcome == patched ]]; then
        ((status == 0)) || fail "setup-abc.exe with a brief hold exited with status $status: $text"
        for program in a b c; do
            prints "$program" "$unix" "$dir\\share\\defs" ||
                fail "slot-test-$program.exe is not patched after a brief hold"
        done
        echo "   a hold of b.exe until the patches were being put in place and $ms ms more: waited out, status 0, all patched"
    else
        ((status == 2)) || fail "setup-abc.exe with b.exe held exited with status $status: $text"
        [[ $text =~ ^$outcome$ ]] || fail "with b.exe held the log says '$text', wanted '$outcome'"
        for program in a b c; do
            prints "$program" "$unix" 'C:\unpatched\defs' ||
                fail "slot-test-$program.exe is patched after an install that failed on a held b.exe"
        done
        # Wine keeps the read-only attribute as the file's write bits.
        [[ $(stat -c %A "$unix/bin/slot-test-a.exe") != *w* ]] ||
            fail "slot-test-a.exe, read-only as installed, is not read-only after the put-back: $(stat -c %A "$unix/bin/slot-test-a.exe")"
        echo "   b.exe held for the whole install: status 2, nothing patched, the read-only a.exe put back read-only; the log: $text"
    fi
    local left
    left=$(cd "$unix" && find . -name '*.bak' -o -name '*.slotpatch' -o -name '*.installed')
    [[ -z $left ]] || fail "setup-abc.exe with b.exe held left $left"
    "$wine" "$unix/Uninstall.exe" /S "_?=$dir" >"$work/uninstall.out" 2>&1 </dev/null ||
        fail "the uninstaller in $dir exited with status $?"
    rm -rf "$unix"
}
step "setup-dll.exe: a DLL patched in the code page of its UTF-8 host"
unix=$(unix_name "$foreign")
read -r -a words <<<"/D=$foreign"
install "$work/setup-dll.exe" "$unix" "${words[@]}"
((status == 0)) || fail "setup-dll.exe into $foreign exited with status $status: $(iconv -f UTF-16 -t UTF-8 "$log")"
[[ $(run_program "$unix/bin/slot-test-host.exe") == "$(encoded utf8 "$foreign\\share\\defs" | hex)" ]] ||
    fail "slot-test-host.exe prints $(wine "$unix/bin/slot-test-host.exe" | od -c)"
echo "   setup-dll.exe into $foreign: status 0, slot-test-lib.dll holds the path in UTF-8"
read -r -a words <<<"_?=$foreign"
"$wine" "$unix/Uninstall.exe" /S "${words[@]}" >"$work/uninstall.out" 2>&1 </dev/null ||
    fail "the uninstaller in $foreign exited with status $?"
rm -rf "$unix"

step "setup-japanese.exe: a program whose manifest names ja-JP reads its path in code page 932"
# Windows 11 (the Wine prefix is set to it) takes the locale's code page,
# not the system's ANSI one (1252): the read-back must take it too. "表"
# is 0x95 0x5C in it, its second byte a '\'.
check japanese "$fits" patched
check japanese 'C:\Program Files\表ポ' patched
# Code page 932 holds Cyrillic letters, but no 'é' (which 1252 has).
check japanese "$foreign" patched
check japanese 'C:\Program Files\Café' 'C:\Program Files\Café\share\defs: character outside code page 932, which the target'"'"'s manifest makes the code page it reads its path in'

step "every slot read back: 80 slots, and a path of letters outside the ANSI code page"
check fit 'C:\Fit' patched
# 90 letters that code page 1252 lacks, which --list --utf-8 shows.
check wide "C:\\$(printf '表%.0s' {1..90})" patched

step "setup-wrong.exe and setup-last.exe: a slotpatch.exe whose patch leaves another path"
# Into the directory outside code page 1252 the other path differs from the
# right one only in a letter that code page lacks, which text in it would
# show as '?' both times. setup-last.exe's stand-in leaves the last of 80
# slots as it was built.
wrong_slot='=the slot at offset @OFFSET@ of @INSTALLED@ does not hold the path it was patched with; it is left as it was'
export SLOT_TEST_REAL_SLOTPATCH SLOT_TEST_STAND_IN=other
SLOT_TEST_REAL_SLOTPATCH=$("$winepath" -w "$work/slotpatch-win/bin/slotpatch.exe" 2>/dev/null </dev/null)
check wrong "$fits" "$wrong_slot"
check wrong "$foreign" "$wrong_slot"
SLOT_TEST_STAND_IN=last
check last 'C:\Last' "$wrong_slot"
unset SLOT_TEST_REAL_SLOTPATCH SLOT_TEST_STAND_IN

step "setup-paths.exe: a relative DEFS_PATH under the directory chosen, an absolute one as given"
# What slotpatch --list shows of the installed program's slot: its path,
# '\' as "\\".
listed() { # UNIX_FILE
    "$wine" "$work/slotpatch-win/bin/slotpatch.exe" "--list=$("$winepath" -w "$1" 2>/dev/null)" \
        2>"$work/wine-errors" </dev/null | tr -d '\r' | cut -d ' ' -f 3- ||
        fail "slotpatch --list on $1 failed: $(cat "$work/wine-errors")"
}
dir='C:\Program Files\Paths'
unix=$(unix_name "$dir")
read -r -a words <<<"/D=$dir"
install "$work/setup-paths.exe" "$unix" "${words[@]}"
((status == 0)) || fail "setup-paths.exe exited with status $status: $(iconv -f UTF-16 -t UTF-8 "$log")"
declare -A wanted_paths=([slash]="$dir\share\slash\defs" [rooted]='\share\rooted\defs'
    [unc]='\\server\share\unc\defs' [drive]='D:\share\drive\defs')
for program in slash rooted unc drive; do
    shown=$(listed "$unix/bin/slot-test-$program.exe")
    [[ $shown == "${wanted_paths[$program]//\\/\\\\}" ]] ||
        fail "slot-test-$program.exe holds '$shown', wanted ${wanted_paths[$program]}"
    echo "   slot-test-$program.exe: $shown"
done
read -r -a words <<<"_?=$dir"
"$wine" "$unix/Uninstall.exe" /S "${words[@]}" >"$work/uninstall.out" 2>&1 </dev/null ||
    fail "the uninstaller in $dir exited with status $?"
rm -rf "$unix"

step "setup-none.exe: a program without a slot"
unix=$(unix_name 'C:\None')
install "$work/setup-none.exe" "$unix" '/D=C:\None'
text=$(iconv -f UTF-16 -t UTF-8 "$log" | tr -d '\r')
wanted='slotpatch found no patch slot in C:\None\bin\slot-test-none.exe, which would read the path it was built with; it is left as it was'
((status == 2)) && [[ $text == "$wanted" ]] ||
    fail "setup-none.exe exited with status $status, the log says '$text', wanted '$wanted'"
echo "   setup-none.exe into C:\None: status 2; the log: $text"
"$wine" "$unix/Uninstall.exe" /S '_?=C:\None' >"$work/uninstall.out" 2>&1 </dev/null ||
    fail "the uninstaller in C:\None exited with status $?"
rm -rf "$unix"

step "setup-abc.exe with slot-test-b.exe held open by another program"
hunt='C:\Hunt'
check_held "$hunt" "$hunt\\bin\\slot-test-a.exe.slotpatch\\slot-test-a.exe.installed" 1000 patched
held_line="cannot set aside ${hunt//\\/\\\\}\\\\bin\\\\slot-test-b\\.exe to put its patch in its place \\(Windows error [0-9]+; another program may hold it open\\): no file is patched, every file is as installed"
check_held "$hunt" - 0 "$held_line"

echo "installer checks passed"
