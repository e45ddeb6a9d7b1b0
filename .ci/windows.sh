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
source .ci/wine_server.sh
start_wine_server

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
