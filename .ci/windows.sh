#!/usr/bin/env bash
# The Windows build: cross-compiled with MinGW-w64, every test run under
# Wine, then the .zip package. Installs the Debian packages it needs when
# they are missing. Called from .ci/run; runs on its own too.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++-mingw-w64-x86-64-posix wine wine64 googletest locales)
bash tests/install-packages "${packages[@]}"

export WINEDEBUG=-all
# Wine takes the ANSI code page from the Unix locale, and Unix file names in
# its character set: C.UTF-8, on every system, gives code page 1252 and
# UTF-8 names (as the test preset sets it too).
export LC_ALL=C.UTF-8
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

# One persistent server for the whole run: every test process would
# otherwise start and stop its own. The first start also creates the Wine
# prefix (~/.wine), which takes a while.
# A server that is already running for this prefix is used as it is, and
# left running.
if "$wineserver" -p; then
    trap '"$wineserver" -k 2>/dev/null || true' EXIT
else
    echo "a wineserver is already running for this Wine prefix; using it"
fi
# The first Wine program starts Wine's own services, which live as long as
# the server. Started from a test, they would inherit its output pipe and
# ctest would wait for them to close it; started here, they get nothing.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1

cmake --workflow --preset test-windows

# The error line on a console, which the tests cannot have (under Wine a
# console needs a terminal): script(1) gives the tool one, on which Wine's
# console shows what WriteConsoleW wrote, in UTF-8.
name='нет 日本.exe'
console=$(script -qec "wine build/windows/slotpatch.exe '$name' 'C:\\x'" /dev/null || true)
if [[ "$console" != *"$name: No such file or directory"* ]]; then
    echo "slotpatch.exe on a console: got '$console'" >&2
    exit 1
fi
cpack --preset windows
