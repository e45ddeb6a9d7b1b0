#!/usr/bin/env bash
# Uses a build of slotpatch as an installed package, the way another project
# would: installs it, moves the installed tree elsewhere (it must still work
# there), and builds and installs the project in this directory against it.
#
#   tests/consumer/check.sh BUILD_DIR WORK_DIR [--windows]
#
# BUILD_DIR is a built slotpatch tree; WORK_DIR is emptied and filled with
# the prefixes and builds. Checks:
#   - the package's files, none naming the build, source or staging paths;
#   - pkg-config --cflags slotpatch, a program built with those flags;
#   - find_package(slotpatch): the consumer built with -O2 -flto and
#     installed into a prefix whose name has a '.', with
#     slotpatch_patch_on_install: the installed programs print the new
#     path, and each backup lies beside its program (bin/consumer.bak);
#   - the same install under DESTDIR; with SLOTPATCH_EXECUTABLE given; and
#     with slotpatch failing (a directory in the way of the backup), which
#     must fail the install with slotpatch's message;
#   - with --windows: the consumer cross-built with MinGW-w64, installed
#     (patched by the host's slotpatch) and the installed .exe run under
#     Wine. The caller provides the Wine server (see .ci/consumer.sh).
set -euo pipefail

if (($# < 2)); then
    echo "usage: $0 BUILD_DIR WORK_DIR [--windows]" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build_dir=$(cd "$1" && pwd)
rm -rf "$2"
mkdir -p "$2"
work=$(cd "$2" && pwd)
windows=false
if [[ ${3:-} == --windows ]]; then
    windows=true
fi

DEFS=/etc/consumer/defs
DEFAULT=/usr/share/consumer/defs.default

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() {
    echo "-- $*"
}

# What the consumer prints for the path its slot holds: the path and its
# length, on two lines ending in $2 (CR LF on Windows).
printed() {
    printf '%s%s%s%s' "$1" "${2:-$'\n'}" "${#1}" "${2:-$'\n'}"
}

# expect_prints PATH COMMAND...: COMMAND prints exactly what the consumer
# prints for PATH.
expect_prints() {
    local path=$1
    shift
    "$@" >"$work/output" </dev/null || fail "$* exited with status $?"
    [[ $(cat "$work/output"; echo .) == "$(printed "$path"; echo .)" ]] ||
        fail "$* printed '$(cat "$work/output")', expected the path $path and its length"
}

# expect_files DIR NAME...: DIR holds exactly these names.
expect_files() {
    local dir=$1
    shift
    local actual expected
    actual=$(find "$dir" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)
    expected=$(printf '%s\n' "$@" | sort)
    [[ $actual == "$expected" ]] || fail "$dir holds: ${actual//$'\n'/ }; expected: $*"
}

# expect_in_log LOG TEXT: the log holds TEXT, whatever the spaces and line
# breaks (CMake wraps the lines of its error messages).
expect_in_log() {
    tr -s ' \n' '  ' <"$1" | grep -qF -- "$(tr -s ' \n' '  ' <<<"$2" | sed 's/ $//')" ||
        fail "$1 does not say: $2"$'\n'"$(cat "$1")"
}

step "install slotpatch from $build_dir, then move the installed tree"
cmake --install "$build_dir" --prefix "$work/staged/slotpatch-1.1" >"$work/slotpatch-install.log"
mv "$work/staged/slotpatch-1.1" "$work/slotpatch"
prefix=$work/slotpatch
for file in bin/slotpatch include/slotpatch/slot.h lib/cmake/slotpatch/slotpatchConfig.cmake \
    lib/cmake/slotpatch/slotpatchConfigVersion.cmake share/pkgconfig/slotpatch.pc; do
    [[ -f $prefix/$file ]] || fail "$file was not installed"
done
# The package's text files name no place of the build.
if grep -rlF -e "$build_dir" -e "$source_dir" -e "$work/staged" \
    "$prefix/include" "$prefix/lib/cmake" "$prefix/share/pkgconfig"; then
    fail "installed files above name the build, source or staging directory"
fi
version=$("$prefix/bin/slotpatch" --version)
version=${version#slotpatch }
echo "   slotpatch $version in $prefix"

if command -v pkg-config >/dev/null; then
    step "pkg-config"
    export PKG_CONFIG_PATH=$prefix/share/pkgconfig
    [[ $(pkg-config --modversion slotpatch) == "$version" ]] || fail "pkg-config --modversion"
    cflags=$(pkg-config --cflags slotpatch)
    [[ $cflags == -I* ]] || fail "pkg-config --cflags slotpatch gives '$cflags'"
    tool=$(pkg-config --variable=slotpatch slotpatch)
    [[ $("$tool" --version) == "slotpatch $version" ]] || fail "pkg-config names the tool $tool"
    # shellcheck disable=SC2086 # the flags are words
    c++ $cflags -O2 -o "$work/pc-consumer" "$here/consumer.cpp"
    expect_prints "$DEFAULT" "$work/pc-consumer"
    echo "   $cflags"
    unset PKG_CONFIG_PATH
else
    echo "SKIP: pkg-config: not installed (Debian: pkgconf)"
fi

step "find_package(slotpatch): build the consumer, install it into app-1.2"
cmake -S "$here" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" ||
    fail "configure failed: $(cat "$work/configure.log")"
cmake --build "$work/build" >"$work/build.log" || fail "build failed: $(cat "$work/build.log")"
app=$work/app-1.2
cmake --install "$work/build" --prefix "$app" | tee "$work/install.log"
expect_in_log "$work/install.log" "Patched: $app/bin/consumer, slots: 1, defs: $DEFS"
expect_prints "$DEFS" "$app/bin/consumer"
expect_prints "$DEFAULT" "$app/bin/consumer.bak"
expect_files "$app/bin" consumer consumer.bak
# What a full path as the target would have given: the last '.' is in app-1.2.
[[ ! -e $work/app-1.bak ]] || fail "a backup was made as $work/app-1.bak"
expect_prints "$DEFS.helper" "$app/libexec/consumer/consumer_helper"
expect_files "$app/libexec/consumer" consumer_helper consumer_helper.bak

step "install again over the patched files"
cmake --install "$work/build" --prefix "$app" >"$work/install-again.log"
expect_in_log "$work/install-again.log" "Patched: $app/bin/consumer, slots: 1, defs: $DEFS"
expect_prints "$DEFS" "$app/bin/consumer"
expect_files "$app/bin" consumer consumer.bak

step "install under DESTDIR"
staged_prefix=/opt/slotpatch-consumer-check-$$-2.0
[[ ! -e $staged_prefix ]] || fail "$staged_prefix exists already"
DESTDIR=$work/destdir cmake --install "$work/build" --prefix "$staged_prefix" >"$work/destdir.log"
expect_in_log "$work/destdir.log" "Patched: $work/destdir$staged_prefix/bin/consumer, slots: 1"
expect_prints "$DEFS" "$work/destdir$staged_prefix/bin/consumer"
expect_files "$work/destdir$staged_prefix/bin" consumer consumer.bak
[[ ! -e $staged_prefix ]] || fail "the DESTDIR install wrote to $staged_prefix"

step "slotpatch that fails fails the install, with its message"
mkdir -p "$work/broken/bin/consumer.bak"
if cmake --install "$work/build" --prefix "$work/broken" >"$work/broken.log" 2>&1; then
    fail "the install succeeded with a directory in the way of the backup"
fi
expect_in_log "$work/broken.log" "slotpatch failed on $work/broken/bin/consumer (exit status 1)"
expect_in_log "$work/broken.log" "consumer.bak: Is a directory"
expect_prints "$DEFAULT" "$work/broken/bin/consumer"
sed -n '/slotpatch failed/,/Is a directory/s/^ */   /p' "$work/broken.log"

step "SLOTPATCH_EXECUTABLE names the tool that patches"
mkdir -p "$work/given-tool"
cat >"$work/given-tool/logged-slotpatch" <<EOF
#!/bin/sh
echo "\$(pwd): \$*" >>"$work/given-tool/calls"
exec "$prefix/bin/slotpatch" "\$@"
EOF
chmod +x "$work/given-tool/logged-slotpatch"
cmake -S "$here" -B "$work/build-given" -DCMAKE_PREFIX_PATH="$prefix" \
    -DSLOTPATCH_EXECUTABLE="$work/given-tool/logged-slotpatch" >"$work/configure-given.log"
cmake --build "$work/build-given" >"$work/build-given.log"
cmake --install "$work/build-given" --prefix "$work/given" >"$work/install-given.log"
expect_prints "$DEFS" "$work/given/bin/consumer"
expect_in_log "$work/given-tool/calls" "$work/given/bin: consumer $DEFS"

if $windows; then
    step "cross-built for Windows with MinGW-w64, patched by the host's slotpatch"
    cmake -S "$here" -B "$work/build-windows" \
        -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" \
        -Dslotpatch_DIR="$prefix/lib/cmake/slotpatch" >"$work/configure-windows.log" ||
        fail "configure failed: $(cat "$work/configure-windows.log")"
    grep -qxF "SLOTPATCH_EXECUTABLE:FILEPATH=$prefix/bin/slotpatch" \
        "$work/build-windows/CMakeCache.txt" || fail "the cross build did not pick the host's tool"
    cmake --build "$work/build-windows" >"$work/build-windows.log" ||
        fail "build failed: $(cat "$work/build-windows.log")"
    win=$work/win-1.2
    cmake --install "$work/build-windows" --prefix "$win" | tee "$work/install-windows.log"
    expect_in_log "$work/install-windows.log" "Patched: $win/bin/consumer.exe, slots: 1, defs: $DEFS"
    expect_files "$win/bin" consumer.exe consumer.bak
    wine=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
    # Output into a file: a pipe would stay open as long as Wine's services.
    run_wine() {
        "$wine" "$1" >"$work/output" 2>"$work/wine-errors" </dev/null ||
            fail "wine $1 exited with status $?: $(cat "$work/wine-errors")"
        [[ $(cat "$work/output"; echo .) == "$(printed "$2" $'\r\n'; echo .)" ]] ||
            fail "wine $1 printed '$(cat "$work/output")', expected the path $2 and its length"
    }
    run_wine "$win/bin/consumer.exe" "$DEFS"
    echo "   wine $win/bin/consumer.exe: $(tr -d '\r' <"$work/output" | tr '\n' ' ')"
    cp "$win/bin/consumer.bak" "$work/backup.exe"
    run_wine "$work/backup.exe" "$DEFAULT"
fi

echo "consumer checks passed"
