#!/usr/bin/env bash
# The packages are the same bytes from every build of one commit: two fresh
# clones of HEAD, in two directories of different names, built one after
# the other (the first with old file times, the second under umask 077),
# each making the Linux packages and the Windows .zip as
# `cpack --preset default` and `cpack --preset windows` do, with
# SOURCE_DATE_EPOCH left for the build to find (the last commit's time).
# Every package and SHA256SUMS of the one is compared with the other's by
# cmp; a difference fails, with diffoscope's first lines where it is
# installed. Installs the Debian packages it needs when they are missing.
# Called from .ci/run; runs on its own too.
set -euo pipefail
cd "$(dirname "$0")/.."

# Not diffoscope: apt would bring the 63 packages of tools it recommends
# (ffmpeg, ghostscript, ...) and what they need.
packages=(git cmake g++ make dpkg-dev rpm g++-mingw-w64-x86-64-posix)
bash tests/install-packages "${packages[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/slotpatch-reproducible-XXXXXX")
trap 'rm -rf "$work"' EXIT
# The caller's own setting would win over the commit's time in both.
unset SOURCE_DATE_EPOCH

# The configure presets of the package presets, without the tests and the
# benchmarks: the same flags as the packages CI makes, and only what they
# hold is built. Linux and Windows side by side. The clone and the build
# under the umask given; cpack under 022 (as dpkg-buildpackage and rpmbuild
# run), since CMake's .deb writer gives the members of its ar archive the
# modes the umask gives the files it makes for them.
commit=$(git rev-parse HEAD)
build() { # clone-directory umask [time of the source's files]
    (umask "$2" && git clone --quiet --no-hardlinks --no-checkout . "$1" &&
        git -C "$1" checkout --quiet --detach "$commit")
    [[ -z "${3:-}" ]] || find "$1" -exec touch -h -d "$3" {} +
    (
        cd "$1"
        (umask "$2" &&
            cmake --preset default -DSLOTPATCH_BUILD_TESTS=OFF -DSLOTPATCH_BUILD_BENCH=OFF &&
            cmake --build --preset default)
        umask 022
        cpack --preset default
    ) >"$1.linux.log" 2>&1 &
    local linux=$!
    (
        cd "$1"
        (umask "$2" &&
            cmake --preset windows -DSLOTPATCH_BUILD_TESTS=OFF -DSLOTPATCH_BUILD_BENCH=OFF &&
            cmake --build --preset windows --target slotpatch)
        umask 022
        cpack --preset windows
    ) >"$1.windows.log" 2>&1 &
    local windows=$!
    local status=0
    wait "$linux" || { status=1; cat "$1.linux.log" >&2; }
    wait "$windows" || { status=1; cat "$1.windows.log" >&2; }
    return "$status"
}

first="$work/a/slotpatch"
second="$work/bb/another-name/slotpatch"
mkdir -p "$(dirname "$first")" "$(dirname "$second")"
start=$SECONDS
# The first as a source unpacked with times of its own, older than the
# commit; the second with the times of its checkout.
build "$first" 022 2000-01-01T00:00:00Z
# Seconds apart, so that a time stamp of the build's own would differ.
sleep 1
build "$second" 077
echo "two clones of $commit built and packed: $((SECONDS - start)) s"

version=$(sed -n 's/^project(slotpatch VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
rpm_arch=$(rpm --eval '%{_arch}')
files=(
    "build/default/slotpatch-$version-linux-$(uname -m).tar.gz"
    "build/default/slotpatch_${version}_$arch.deb"
    "build/default/slotpatch-$version-1.$rpm_arch.rpm"
    build/default/SHA256SUMS
    "build/windows/slotpatch-$version-windows-x86_64.zip"
    build/windows/SHA256SUMS
)
# Each directory's SHA256SUMS holds what is there.
for directory in build/default build/windows; do
    (cd "$first/$directory" && sha256sum --check --quiet --strict SHA256SUMS)
done
different=0
for file in "${files[@]}"; do
    if cmp "$first/$file" "$second/$file"; then
        echo "same bytes: $file"
    else
        different=1
        if command -v diffoscope >/dev/null; then
            diffoscope --text - "$first/$file" "$second/$file" 2>&1 | head -n 40 >&2 || true
        fi
    fi
done
if ((different)); then
    echo "two builds of one commit made different packages" >&2
    exit 1
fi
