#!/bin/sh
# run_under_wine.sh WINE PROGRAM [ARGUMENT...]: runs a Windows test program
# under Wine as the tests' emulator, with its status, output and errors.
#
# Wine on a loaded machine now and then ends a program it starts with a
# failure: silently, before the program has written a byte, or with a line
# of its own ("wine client error:0: recvmsg: Connection reset by peer"). A
# test program always writes before its first test (even its list of
# tests), so a failed run that wrote nothing never reached a test; and a
# failed run with Wine's line anywhere in what it wrote (a program the test
# ran may have been the one) is no verdict on the code. Either goes once
# more, and says so, with Wine's line, on its errors. Any other run, passed
# or failed, stands as it ended.
out=$(mktemp) && err=$(mktemp) || exit 125
trap 'rm -f "$out" "$err"' EXIT
status=0
"$@" >"$out" 2>"$err" || status=$?
wine_failed() {
    [ "$status" -ne 0 ] || return 1
    [ -s "$out" ] || [ -s "$err" ] || return 0
    grep -q 'wine client error:' "$out" "$err"
}
if wine_failed; then
    # Only Wine's lines of the first go: its output is no part of the run's.
    echo "run_under_wine.sh: Wine ended $2 with status $status; running it again" >&2
    grep -h 'wine client error:' "$out" "$err" >&2
    status=0
    "$@" || status=$?
    exit "$status"
fi
cat "$out"
cat "$err" >&2
exit "$status"
