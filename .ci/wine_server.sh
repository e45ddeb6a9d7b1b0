# Sourced by the .ci scripts that run Windows programs under Wine.
#
# start_wine_server [CLEANUP]: one persistent Wine server for the rest of
# the script, stopped at its exit after CLEANUP (a command) has run. Every
# Wine program would otherwise start and stop a server of its own; the
# first start also creates the Wine prefix (~/.wine, or $WINEPREFIX), which
# takes a while. The tests, run in parallel, share the server and the prefix:
# each works in a directory of its own.
# A server already running for this prefix is used as it is, and left
# running.
start_wine_server() {
    local cleanup=${1:-true}
    local wineserver
    wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
    # A server needs its prefix's directory; Wine fills an empty one.
    mkdir -p "${WINEPREFIX:-$HOME/.wine}"
    if "$wineserver" -p; then
        # shellcheck disable=SC2064 # both are fixed now, on purpose
        # -w: the server takes a moment to go once told; the next script's
        # server must not meet it on its way out.
        trap "$cleanup; '$wineserver' -k 2>/dev/null; '$wineserver' -w 2>/dev/null || true" EXIT
    else
        # shellcheck disable=SC2064
        trap "$cleanup" EXIT
        echo "a wineserver is already running for this Wine prefix; using it"
    fi
    # The first Wine program starts Wine's own services, which live as long
    # as the server. Started from a test, they would inherit its output pipe
    # and ctest (or a check's capture) would wait for them to close it;
    # started here, they get nothing.
    wine_once_more wine_quietly cmd.exe /c exit
    # Windows 11 (build 22000), whose rules for a manifest's activeCodePage
    # the tests pin, as the test programs do too (tests/support/
    # cli_support.cpp): Wine 8 knows no "win11" and then takes the version
    # the registry gives.
    local current='HKLM\Software\Microsoft\Windows NT\CurrentVersion'
    wine_once_more wine reg add 'HKCU\Software\Wine' /v Version /d win11 /f >/dev/null
    wine_once_more wine reg add "$current" /v CurrentVersion /d 10.0 /f >/dev/null
    wine_once_more wine reg add "$current" /v CurrentBuildNumber /d 22000 /f >/dev/null
}

# wine_quietly PROGRAM ARGS...: the program under Wine with no input and
# its output gone.
wine_quietly() {
    wine "$@" </dev/null >/dev/null 2>&1
}

# wine_once_more COMMAND...: COMMAND, and once more where it failed: Wine
# itself now and then ends a program at its start (its "wine client error"),
# as tests/support/run_under_wine.sh says. A second failure is told in one
# line (stderr), not left to set -e's silent exit.
wine_once_more() {
    "$@" && return 0
    echo "$*: failed (status $?); once more" >&2
    sleep 1
    "$@" && return 0
    local status=$?
    echo "$*: failed again (status $status)" >&2
    return "$status"
}
