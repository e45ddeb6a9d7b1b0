#!/usr/bin/env bash
# Windows installers made by cpack (NSIS64) for a project that patches its
# programs at install time, installed and uninstalled silently under Wine:
# tests/installer/check.sh, against the Windows build of .ci/windows.sh
# (built here when missing); then signed programs with a slot in their
# signature, tests/signed/check.sh. Installs the Debian packages it needs when
# they are missing. Called from .ci/run; runs on its own too.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++-mingw-w64-x86-64-posix wine wine64 nsis osslsigncode openssl)
bash tests/install-packages "${packages[@]}"

# As in .ci/windows.sh: code page 1252, and no menu entries made by what
# the installers install.
export WINEDEBUG=-all LC_ALL=C.UTF-8 WINEDLLOVERRIDES=winemenubuilder.exe=d

cmake --preset windows >/dev/null
cmake --build --preset windows --target slotpatch

work=$(mktemp -d "${TMPDIR:-/tmp}/slotpatch-installer-XXXXXX")
cleanup() {
    rm -rf "$work"
}
source .ci/wine_server.sh
start_wine_server cleanup

start=$SECONDS
bash tests/installer/check.sh build/windows "$work/check"
echo "installer checks: $((SECONDS - start)) s"

start=$SECONDS
bash tests/signed/check.sh build/windows "$work/signed"
echo "signed slot checks: $((SECONDS - start)) s"
