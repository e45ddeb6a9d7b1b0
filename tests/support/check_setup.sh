# What the install checks (tests/consumer/check.sh, tests/installer/check.sh,
# tests/signed/check.sh) share, sourced by each once it has checked its
# arguments: the source, build and work directories from the caller's
# BUILD_DIR ($1) and WORK_DIR ($2, emptied first), and the lines a check
# prints.
# shellcheck shell=bash
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=$(cd "$1" && pwd)
rm -rf "$2"
mkdir -p "$2"
work=$(cd "$2" && pwd)

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() {
    echo "-- $*"
}
