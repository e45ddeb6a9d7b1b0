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

export WINEDEBUG=-all
source .ci/wine_server.sh
start_wine_server cleanup

bash tests/consumer/check.sh build/tool "$work/check" --windows
