#!/usr/bin/env bash
# Signed Windows programs with a slot in their signature (slot.h's
# SLOTPATCH_SIGNED_SLOT, the package's slotpatch_add_signature_slot), under
# Wine, with a code-signing certificate made here for the run:
#
#   tests/signed/check.sh WINDOWS_BUILD_DIR WORK_DIR
#
# WINDOWS_BUILD_DIR is a built Windows tree of slotpatch (the windows
# preset); WORK_DIR is emptied and filled. The caller provides the Wine
# server (see .ci/installer.sh). Checks:
#   - the reader, on a table of files made from one program: unsigned,
#     signed without the slot, with osslsigncode's attribute but no slot,
#     with the slot; a path filling its field to the last byte, one with no
#     NUL in its field, another key, no end mark; a certificate table that
#     ends inside the slot's field or its end mark, that points outside
#     the file, and a file cut short inside it: each prints the path or the
#     default, and every thread of it gets the same answer;
#   - the program's image holds no keyword, the file with the slot one;
#   - a DLL reads the slot in its own file, not in its program's;
#   - slotpatch.exe patches the slot, and the signature still verifies
#     (osslsigncode verify, and WinVerifyTrust through slotpatch.exe
#     --verify-signature); a path too long for it fails, nothing changed;
#   - the slot lies inside the signature's PKCS#7 structure;
#   - two signatures (SHA-1, then SHA-256 nested), each with a timestamp:
#     both and both timestamps verify after the slot is added and patched;
#   - the function fails, naming it, without osslsigncode; on an unsigned
#     file; on a file that already carries a slot;
#   - slotpatch_patch_on_install's step, off Windows: a signed program with
#     its slot in the signature installs, one with a plain slot fails
#     unless SIGNATURE_UNCHECKED, an unsigned one installs, and a signed
#     one without osslsigncode fails, naming it;
#   - NSIS installers made by cpack from tests/installer, installed
#     silently: the signed program with its slot in the signature installs,
#     prints the path in the directory chosen, and WinVerifyTrust still gives
#     0; beside a signed program with a plain slot, the install fails and
#     patches neither; with SIGNATURE_UNCHECKED the plain one installs, its
#     signature broken, as installers did before the check.
set -euo pipefail

if (($# != 2)); then
    echo "usage: $0 WINDOWS_BUILD_DIR WORK_DIR" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/check_setup.sh"
wine=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
slotpatch=$build_dir/slotpatch.exe
[[ -f $slotpatch ]] || fail "no $slotpatch: build the windows preset's slotpatch first"
script=$source_dir/cmake/slotpatchSignatureSlot.cmake

step "a code-signing certificate and a timestamping one, made for this run"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
    -subj "/CN=slotpatch test signer" -addext extendedKeyUsage=codeSigning >/dev/null 2>&1 ||
    fail "openssl made no code-signing certificate"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/tsa-key.pem" -out "$work/tsa.pem" -days 2 \
    -subj "/CN=slotpatch test timestamps" -addext extendedKeyUsage=critical,timeStamping \
    >/dev/null 2>&1 || fail "openssl made no timestamping certificate"

# sign IN OUT [OPTION...]: signs IN into OUT with the certificate.
sign() {
    local in=$1 out=$2
    shift 2
    osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" "$@" -in "$in" -out "$out" \
        >"$work/sign.log" 2>&1 || fail "osslsigncode sign $in: $(cat "$work/sign.log")"
}
# add_slot FILE [DEFINITION...]: slotpatch_add_signature_slot on FILE, as a
# build step runs it; its output in $work/add.log, its status returned.
add_slot() {
    local file=$1
    shift
    cmake "-DFILE=$file" -DCAPACITY=64 '-DDEFAULT_PATH=C:\Program Files\App\defs' "$@" -P "$script" \
        >"$work/add.log" 2>&1
}
# verifies FILE [OPTION...]: osslsigncode verifies every signature of FILE
# against the certificates made here; the number of them in $signatures.
verifies() {
    local file=$1
    shift
    osslsigncode verify -CAfile "$work/cert.pem" "$@" -in "$file" >"$work/verify.log" 2>&1 || return 1
    signatures=$(sed -n 's/^Number of verified signatures: //p' "$work/verify.log")
}
# Little-endian numbers in a file, and bytes written over a file.
number() { # FILE OFFSET SIZE
    od -An -tu"$3" -j "$2" -N "$3" "$1" | tr -d ' '
}
le32() { # NUMBER: its 4 bytes
    printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"
}
put() { # FILE OFFSET: writes stdin over FILE at OFFSET
    dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
# The place of the certificate table's entry in FILE's PE headers (a PE32+
# file: data directory 4, 112 + 32 bytes into the optional header).
entry() { # FILE
    echo $(($(number "$1" 60 4) + 24 + 112 + 32))
}
# The offset of FILE's first keyword, or nothing.
keyword_at() { # FILE
    grep -obaF -- '-*-Patch-*-' "$1" | head -n 1 | cut -d: -f1 || true
}
keywords() { # FILE
    grep -caF -- '-*-Patch-*-' "$1" || true
}
# What the program FILE prints, its line end dropped.
prints() { # FILE
    "$wine" "$1" 2>"$work/wine-errors" </dev/null | tr -d '\r' ||
        fail "wine $1 failed: $(cat "$work/wine-errors")"
}

# verdict FILE: WinVerifyTrust's code for FILE, from slotpatch.exe.
verdict() {
    "$wine" "$slotpatch" "--verify-signature=$1" 2>&1 </dev/null | cut -c 1-10 || true
}

step "the reader program"
reader=$work/reader.exe
x86_64-w64-mingw32-g++-posix -std=c++11 -O2 -Wall -Wextra -Wpedantic -Wshadow -Wconversion \
    -Wsign-conversion -Werror -static -I"$source_dir/include" -o "$reader" "$here/print_signed_slot.cpp" ||
    fail "print_signed_slot.cpp does not build"
(($(keywords "$reader") == 0)) || fail "the image of reader.exe holds a keyword"
echo "   reader.exe: no keyword in its image"

step "the slot added to a signed program"
sign "$reader" "$work/signed.exe" -h sha256
osslsigncode add -addUnauthenticatedBlob -in "$work/signed.exe" -out "$work/blob.exe" >/dev/null 2>&1 ||
    fail "osslsigncode add failed"
cp "$work/signed.exe" "$work/slotted.exe"
add_slot "$work/slotted.exe" || fail "slotpatch_add_signature_slot failed: $(cat "$work/add.log")"
verifies "$work/slotted.exe" || fail "the signature does not verify with the slot: $(cat "$work/verify.log")"
(($(keywords "$work/slotted.exe") == 1)) || fail "slotted.exe holds $(keywords "$work/slotted.exe") keywords"
slot=$(keyword_at "$work/slotted.exe")
field=$((slot + 16))
mark=$((field + 64))
table=$(number "$work/slotted.exe" "$(entry "$work/slotted.exe")" 4)
size=$(stat -c %s "$work/slotted.exe")
(($(number "$work/slotted.exe" $(($(entry "$work/slotted.exe") + 4)) 4) + table == size)) ||
    fail "the certificate table of slotted.exe does not end the file"
((table < slot && mark + 16 < size)) || fail "the slot at $slot is not inside the table at $table"
# Inside the PKCS#7 structure, not in the padding after it (which
# EnableCertPaddingCheck treats as unsigned): the table's WIN_CERTIFICATE
# header (8 bytes), then the DER SEQUENCE, 30 82 and a 2-byte length.
[[ $(od -An -tx1 -j $((table + 8)) -N 2 "$work/slotted.exe" | tr -d ' ') == 3082 ]] ||
    fail "the certificate table does not start with a DER SEQUENCE"
der_end=$((table + 8 + 4 + 0x$(od -An -tx1 -j $((table + 10)) -N 2 "$work/slotted.exe" | tr -d ' ')))
((mark + 16 <= der_end)) || fail "the slot ends at $((mark + 16)), after the PKCS#7 structure, which ends at $der_end"
echo "   slotted.exe: the slot at offset $slot, inside the PKCS#7 structure (offsets $((table + 8)) to $der_end); the signature verifies"

# The table: each file, made from slotted.exe by a command, and what it
# prints.
variant() { # NAME: a copy of slotted.exe
    cp "$work/slotted.exe" "$work/$1.exe"
    echo "$work/$1.exe"
}
unpatched='C:\unpatched\defs'
given='C:\Program Files\App\defs'
full=$(printf 'F%.0s' {1..63})
declare -a cases=()
case_of() { # NAME WANTED
    cases+=("$1" "$2")
}
cp "$reader" "$work/unsigned.exe"
case_of unsigned "$unpatched"
case_of signed "$unpatched"
case_of blob "$unpatched"
case_of slotted "$given"
printf '%s\0' "$full" | put "$(variant full)" "$field"
case_of full "$full"
printf '%sF' "$full" | put "$(variant no-nul)" "$field"
case_of no-nul "$unpatched"
printf 'K' | put "$(variant other-key)" $((slot + 12))
case_of other-key "$unpatched"
printf 'x' | put "$(variant no-mark)" $((mark + 1))
case_of no-mark "$unpatched"
le32 $((field + 10 - table)) | put "$(variant ends-in-field)" $(($(entry "$work/slotted.exe") + 4))
case_of ends-in-field "$unpatched"
le32 $((mark + 8 - table)) | put "$(variant ends-in-mark)" $(($(entry "$work/slotted.exe") + 4))
case_of ends-in-mark "$unpatched"
le32 "$size" | put "$(variant outside)" "$(entry "$work/slotted.exe")"
case_of outside "$unpatched"
le32 $((table + 8)) | put "$(variant past-end)" "$(entry "$work/slotted.exe")"
case_of past-end "$unpatched"
le32 4294967288 | put "$(variant wraps)" "$(entry "$work/slotted.exe")"
case_of wraps "$unpatched"
truncate -s $((field + 20)) "$(variant truncated)"
case_of truncated "$unpatched"

step "the reader on $((${#cases[@]} / 2)) files"
for ((i = 0; i < ${#cases[@]}; i += 2)); do
    name=${cases[i]} wanted=${cases[i + 1]}
    got=$(prints "$work/$name.exe")
    [[ $got == "$wanted" ]] || fail "$name.exe prints '$got', wanted '$wanted'"
    echo "   $name.exe: $got"
done

step "a DLL reads the slot in its own file"
mkdir -p "$work/dll"
x86_64-w64-mingw32-g++-posix -std=c++11 -O2 -Wall -Wextra -Werror -shared -static -I"$source_dir/include" \
    -o "$work/dll/slot-test-library.dll" "$here/signed_library.cpp" || fail "signed_library.cpp does not build as a DLL"
x86_64-w64-mingw32-g++-posix -std=c++11 -O2 -Wall -Wextra -Werror -static -DSLOT_TEST_HOST -I"$source_dir/include" \
    -o "$work/dll/host.exe" "$here/signed_library.cpp" "$work/dll/slot-test-library.dll" ||
    fail "the host of the DLL does not build"
[[ $(prints "$work/dll/host.exe") == 'C:\unpatched\library' ]] || fail "the unsigned DLL gives $(prints "$work/dll/host.exe")"
sign "$work/dll/slot-test-library.dll" "$work/dll/signed.dll" -h sha256
mv "$work/dll/signed.dll" "$work/dll/slot-test-library.dll"
add_slot "$work/dll/slot-test-library.dll" '-DDEFAULT_PATH=C:\Library\defs' ||
    fail "slotpatch_add_signature_slot on the DLL: $(cat "$work/add.log")"
[[ $(prints "$work/dll/host.exe") == 'C:\Library\defs' ]] || fail "the DLL with the slot gives $(prints "$work/dll/host.exe")"
echo "   the DLL gives its default unsigned, and its own slot's path once it carries one"

step "slotpatch.exe patches the slot in the signature"
cp "$work/slotted.exe" "$work/patched.exe"
"$wine" "$slotpatch" "$(winepath -w "$work/patched.exe" 2>/dev/null)" 'C:\Patched\defs' \
    >"$work/patch.log" 2>&1 </dev/null || fail "slotpatch.exe failed: $(cat "$work/patch.log")"
grep -q '^Found keyword' "$work/patch.log" || fail "slotpatch.exe found no slot: $(cat "$work/patch.log")"
[[ $(prints "$work/patched.exe") == 'C:\Patched\defs' ]] || fail "patched.exe prints $(prints "$work/patched.exe")"
verifies "$work/patched.exe" || fail "the signature does not verify after the patch: $(cat "$work/verify.log")"
[[ $(verdict "$(winepath -w "$work/patched.exe" 2>/dev/null)") == 0x00000000 ]] ||
    fail "WinVerifyTrust on patched.exe: $(verdict "$(winepath -w "$work/patched.exe" 2>/dev/null)")"
echo "   patched.exe prints C:\\Patched\\defs; osslsigncode verifies its signature, WinVerifyTrust gives 0x00000000"
cp "$work/slotted.exe" "$work/too-long.exe"
long="C:\\$(printf 'L%.0s' {1..61})"
if "$wine" "$slotpatch" "$(winepath -w "$work/too-long.exe" 2>/dev/null)" "$long" >"$work/patch.log" 2>&1 </dev/null; then
    fail "slotpatch.exe patched a path of 65 bytes into a field of 64"
fi
grep -q 'path too long for the patch slot' "$work/patch.log" || fail "too long: $(cat "$work/patch.log")"
cmp -s "$work/slotted.exe" "$work/too-long.exe" || fail "a failed patch changed too-long.exe"
echo "   a path of 65 bytes with its NUL: $(grep -F "path too long" "$work/patch.log" | tr -d "\r")"

step "two signatures, each with a timestamp"
timestamp=(-TSA-certs "$work/tsa.pem" -TSA-key "$work/tsa-key.pem")
sign "$reader" "$work/sha1.exe" -h sha1 "${timestamp[@]}"
sign "$work/sha1.exe" "$work/nested.exe" -nest -h sha256 "${timestamp[@]}"
add_slot "$work/nested.exe" || fail "slotpatch_add_signature_slot on two signatures failed: $(cat "$work/add.log")"
"$wine" "$slotpatch" "$(winepath -w "$work/nested.exe" 2>/dev/null)" 'C:\Nested\defs' \
    >"$work/patch.log" 2>&1 </dev/null || fail "slotpatch.exe failed: $(cat "$work/patch.log")"
[[ $(prints "$work/nested.exe") == 'C:\Nested\defs' ]] || fail "nested.exe prints $(prints "$work/nested.exe")"
verifies "$work/nested.exe" -TSA-CAfile "$work/tsa.pem" ||
    fail "two signatures after the patch: $(cat "$work/verify.log")"
((signatures == 2)) || fail "$signatures signatures verify after the patch, not 2"
(($(grep -c '^Timestamp Server Signature verification: ok' "$work/verify.log") == 2)) ||
    fail "the timestamps do not both verify: $(cat "$work/verify.log")"
[[ $(verdict "$(winepath -w "$work/nested.exe" 2>/dev/null)") == 0x00000000 ]] ||
    fail "WinVerifyTrust on nested.exe: $(verdict "$(winepath -w "$work/nested.exe" 2>/dev/null)")"
echo "   nested.exe prints C:\\Nested\\defs; 2 signatures and their 2 timestamps verify, WinVerifyTrust gives 0x00000000"

step "what slotpatch_add_signature_slot refuses"
# refused NAME MESSAGE FILE [DEFINITION...]: fails, saying MESSAGE, and
# leaves FILE as it was.
refused() {
    local name=$1 message=$2 file=$3
    shift 3
    cp "$file" "$work/refused.exe"
    if add_slot "$work/refused.exe" "$@"; then
        fail "$name: slotpatch_add_signature_slot succeeded"
    fi
    grep -qF "$message" <(tr -s ' \n' ' ' <"$work/add.log") || fail "$name: $(cat "$work/add.log")"
    cmp -s "$file" "$work/refused.exe" || fail "$name: the file changed"
    echo "   $name: $message"
}
refused "without osslsigncode" "osslsigncode was not found" "$work/signed.exe" \
    -DSLOTPATCH_OSSLSIGNCODE=SLOTPATCH_OSSLSIGNCODE-NOTFOUND -DCMAKE_PROGRAM_PATH=/nonexistent \
    -DCMAKE_SYSTEM_PROGRAM_PATH=/nonexistent -DCMAKE_FIND_USE_SYSTEM_ENVIRONMENT_PATH=OFF
refused "an unsigned file" "the file has no signature" "$reader"
refused "a file with a slot" "its signature already carries a patch slot" "$work/slotted.exe"
refused "a default too long" "do not fit CAPACITY 64" "$work/signed.exe" "-DDEFAULT_PATH=$long"

step "cmake --install on Linux: slotpatch_patch_on_install's check, by osslsigncode verify"
# What install(CODE) runs, in a script, with slotpatch.exe under Wine as
# the tool. plain.exe is a signed program with a plain slot.
x86_64-w64-mingw32-g++-posix -std=c++11 -O2 -static -I"$source_dir/include" -o "$work/plain-unsigned.exe" \
    "$source_dir/tests/installer/print_slot.cpp" || fail "print_slot.cpp does not build"
sign "$work/plain-unsigned.exe" "$work/plain.exe" -h sha256
printf '#!/bin/sh\nexec "%s" "%s" "$@"\n' "$wine" "$slotpatch" >"$work/slotpatch-under-wine"
chmod +x "$work/slotpatch-under-wine"
# install_step NAME FILE [OPTION...]: installs FILE as bin/app.exe under a
# prefix of its own and runs the step on it, with the environment step_env;
# its output in $work/install-NAME.log, its status returned.
install_step() {
    local name=$1 file=$2
    shift 2
    mkdir -p "$work/prefix-$name/bin"
    cp "$file" "$work/prefix-$name/bin/app.exe"
    cat >"$work/install-$name.cmake" <<END
include([==[$source_dir/cmake/slotpatchPatchInstalledFile.cmake]==])
set(CMAKE_INSTALL_PREFIX [==[$work/prefix-$name]==])
slotpatch_patch_installed_file(TARGET app FILE_NAME app.exe DESTINATION bin
  DEFS_PATH [==[C:\Installed\defs]==] TOOL [==[$work/slotpatch-under-wine]==] $*)
END
    env "${step_env[@]}" "$(command -v cmake)" -P "$work/install-$name.cmake" >"$work/install-$name.log" 2>&1
}
step_env=()
install_step slotted "$work/slotted.exe" || fail "the install step on slotted.exe: $(cat "$work/install-slotted.log")"
[[ $(prints "$work/prefix-slotted/bin/app.exe") == 'C:\Installed\defs' ]] || fail "slotted.exe as installed prints the wrong path"
verifies "$work/prefix-slotted/bin/app.exe" || fail "slotted.exe as installed: $(cat "$work/verify.log")"
echo "   slotted.exe: installed and patched, its signature verifies"
if install_step plain "$work/plain.exe"; then
    fail "the install step patched a signed program with a plain slot"
fi
grep -qF "the patch changes the verdict on the signature of $work/prefix-plain/bin/app.exe" \
    <(tr -s ' \n' ' ' <"$work/install-plain.log") || fail "plain.exe: $(cat "$work/install-plain.log")"
cmp -s "$work/plain.exe" "$work/prefix-plain/bin/app.exe" || fail "a failed install step changed plain.exe"
echo "   plain.exe: the install fails, nothing patched"
install_step unchecked "$work/plain.exe" SIGNATURE_UNCHECKED ||
    fail "the install step with SIGNATURE_UNCHECKED: $(cat "$work/install-unchecked.log")"
[[ $(prints "$work/prefix-unchecked/bin/app.exe") == 'C:\Installed\defs' ]] || fail "the unchecked install is not patched"
echo "   plain.exe with SIGNATURE_UNCHECKED: installed and patched, its signature broken"
install_step unsigned "$work/plain-unsigned.exe" || fail "the install step on an unsigned program: $(cat "$work/install-unsigned.log")"
echo "   an unsigned program: installed and patched, nothing to check"
step_env=(PATH=/nonexistent)
if install_step no-osslsigncode "$work/slotted.exe"; then
    fail "the install step checked a signed file without osslsigncode"
fi
step_env=()
grep -qF "is signed, and osslsigncode, which checks that the patch keeps its signature" \
    <(tr -s ' \n' ' ' <"$work/install-no-osslsigncode.log") || fail "no osslsigncode: $(cat "$work/install-no-osslsigncode.log")"
echo "   a signed file without osslsigncode: the install fails, naming it"

step "NSIS installers with signed programs"
cmake --install "$build_dir" --prefix "$work/slotpatch-win" >"$work/slotpatch-install.log"
# The installers: name and the programs they hold, in the order they are
# patched. In "both" the program with the signed slot comes first, so that
# the plain one fails after its copy was patched.
declare -A programs=([signed]="signed" [both]="signed;signedplain" [unchecked]="unchecked")
for kind in signed both unchecked; do
    cmake -S "$source_dir/tests/installer" -B "$work/build-$kind" \
        -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" \
        -Dslotpatch_DIR="$work/slotpatch-win/lib/cmake/slotpatch" -DSLOT_TEST_PROGRAMS="${programs[$kind]}" \
        -DSLOT_TEST_CERT="$work/cert.pem" -DSLOT_TEST_KEY="$work/key.pem" \
        >"$work/configure-$kind.log" 2>&1 || fail "configure failed: $(cat "$work/configure-$kind.log")"
    cmake --build "$work/build-$kind" >"$work/build-$kind.log" 2>&1 || fail "build failed: $(cat "$work/build-$kind.log")"
    (cd "$work/build-$kind" && cpack -G NSIS64) >"$work/cpack-$kind.log" 2>&1 ||
        fail "cpack failed: $(cat "$work/cpack-$kind.log")"
    mv "$work/build-$kind"/slot-test-*-win64.exe "$work/setup-$kind.exe"
    echo "   setup-$kind.exe: ${programs[$kind]}"
done
(($(keywords "$work/build-signed/slot-test-signed.exe") == 1)) ||
    fail "the signed program as built holds $(keywords "$work/build-signed/slot-test-signed.exe") keywords, not 1"

temp=$("$wine" cmd.exe /c echo %TEMP% 2>/dev/null </dev/null | tr -d '\r')
log=$(winepath -u "$temp\\slotpatch-install.log" 2>/dev/null)
dir='C:\Program Files\Signed Test'
unix=$(winepath -u "$dir" 2>/dev/null)
read -r -a words <<<"/D=$dir"
# install KIND: runs setup-KIND.exe silently into $dir, from nothing there;
# its exit status in $status, its log in $text.
install() {
    rm -rf "$unix" "$log"
    status=0
    "$wine" "$work/setup-$1.exe" /S "${words[@]}" >"$work/setup.out" 2>&1 </dev/null || status=$?
    [[ -f $log ]] || fail "setup-$1.exe (status $status) wrote no log: $(cat "$work/setup.out")"
    text=$(iconv -f UTF-16 -t UTF-8 "$log" | tr -d '\r')
}
uninstall() {
    read -r -a words_u <<<"_?=$dir"
    "$wine" "$unix/Uninstall.exe" /S "${words_u[@]}" >/dev/null 2>&1 </dev/null || fail "the uninstaller failed"
    rm -rf "$unix"
}

# installs KIND VERDICT: setup-KIND.exe installs with status 0, its
# program prints the path in the directory chosen, and WinVerifyTrust gives
# VERDICT for it.
installs() {
    local program="slot-test-${programs[$1]}.exe"
    install "$1"
    ((status == 0)) || fail "setup-$1.exe exited with status $status: $text"
    [[ $(prints "$unix/bin/$program") == "$dir\\share\\defs" ]] ||
        fail "the installed $program prints $(prints "$unix/bin/$program")"
    [[ $(verdict "$dir\\bin\\$program") == "$2" ]] ||
        fail "WinVerifyTrust on the installed $program: $(verdict "$dir\\bin\\$program"), wanted $2"
    echo "   setup-$1.exe: status 0; $program prints $dir\\share\\defs, WinVerifyTrust gives $2"
}

installs signed 0x00000000
verifies "$unix/bin/slot-test-signed.exe" || fail "osslsigncode on the installed program: $(cat "$work/verify.log")"
uninstall

install both
wanted="the patch changes what Windows says of the signature of $dir\\bin\\slot-test-signedplain.exe (0x00000000 before, 0x80096010 after): its slot lies in the signed part of the file, not in its signature; it is left as it was"
((status == 2)) && [[ $text == "$wanted" ]] ||
    fail "setup-both.exe exited with status $status, the log says '$text', wanted '$wanted'"
[[ $(prints "$unix/bin/slot-test-signed.exe") == "$unpatched" &&
    $(prints "$unix/bin/slot-test-signedplain.exe") == "$unpatched" ]] || fail "setup-both.exe patched a program"
[[ $(verdict "$dir\\bin\\slot-test-signedplain.exe") == 0x00000000 ]] ||
    fail "the signed program with a plain slot no longer verifies after a failed install"
echo "   setup-both.exe: status 2, nothing patched, both signatures as built; the log: $text"
uninstall

# As SIGNATURE_UNCHECKED asks: patched, its signature broken.
installs unchecked 0x80096010
uninstall

echo "signed slot checks passed"
