#!/usr/bin/env bash
# The .rpm as a user gets it, beside the .deb that `cpack --preset default`
# made in build/default (.ci/run makes both): the files it lists are the
# .deb's, with the licence as its %license instead of Debian's copyright
# and changelog.gz; its requirements come from the binary; rpmlint finds no
# error, and each warning it gives is one docs/install.md names; the tool
# unpacked from it patches a copy of the sample target. Installs the
# Debian packages it needs when they are missing. Called from .ci/run; runs
# on its own too.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(rpm rpmlint cpio dpkg)
bash tests/install-packages "${packages[@]}"

expect() { # what, got, wanted
    [[ "$2" == "$3" ]] || { echo "$1: got '$2', wanted '$3'" >&2; exit 1; }
}
version=$(sed -n 's/^project(slotpatch VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
rpm="build/default/slotpatch-$version-1.$(rpm --eval '%{_arch}').rpm"
deb="build/default/slotpatch_${version}_$(dpkg --print-architecture).deb"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# rpm -qlp: the .deb's files, and of its directories those that are the
# package's own (named slotpatch, or below one), not the system's.
dpkg-deb --contents "$deb" | awk '{ print substr($1, 1, 1), substr($6, 2) }' | sed 's|/$||' |
    awk '$1 == "-" || $2 ~ /\/slotpatch(\/|$)/ { print $2 }' |
    grep -v -x -e /usr/share/doc/slotpatch/copyright -e /usr/share/doc/slotpatch/changelog.gz \
        >"$scratch/wanted"
printf '%s\n' /usr/share/licenses/slotpatch /usr/share/licenses/slotpatch/LICENSE >>"$scratch/wanted"
sort -o "$scratch/wanted" "$scratch/wanted"
rpm -qlp "$rpm" | sort >"$scratch/listed"
diff -u "$scratch/wanted" "$scratch/listed" || { echo "rpm -qlp $rpm: not the .deb's files" >&2; exit 1; }
expect "rpm -qp --licensefiles" "$(rpm -qp --licensefiles "$rpm")" /usr/share/licenses/slotpatch/LICENSE
rpm -qp --docfiles "$rpm" | grep -q -x /usr/share/doc/slotpatch/README.md ||
    { echo "rpm -qp --docfiles $rpm: no README.md" >&2; exit 1; }
newest=$(rpm -qp --changelog "$rpm" | head -n 1)
[[ "$newest" == "* "*" - $version-1" ]] ||
    { echo "rpm -qp --changelog $rpm: the newest entry is not $version-1: $newest" >&2; exit 1; }

# Requirements: the libraries the binary links, found in it by rpmbuild;
# the newest glibc and libstdc++ symbol versions among them are those
# docs/install.md names for the releases it lists.
rpm -qpR "$rpm" >"$scratch/requires"
grep -q -x 'libc.so.6()(64bit)' "$scratch/requires" ||
    { echo "rpm -qpR $rpm: no libc.so.6 from the binary" >&2; cat "$scratch/requires" >&2; exit 1; }
for symbols in GLIBC GLIBCXX; do
    newest=$(grep -o "(${symbols}_[0-9.]*)" "$scratch/requires" | tr -d '()' | sort -V | tail -n 1)
    grep -q "\`$newest\`" docs/install.md ||
        { echo "the .rpm needs $newest, which docs/install.md does not name" >&2; exit 1; }
done

# rpmlint with the project's settings exits non-zero on an error; every
# warning left must be one docs/install.md names, with its reason.
rpmlint -c packaging/rpm/rpmlint.toml "$rpm" | tee "$scratch/rpmlint"
grep -o ': W: [a-z0-9-]*' "$scratch/rpmlint" | cut -d' ' -f3 | sort -u | while read -r warning; do
    grep -q "\`$warning\`" docs/install.md ||
        { echo "rpmlint warns $warning, which docs/install.md does not name" >&2; exit 1; }
done

# The tool as unpacked from the package: its version, and a copy of the
# sample target patched, with the previous file kept as .bak.
mkdir "$scratch/root"
rpm2cpio "$rpm" | (cd "$scratch/root" && cpio -idm --quiet)
tool="$scratch/root/usr/bin/slotpatch"
expect "slotpatch --version from the .rpm" "$("$tool" --version)" "slotpatch $version"
cp build/default/examples/sample_target "$scratch/sample.bin"
expect "slotpatch from the .rpm prints" \
    "$("$tool" "$scratch/sample.bin" /opt/example/defs/from-the-rpm.defs)" "Found keyword"
expect "patched sample prints" "$("$scratch/sample.bin")" $'/opt/example/defs/from-the-rpm.defs\n35'
expect "its backup prints" "$("$scratch/sample.bak")" $'/usr/local/share/sample/defs.default\n36'
