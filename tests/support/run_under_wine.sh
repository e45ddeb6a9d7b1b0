#!/bin/sh
# run_under_wine.sh WINE PROGRAM [ARGUMENT...]: runs a Windows test program
# under Wine as the tests' emulator, with its status, output and errors.
#
# Wine on a loaded machine now and then ends a program with a failure
# before the program has written a byte: silently, or with a line of its
# own ("wine client error:0: recvmsg: Connection reset by peer"). A test
# program always writes before its first test (even its list of tests), so
# such a run never reached a test: it goes once more, and says so on its
# errors. Any other run, passed or failed, stands as it ended.
out=$(mktemp) && err=$(mktemp) || exit 125
trap 'rm -f "$out" "$err"' EXIT
status=0
"$@" >"$out" 2>"$err" || status=$?
if [ "$status" -ne 0 ] && [ ! -s "$out" ] && ! grep -qv '^wine client error:' "$err"; then
    echo "run_under_wine.sh: $2 ended with status $status before the program wrote anything; running it again" >&2
    cat "$err" >&2
    status=0
    "$@" || status=$?
    exit "$status"
fi
cat "$out"
cat "$err" >&2
exit "$status"
