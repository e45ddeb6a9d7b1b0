#!/usr/bin/env bash
# Uses a build of slotpatch as an installed package, the way another project
# would: installs it, moves the installed tree elsewhere (it must still work
# there), and builds, installs and packs the project in this directory
# against it.
#
#   tests/consumer/check.sh BUILD_DIR WORK_DIR [--windows]
#
# BUILD_DIR is a built slotpatch tree; WORK_DIR is emptied and filled with
# the prefixes and builds. Checks:
#   - the package's files, none naming the build, source or staging paths;
#   - pkg-config: the moved tree, and slotpatch's own packages made by cpack:
#     the .tar.gz unpacked in two places gives its own directory with
#     --define-prefix, without a /../, and the .deb's .pc the plain /usr,
#     which pkg-config leaves out of --cflags;
#   - find_package(slotpatch): the consumer (a program built with -O2
#     -flto, and a module under the program's name, whose backup name is
#     the program's) installed into a prefix whose name has a '.', with
#     slotpatch_patch_on_install: the installed files print the new paths,
#     the build tree keeps the originals, and the install tree holds no
#     backup and nothing install_manifest.txt does not list;
#   - installing again, with CMake copying the files again and with CMake
#     finding them up to date: the same bytes, no extra file;
#   - a file of the project's own under the backup name, and a directory of
#     something else's there, are left alone;
#   - the same install under DESTDIR;
#   - the consumer's .tar.gz made by cpack holds no backup;
#   - a table of installs, with DEFS_PATH relative and absolute (under the
#     configured prefix): `cmake --install` with the configured prefix,
#     with --prefix, with DESTDIR; cpack -G DEB and -G TGZ with
#     CPACK_PACKAGING_INSTALL_PREFIX=/usr, and -G TGZ without: slotpatch
#     --list on the installed or unpacked files shows a relative path under
#     the prefix the install used, an absolute one as given, and only an
#     absolute one installed under another prefix warns; a project that
#     drops slotpatch's script from CPACK_INSTALL_SCRIPTS fails an archive
#     with a relative DEFS_PATH, saying why;
#   - the patched copy read back with --list: a tool too old to list is not
#     asked to, and a file without a slot or with another path in a slot
#     fails the install and is left unpatched;
#   - with SLOTPATCH_EXECUTABLE given; with slotpatch failing, and with a
#     path too long for the slot, each of which must fail the install with
#     slotpatch's line and leave the installed file unpatched;
#   - with --windows: the consumer cross-built with MinGW-w64, installed
#     (patched by the host's slotpatch) and the installed .exe and .dll run
#     under Wine; installed again; its .zip made by cpack, with no backup;
#     the project's own consumer.bak kept; a path too long for the slot;
#     a relative DEFS_PATH, under the prefix given to the install.
#     The caller provides the Wine server (see .ci/consumer.sh).
set -euo pipefail

if (($# < 2)); then
    echo "usage: $0 BUILD_DIR WORK_DIR [--windows]" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/check_setup.sh"
windows=false
if [[ ${3:-} == --windows ]]; then
    windows=true
fi

DEFS=/etc/consumer/defs
DEFAULT=/usr/share/consumer/defs.default
PLUGIN_DEFAULT=/usr/share/consumer/plugin.default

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

# expect_files DIR NAME...: DIR holds exactly these names, hidden ones
# included.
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

# snapshot DIR: every entry under DIR with its type and mode, and each
# file's size and bytes (by their SHA-256); times left out.
snapshot() {
    (cd "$1" && find . -printf '%y %m %s %p\n' | sort -k4 | while read -r type mode size path; do
        if [[ $type == f ]]; then
            echo "$type $mode $size $(sha256sum <"$path" | cut -d' ' -f1) $path"
        else
            echo "$type $mode $path"
        fi
    done)
}

# expect_manifest BUILD PREFIX: the install_manifest.txt of the last install
# from BUILD names every file under PREFIX, and nothing else.
expect_manifest() {
    local listed present
    listed=$( (cat "$1/install_manifest.txt"; echo) | sed '/^$/d' | sort)
    present=$(find "$2" ! -type d | sort)
    [[ $listed == "$present" ]] ||
        fail "$1/install_manifest.txt and $2 differ:"$'\n'"$(diff <(echo "$listed") <(echo "$present"))"
}

# pc ARG...: pkg-config without the blank it leaves at the end of a line.
pc() {
    pkg-config "$@" | sed 's/[[:space:]]*$//'
}

# A time that CMake tells apart from the file's own (it takes times within
# a second of each other for the same): an hour before or after it, or the
# file's own time.
set_time() { # relation FILE REFERENCE
    local reference
    reference=$(stat -c %Y "$3")
    case $1 in
    past) touch -d "@$((reference - 3600))" "$2" ;;
    future) touch -d "@$((reference + 3600))" "$2" ;;
    same) touch -r "$3" "$2" ;;
    esac
}

# expect_reinstall BUILD PREFIX BUILT:INSTALLED...: installs BUILD into
# PREFIX again, once with each built file's time before, after and the same
# as its installed copy's. CMake copies the files again in the first two
# cases and finds them up to date in the last, where the installed file is
# patched already and is patched again; each time the tree must hold the
# same bytes, and no other file, as before.
expect_reinstall() {
    local build=$1 prefix=$2
    shift 2
    local before case relation verb pair
    before=$(snapshot "$prefix")
    for case in past:Installing future:Installing same:Up-to-date; do
        relation=${case%%:*}
        verb=${case#*:}
        for pair in "$@"; do
            set_time "$relation" "$build/${pair%%:*}" "$prefix/${pair#*:}"
        done
        cmake --install "$build" --prefix "$prefix" >"$work/reinstall.log" ||
            fail "installing again ($relation) failed: $(cat "$work/reinstall.log")"
        for pair in "$@"; do
            expect_in_log "$work/reinstall.log" "-- $verb: $prefix/${pair#*:}"
            expect_in_log "$work/reinstall.log" "-- Patched: $prefix/${pair#*:}, slots: 1"
        done
        [[ $(snapshot "$prefix") == "$before" ]] ||
            fail "installed again ($relation, $verb), $prefix changed:"$'\n'"$(diff <(echo "$before") <(snapshot "$prefix"))"
        expect_manifest "$build" "$prefix"
        echo "   built files' time $relation: $verb, the same $(wc -l <<<"$before") entries and bytes"
    done
}

step "install slotpatch from $build_dir, then move the installed tree"
cmake --install "$build_dir" --prefix "$work/staged/slotpatch-1.1" >"$work/slotpatch-install.log"
mv "$work/staged/slotpatch-1.1" "$work/slotpatch"
prefix=$work/slotpatch
for file in bin/slotpatch include/slotpatch/slot.h lib/cmake/slotpatch/slotpatchConfig.cmake \
    lib/cmake/slotpatch/slotpatchConfigVersion.cmake lib/cmake/slotpatch/slotpatchCheckArguments.cmake \
    lib/cmake/slotpatch/slotpatchPatchOnInstall.cmake lib/cmake/slotpatch/slotpatchPatchInstalledFile.cmake \
    lib/cmake/slotpatch/slotpatchCPackPrefix.cmake lib/cmake/slotpatch/slotpatchNsisInstaller.cmake \
    lib/cmake/slotpatch/slotpatchSignatureSlot.cmake \
    lib/cmake/slotpatch/slotpatch.nsh \
    share/pkgconfig/slotpatch.pc; do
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

# expect_relocated_pc PREFIX: the .pc under PREFIX, wherever PREFIX now
# lies, gives PREFIX's own directories with --define-prefix, and a program
# built with its flags prints the default of its slot.
expect_relocated_pc() {
    local root=$1 cflags plain tool
    export PKG_CONFIG_PATH=$root/share/pkgconfig
    [[ $(pc --modversion slotpatch) == "$version" ]] || fail "pkg-config --modversion in $root"
    cflags=$(pc --define-prefix --cflags slotpatch)
    [[ $cflags == "-I$root/include" ]] ||
        fail "pkg-config --define-prefix --cflags slotpatch gives '$cflags' for $root"
    tool=$(pc --define-prefix --variable=slotpatch slotpatch)
    [[ $tool == "$root/bin/slotpatch" ]] || fail "pkg-config --define-prefix names the tool $tool"
    [[ $("$tool" --version) == "slotpatch $version" ]] || fail "$tool --version"
    # Without --define-prefix the flags go through the .pc's directory.
    plain=$(pc --cflags slotpatch)
    [[ -f ${plain#-I}/slotpatch/slot.h ]] || fail "pkg-config --cflags slotpatch gives '$plain'"
    # shellcheck disable=SC2086 # the flags are words
    c++ $cflags -O2 -o "$work/pc-consumer" "$here/consumer.cpp"
    expect_prints "$DEFAULT" "$work/pc-consumer"
    unset PKG_CONFIG_PATH
    echo "   $cflags (without --define-prefix: $plain)"
}

if command -v pkg-config >/dev/null; then
    step "pkg-config on the moved tree"
    expect_relocated_pc "$prefix"

    step "slotpatch's packages: the .tar.gz unpacked in two places, the .deb's .pc"
    (cd "$build_dir" && cpack -B "$work/packages") >"$work/cpack.log" 2>&1 ||
        fail "cpack failed: $(cat "$work/cpack.log")"
    archives=("$work"/packages/slotpatch-*.tar.gz)
    [[ ${#archives[@]} == 1 && -f ${archives[0]} ]] || fail "cpack made no single .tar.gz: ${archives[*]}"
    for place in "$work/unpacked-1" "$work/elsewhere/unpacked-2"; do
        mkdir -p "$place"
        tar -xzf "${archives[0]}" -C "$place"
        expect_relocated_pc "$place/$(basename "${archives[0]}" .tar.gz)"
    done
    debs=("$work"/packages/slotpatch_*.deb)
    if [[ -f ${debs[0]} ]]; then
        dpkg-deb -x "${debs[0]}" "$work/deb"
        deb_pc=$work/deb/usr/share/pkgconfig/slotpatch.pc
        grep -qx 'prefix=/usr' "$deb_pc" || fail "the .deb's .pc does not say prefix=/usr: $(cat "$deb_pc")"
        if grep -nF -e '..' -e pcfiledir "$deb_pc"; then
            fail "the .deb's .pc has the lines above"
        fi
        export PKG_CONFIG_PATH=$work/deb/usr/share/pkgconfig
        [[ -z $(pc --cflags slotpatch) ]] || fail "the .deb's pkg-config --cflags: '$(pc --cflags slotpatch)'"
        [[ $(pc --variable=includedir slotpatch) == /usr/include ]] || fail "the .deb's includedir"
        [[ $(pc --variable=slotpatch slotpatch) == /usr/bin/slotpatch ]] || fail "the .deb's tool"
        unset PKG_CONFIG_PATH
        for file in usr/bin/slotpatch usr/include/slotpatch/slot.h; do
            [[ -f $work/deb/$file ]] || fail "the .deb has no $file"
        done
        echo "   $(basename "${debs[0]}"): $(grep '^prefix=' "$deb_pc"), pkg-config --cflags slotpatch prints nothing"
    else
        echo "SKIP: the .deb's .pc: cpack made no .deb (dpkg-shlibdeps missing; Debian: dpkg-dev)"
    fi
else
    echo "SKIP: pkg-config: not installed (Debian: pkgconf)"
fi

step "find_package(slotpatch): build the consumer, install it into app-1.2"
cmake -S "$here" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" ||
    fail "configure failed: $(cat "$work/configure.log")"
cmake --build "$work/build" >"$work/build.log" || fail "build failed: $(cat "$work/build.log")"
app=$work/app-1.2
module=consumer.so
cmake --install "$work/build" --prefix "$app" | tee "$work/install.log"
expect_in_log "$work/install.log" "Patched: $app/bin/consumer, slots: 1, defs: $DEFS"
expect_in_log "$work/install.log" "Patched: $app/bin/$module, slots: 1, defs: $DEFS.plugin"
expect_prints "$DEFS" "$app/bin/consumer"
expect_prints "$DEFS.plugin" "$work/build/load_plugin" "$app/bin/$module"
# No backup, and no directory the patch worked in.
expect_files "$app/bin" consumer "$module"
[[ $(stat -c %a "$app/bin/consumer") == 755 ]] || fail "bin/consumer has mode $(stat -c %a "$app/bin/consumer")"
# What a full path as the target would have given: the last '.' is in app-1.2.
[[ ! -e $work/app-1.bak ]] || fail "a backup was made as $work/app-1.bak"
expect_prints "$DEFS.helper" "$app/libexec/consumer/consumer_helper"
expect_files "$app/libexec/consumer" consumer_helper
expect_manifest "$work/build" "$app"
# The build tree keeps what was built.
expect_prints "$DEFAULT" "$work/build/consumer"
expect_prints "$PLUGIN_DEFAULT" "$work/build/load_plugin" "$work/build/$module"

step "install again over the patched files"
expect_reinstall "$work/build" "$app" consumer:bin/consumer "$module:bin/$module" \
    consumer_helper:libexec/consumer/consumer_helper
expect_prints "$DEFS" "$app/bin/consumer"

step "install under DESTDIR"
staged_prefix=/opt/slotpatch-consumer-check-$$-2.0
[[ ! -e $staged_prefix ]] || fail "$staged_prefix exists already"
DESTDIR=$work/destdir cmake --install "$work/build" --prefix "$staged_prefix" >"$work/destdir.log"
expect_in_log "$work/destdir.log" "Patched: $work/destdir$staged_prefix/bin/consumer, slots: 1"
expect_prints "$DEFS" "$work/destdir$staged_prefix/bin/consumer"
expect_files "$work/destdir$staged_prefix/bin" consumer "$module"
[[ ! -e $staged_prefix ]] || fail "the DESTDIR install wrote to $staged_prefix"

step "what stands under the backup name is left alone"
# The project's own bin/consumer.bak, installed before the programs.
cmake -S "$here" -B "$work/build-own-bak" -DCMAKE_PREFIX_PATH="$prefix" -DCONSUMER_SHIP_BAK=ON \
    >"$work/configure-own-bak.log" || fail "configure failed: $(cat "$work/configure-own-bak.log")"
cmake --build "$work/build-own-bak" >"$work/build-own-bak.log" ||
    fail "build failed: $(cat "$work/build-own-bak.log")"
cmake --install "$work/build-own-bak" --prefix "$work/own-bak" >"$work/install-own-bak.log" ||
    fail "install failed: $(cat "$work/install-own-bak.log")"
expect_files "$work/own-bak/bin" consumer consumer.bak "$module"
cmp "$here/own-backup-name.txt" "$work/own-bak/bin/consumer.bak" || fail "the project's own consumer.bak changed"
expect_prints "$DEFS" "$work/own-bak/bin/consumer"
expect_prints "$DEFS.plugin" "$work/build/load_plugin" "$work/own-bak/bin/$module"
expect_manifest "$work/build-own-bak" "$work/own-bak"
echo "   the project's own bin/consumer.bak: kept, byte for byte"
# A directory of something else's there, which the tool would refuse to
# replace.
mkdir -p "$work/dir-bak/bin/consumer.bak"
echo kept >"$work/dir-bak/bin/consumer.bak/inside"
cmake --install "$work/build" --prefix "$work/dir-bak" >"$work/install-dir-bak.log" ||
    fail "install failed with a directory as bin/consumer.bak: $(cat "$work/install-dir-bak.log")"
expect_files "$work/dir-bak/bin" consumer consumer.bak "$module"
expect_files "$work/dir-bak/bin/consumer.bak" inside
[[ $(cat "$work/dir-bak/bin/consumer.bak/inside") == kept ]] || fail "consumer.bak/inside changed"
expect_prints "$DEFS" "$work/dir-bak/bin/consumer"
echo "   a directory bin/consumer.bak: kept, with what it holds"

step "the consumer's .tar.gz holds no backup"
(cd "$work/build" && cpack -G TGZ -B "$work/consumer-packages") >"$work/consumer-cpack.log" 2>&1 ||
    fail "cpack failed: $(cat "$work/consumer-cpack.log")"
tarball=("$work"/consumer-packages/consumer-*.tar.gz)
[[ -f ${tarball[0]} ]] || fail "cpack made no .tar.gz: $(cat "$work/consumer-cpack.log")"
tar -tzf "${tarball[0]}" >"$work/consumer-tgz.list"
if grep -E '\.bak$|\.slotpatch-install-' "$work/consumer-tgz.list"; then
    fail "$(basename "${tarball[0]}") holds the above"
fi
mkdir -p "$work/consumer-unpacked"
tar -xzf "${tarball[0]}" -C "$work/consumer-unpacked"
unpacked=$work/consumer-unpacked/$(basename "${tarball[0]}" .tar.gz)
expect_files "$unpacked/bin" consumer "$module"
expect_prints "$DEFS" "$unpacked/bin/consumer"
expect_prints "$DEFS.plugin" "$work/build/load_plugin" "$unpacked/bin/$module"
echo "   $(basename "${tarball[0]}"): $(grep -vc '/$' "$work/consumer-tgz.list") files, no .bak"

# expect_slots FILE PATH: slotpatch --list shows PATH in every slot of FILE,
# and FILE has a slot.
expect_slots() {
    local listed line
    listed=$("$prefix/bin/slotpatch" --list="$1") || fail "slotpatch --list=$1 failed"
    [[ -n $listed ]] || fail "slotpatch --list=$1 lists no slot"
    while read -r line; do
        [[ $line =~ ^[0-9]+\ [-0-9]+\ (.*)$ && ${BASH_REMATCH[1]} == "$2" ]] ||
            fail "$1: slotpatch --list shows '$line', expected $2"
    done <<<"$listed"
}

# The installs of one project, with its DEFS_PATH relative and absolute
# (under the configured prefix). table_install CASE BUILD OUT: installs
# BUILD as CASE says, its output in OUT.log, a package unpacked into OUT;
# sets `bin` to where bin/ then is and `uses` to the prefix the install
# uses, under which a relative DEFS_PATH goes: an absolute one warns where
# that is not the configured prefix, CONF.
table_install() {
    local case=$1 build=$2 out=$3
    case $case in
    configured) cmake --install "$build" ;;
    prefix) cmake --install "$build" --prefix "$out" ;;
    destdir) DESTDIR=$out cmake --install "$build" ;;
    deb) (cd "$build" && cpack -G DEB -D CPACK_PACKAGING_INSTALL_PREFIX=/usr -B "$out.packages") ;;
    tgz-usr) (cd "$build" && cpack -G TGZ -D CPACK_PACKAGING_INSTALL_PREFIX=/usr -B "$out.packages") ;;
    tgz) (cd "$build" && cpack -G TGZ -B "$out.packages") ;;
    esac >"$out.log" 2>&1 || fail "$case: the install failed: $(cat "$out.log")"
    case $case in
    configured) bin=$conf/bin uses=$conf ;;
    prefix) bin=$out/bin uses=$out ;;
    destdir) bin=$out$conf/bin uses=$conf ;;
    deb) dpkg-deb -x "$out".packages/consumer-*.deb "$out" && bin=$out/usr/bin uses=/usr ;;
    tgz-usr) bin=$out/usr/bin uses=/usr ;;
    tgz) bin=$out/bin uses=/ ;; # an archive without a packaging prefix installs under "/"
    esac
    if [[ $case == tgz* ]]; then
        mkdir -p "$out"
        tar -xzf "$out".packages/consumer-*.tar.gz -C "$out" --strip-components=1
    fi
}
step "a relative DEFS_PATH follows the prefix of the install; an absolute one under the configured prefix warns elsewhere"
cases=(configured prefix destdir deb tgz-usr tgz)
if ! command -v dpkg-deb >/dev/null; then
    cases=(configured prefix destdir tgz-usr tgz)
    echo "SKIP: the .deb rows: dpkg-deb missing (Debian: dpkg)"
fi
for form in relative absolute; do
    conf=$work/table-$form/configured
    given=share/consumer/defs
    [[ $form == relative ]] || given=$conf/$given
    build=$work/table-$form/build
    mkdir -p "$work/table-$form"
    cmake -S "$here" -B "$build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_INSTALL_PREFIX="$conf" \
        -DCONSUMER_DEFS_PATH="$given" >"$work/table-$form/configure.log" ||
        fail "configure failed: $(cat "$work/table-$form/configure.log")"
    cmake --build "$build" >"$work/table-$form/build.log" ||
        fail "build failed: $(cat "$work/table-$form/build.log")"
    for case in "${cases[@]}"; do
        out=$work/table-$form/$case
        table_install "$case" "$build" "$out"
        defs=$given
        [[ $form == absolute ]] || defs=${uses%/}/$given
        expect_slots "$bin/consumer" "$defs"
        expect_slots "$bin/$module" "$defs.plugin"
        warned=""
        if grep -q "CMake Warning" "$out.log"; then
            warned=", with the warning"
        fi
        if [[ $form == absolute && $uses != "$conf" ]]; then
            expect_in_log "$out.log" "CMake Warning"
            expect_in_log "$out.log" "slotpatch_patch_on_install(consumer): DEFS_PATH $defs lies under the prefix configured, $conf, and this install uses the prefix $uses: the slots get $defs as given. DEFS_PATH share/consumer/defs, relative, follows the prefix of the install."
        elif [[ -n $warned ]]; then
            fail "$form DEFS_PATH, $case: the install warns: $(cat "$out.log")"
        fi
        printf '   %-8s %-10s %s%s\n' "$form" "$case" "$defs" "$warned"
    done
done
# Without slotpatch's script in CPACK_INSTALL_SCRIPTS an archive's install
# cannot tell its prefix: a relative DEFS_PATH fails it, with a message.
build=$work/table-relative/build
cmake -S "$here" -B "$build" -DCONSUMER_SET_CPACK_INSTALL_SCRIPTS=ON >"$work/table-relative/configure.log"
if (cd "$build" && cpack -G TGZ -B "$work/table-relative/no-script.packages") >"$work/no-script.log" 2>&1; then
    fail "cpack -G TGZ succeeded without slotpatch's script in CPACK_INSTALL_SCRIPTS"
fi
expect_in_log "$work/no-script.log" "slotpatch_patch_on_install(consumer): DEFS_PATH share/consumer/defs is relative, and cpack installs into its staging directory"
expect_in_log "$work/no-script.log" "append to CPACK_INSTALL_SCRIPTS rather than set it"
echo "   relative tgz, CPACK_INSTALL_SCRIPTS set to nothing: cpack fails, saying why"

step "SLOTPATCH_EXECUTABLE names the tool that patches"
# It logs each call, and fails with a line like the tool's when told to.
mkdir -p "$work/given-tool"
cat >"$work/given-tool/logged-slotpatch" <<EOF
#!/bin/sh
echo "\$(pwd): \$*" >>"$work/given-tool/calls"
if [ -n "\${CONSUMER_CHECK_FAIL:-}" ]; then
    echo "\$1: Input/output error" >&2
    exit 1
fi
case "\${CONSUMER_CHECK_TOOL:-}:\$1" in
old:--version) echo "slotpatch 1.2.0"; exit 0 ;;
old:--list=*) echo "old:--list was called" >>"$work/given-tool/calls"; exit 1 ;;
no-slot:--*) ;;
no-slot:*) "$prefix/bin/slotpatch" "\$@" >/dev/null; exit ;;
other-path:--list=*) "$prefix/bin/slotpatch" "\$@" | sed 's| /etc/| /opt/|'; exit ;;
esac
exec "$prefix/bin/slotpatch" "\$@"
EOF
chmod +x "$work/given-tool/logged-slotpatch"
cmake -S "$here" -B "$work/build-given" -DCMAKE_PREFIX_PATH="$prefix" \
    -DSLOTPATCH_EXECUTABLE="$work/given-tool/logged-slotpatch" >"$work/configure-given.log"
cmake --build "$work/build-given" >"$work/build-given.log"
cmake --install "$work/build-given" --prefix "$work/given" >"$work/install-given.log"
expect_prints "$DEFS" "$work/given/bin/consumer"
# Run in a directory of its own beside the installed file, on the bare name.
grep -qE "^$work/given/bin/\.slotpatch-install-[A-Za-z0-9]{16}: consumer $DEFS\$" \
    "$work/given-tool/calls" || fail "the given tool was called as: $(cat "$work/given-tool/calls")"
expect_files "$work/given/bin" consumer "$module"

step "slotpatch that fails fails the install, with its line"
if CONSUMER_CHECK_FAIL=1 cmake --install "$work/build-given" --prefix "$work/broken" \
    >"$work/broken.log" 2>&1; then
    fail "the install succeeded with a failing slotpatch"
fi
expect_in_log "$work/broken.log" "slotpatch failed on $work/broken/bin/consumer (exit status 1), which is left as it was: consumer: Input/output error"
expect_prints "$DEFAULT" "$work/broken/bin/consumer"
expect_files "$work/broken/bin" consumer
sed -n '/slotpatch failed/,/error$/s/^ */   /p' "$work/broken.log"

step "the patched copy is read back with --list before it is installed"
# A tool too old to list is asked its version and not asked to list; one
# that found no slot, and slots that hold another path, fail the install.
CONSUMER_CHECK_TOOL=old cmake --install "$work/build-given" --prefix "$work/old-tool" \
    >"$work/old-tool.log"
expect_in_log "$work/old-tool.log" "slotpatch 1.2.0 cannot list slots (1.3.0 and later can): the patch of $work/old-tool/bin/consumer is not read back"
expect_prints "$DEFS" "$work/old-tool/bin/consumer"
! grep -q "old:--list" "$work/given-tool/calls" || fail "a tool of 1.2.0 was asked to list"
expect_fails_unpatched() { # TOOL MODE, what the log must say
    local mode=$1 said=$2
    if CONSUMER_CHECK_TOOL=$mode cmake --install "$work/build-given" --prefix "$work/$mode" \
        >"$work/$mode.log" 2>&1; then
        fail "the install succeeded with a tool that $mode"
    fi
    expect_in_log "$work/$mode.log" "$said"
    expect_prints "$DEFAULT" "$work/$mode/bin/consumer"
    [[ -z $(find "$work/$mode" -name '.slotpatch-install-*') ]] || fail "a work directory is left in $work/$mode"
    sed -n '/CMake Error/,/^$/s/^ */   /p' "$work/$mode.log" | head -4
}
expect_fails_unpatched no-slot "slotpatch found no patch slot in $work/no-slot/bin/consumer, which is left as it was"
expect_fails_unpatched other-path "the patched copy of $work/other-path/bin/consumer does not hold $DEFS in every slot; the file is left as it was. slotpatch --list:"

# expect_too_long BUILD PREFIX FILE: installing BUILD, configured with
# $LONG as the path, into PREFIX fails on PREFIX/FILE with the tool's line,
# which names the slot's offset in the file, and leaves no directory of the
# patch behind.
LONG=/etc/consumer/$(printf 'd%.0s' {1..186}) # 200 bytes, 201 with the NUL
expect_too_long() {
    local build=$1 prefix=$2 file=$3 offset
    if cmake --install "$build" --prefix "$prefix" >"$work/too-long.log" 2>&1; then
        fail "the install into $prefix succeeded with a path longer than the slot"
    fi
    offset=$(grep -obaF -- '-*-Patch-*-' "$prefix/$file" | cut -d: -f1)
    [[ $offset =~ ^[0-9]+$ ]] || fail "$prefix/$file: no single keyword: $offset"
    expect_in_log "$work/too-long.log" "slotpatch failed on $prefix/$file (exit status 1), which is left as it was: $(basename "$file"): path too long for the patch slot at offset $offset: 201 bytes with its NUL, room for 128"
    [[ -z $(find "$prefix" -name '.slotpatch-install-*') ]] || fail "a work directory is left in $prefix"
    sed -n '/slotpatch failed/,/room for/s/^ */   /p' "$work/too-long.log"
}

step "a path too long for the slot fails the install, with the tool's line"
cmake -S "$here" -B "$work/build" -DCONSUMER_DEFS_PATH="$LONG" >"$work/configure-long.log"
expect_too_long "$work/build" "$work/too-long" bin/consumer
expect_files "$work/too-long/bin" consumer
expect_prints "$DEFAULT" "$work/too-long/bin/consumer"
# Over an install that CMake finds up to date, the file keeps the path it
# was patched with.
cp -a "$app" "$work/app-long"
set_time same "$work/build/consumer" "$work/app-long/bin/consumer"
expect_too_long "$work/build" "$work/app-long" bin/consumer
expect_in_log "$work/too-long.log" "-- Up-to-date: $work/app-long/bin/consumer"
expect_prints "$DEFS" "$work/app-long/bin/consumer"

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
    expect_in_log "$work/install-windows.log" "Patched: $win/bin/consumer.dll, slots: 1, defs: $DEFS.plugin"
    # consumer.exe and consumer.dll share the backup name consumer.bak.
    expect_files "$win/bin" consumer.exe consumer.dll
    expect_manifest "$work/build-windows" "$win"
    wine=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
    # run_wine PATH PROGRAM [ARG]: PROGRAM prints what the consumer prints
    # for PATH. Output into a file: a pipe would stay open as long as Wine's
    # services.
    run_wine() {
        local path=$1
        shift
        "$wine" "$@" >"$work/output" 2>"$work/wine-errors" </dev/null ||
            fail "wine $* exited with status $?: $(cat "$work/wine-errors")"
        [[ $(cat "$work/output"; echo .) == "$(printed "$path" $'\r\n'; echo .)" ]] ||
            fail "wine $* printed '$(cat "$work/output")', expected the path $path and its length"
    }
    # The Windows name of a Unix path, for LoadLibrary.
    windows_name() {
        "$(dirname "$wine")/winepath" -w "$1" 2>/dev/null </dev/null || echo "Z:${1//\//\\}"
    }
    run_wine "$DEFS" "$win/bin/consumer.exe"
    echo "   wine $win/bin/consumer.exe: $(tr -d '\r' <"$work/output" | tr '\n' ' ')"
    run_wine "$DEFS.plugin" "$work/build-windows/load_plugin.exe" "$(windows_name "$win/bin/consumer.dll")"
    echo "   consumer.dll, loaded: $(tr -d '\r' <"$work/output" | tr '\n' ' ')"
    run_wine "$DEFAULT" "$work/build-windows/consumer.exe"

    step "Windows: install again over the patched files"
    expect_reinstall "$work/build-windows" "$win" consumer.exe:bin/consumer.exe \
        consumer.dll:bin/consumer.dll consumer_helper.exe:libexec/consumer/consumer_helper.exe
    run_wine "$DEFS" "$win/bin/consumer.exe"

    step "Windows: the consumer's .zip holds no backup"
    (cd "$work/build-windows" && cpack -G ZIP -B "$work/consumer-packages") \
        >"$work/consumer-cpack-windows.log" 2>&1 ||
        fail "cpack failed: $(cat "$work/consumer-cpack-windows.log")"
    zip=("$work"/consumer-packages/consumer-*.zip)
    [[ -f ${zip[0]} ]] || fail "cpack made no .zip: $(cat "$work/consumer-cpack-windows.log")"
    mkdir -p "$work/consumer-unzipped"
    (cd "$work/consumer-unzipped" && cmake -E tar xf "${zip[0]}")
    find "$work/consumer-unzipped" >"$work/consumer-zip.list"
    if grep -E '\.bak$|\.slotpatch-install-' "$work/consumer-zip.list"; then
        fail "$(basename "${zip[0]}") holds the above"
    fi
    unzipped=$work/consumer-unzipped/$(basename "${zip[0]}" .zip)
    expect_files "$unzipped/bin" consumer.exe consumer.dll
    run_wine "$DEFS" "$unzipped/bin/consumer.exe"
    echo "   $(basename "${zip[0]}"): $(grep -c . "$work/consumer-zip.list") entries, no .bak"

    step "Windows: the project's own consumer.bak beside consumer.exe and consumer.dll"
    cmake -S "$here" -B "$work/build-windows" -DCONSUMER_SHIP_BAK=ON >"$work/configure-windows.log"
    cmake --install "$work/build-windows" --prefix "$work/win-own-bak" >"$work/install-win-own-bak.log" ||
        fail "install failed: $(cat "$work/install-win-own-bak.log")"
    expect_files "$work/win-own-bak/bin" consumer.exe consumer.dll consumer.bak
    cmp "$here/own-backup-name.txt" "$work/win-own-bak/bin/consumer.bak" ||
        fail "the project's own consumer.bak changed"
    run_wine "$DEFS" "$work/win-own-bak/bin/consumer.exe"
    run_wine "$DEFS.plugin" "$work/build-windows/load_plugin.exe" \
        "$(windows_name "$work/win-own-bak/bin/consumer.dll")"

    step "Windows: a path too long for the slot fails the install, with the tool's line"
    cmake -S "$here" -B "$work/build-windows" -DCONSUMER_SHIP_BAK=OFF -DCONSUMER_DEFS_PATH="$LONG" \
        >"$work/configure-windows.log"
    expect_too_long "$work/build-windows" "$work/win-too-long" bin/consumer.exe
    expect_files "$work/win-too-long/bin" consumer.exe
    run_wine "$DEFAULT" "$work/win-too-long/bin/consumer.exe"

    step "Windows: a relative DEFS_PATH goes under the prefix of the install"
    cmake -S "$here" -B "$work/build-windows" -DCONSUMER_DEFS_PATH=share/consumer/defs \
        >"$work/configure-windows.log"
    cmake --install "$work/build-windows" --prefix "$work/win-relative" >"$work/install-win-relative.log" ||
        fail "install failed: $(cat "$work/install-win-relative.log")"
    expect_slots "$work/win-relative/bin/consumer.exe" "$work/win-relative/share/consumer/defs"
    run_wine "$work/win-relative/share/consumer/defs" "$work/win-relative/bin/consumer.exe"
    echo "   wine $work/win-relative/bin/consumer.exe: $(tr -d '\r' <"$work/output" | tr '\n' ' ')"
fi

echo "consumer checks passed"
