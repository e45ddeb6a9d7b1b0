#!/usr/bin/env bash
# slotpatch as a package for another project: builds the tool (tool preset),
# then tests/consumer/check.sh installs it into a temporary prefix and
# builds, installs and runs the project in tests/consumer against it,
# natively and cross-built for Windows (run under Wine). Installs the Debian
# packages it needs when they are missing. Called from .ci/run; runs on its
# own too.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ make pkgconf g++-mingw-w64-x86-64-posix wine wine64)
bash tests/install-packages "${packages[@]}"

cmake --preset tool
cmake --build --preset tool

work=$(mktemp -d "${TMPDIR:-/tmp}/slotpatch-consumer-XXXXXX")
cleanup() {
    rm -rf "$work"
}

# A Wine server for the run, as in .ci/windows.sh: started here, so that
# Wine's services do not hold the check's output open; one that is already
# running for this Wine prefix is used as it is, and left running.
export WINEDEBUG=-all
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
if "$wineserver" -p; then
    trap 'cleanup; "$wineserver" -k 2>/dev/null || true' EXIT
else
    trap cleanup EXIT
    echo "a wineserver is already running for this Wine prefix; using it"
fi
wine cmd.exe /c exit </dev/null >/dev/null 2>&1

bash tests/consumer/check.sh build/tool "$work/check" --windows
