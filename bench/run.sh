#!/usr/bin/env bash
# bench/run.sh SLOTPATCH MAKE_INPUT WORK_DIR [--runs N] [--rows tmpfs,ext4,xfs,btrfs]
#
# Whole runs of slotpatch next to a read-only pass (dd to /dev/null), cat and
# cp --reflink=auto on the same input, on each file system of the table:
# tmpfs (/dev/shm) and, as root, ext4, XFS with reflink and btrfs on loop
# images in WORK_DIR (the machine's disk, direct I/O), each mounted in a
# mount namespace of the bench's own. Times are hyperfine's medians (its
# JSON export is kept in WORK_DIR/bench-results), with the input in the page
# cache; on ext4 cat and cp are followed by `sync FILE`, since slotpatch
# syncs what it writes. Disk space added is the file system's used space
# after a run, synced, less before it; peak memory is GNU time's %M.
# Every slotpatch output is compared with the expected bytes, and every
# run must print one "Found keyword" per slot. Needs hyperfine, GNU time
# and python3; mkfs.xfs and mkfs.btrfs for their rows.
set -euo pipefail

if (($# < 3)); then
    echo "usage: run.sh SLOTPATCH MAKE_INPUT WORK_DIR [--runs N] [--rows LIST]" >&2
    exit 2
fi
slotpatch=$(realpath "$1") make_input=$(realpath "$2") work=$(realpath "$3")
shift 3
runs=5
rows=tmpfs,ext4,xfs,btrfs
while (($# > 0)); do
    case "$1" in
    --runs) runs=$2; shift 2 ;;
    --rows) rows=$2; shift 2 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
for tool in hyperfine /usr/bin/time python3; do
    command -v "$tool" >/dev/null || { echo "run.sh: needs $tool (Debian: hyperfine, time, python3)" >&2; exit 1; }
done

# As root, everything runs in a mount namespace of its own: no mount made
# here outlives the bench.
if [[ $(id -u) == 0 && -z "${SLOTPATCH_BENCH_NS:-}" ]] && command -v unshare >/dev/null; then
    exec env SLOTPATCH_BENCH_NS=1 unshare --mount --propagation private \
        bash "$0" "$slotpatch" "$make_input" "$work" --runs "$runs" --rows "$rows"
fi

defs=/opt/example/defs/bench.defs
results="$work/bench-results"
mkdir -p "$results"
scratch=$(mktemp -d /dev/shm/slotpatch-bench-XXXXXX 2>/dev/null || mktemp -d)
cleanup() {
    for where in "$work"/bench-mnt-*; do
        if mountpoint -q "$where"; then
            umount "$where" 2>/dev/null || umount -l "$where" || true
        fi
    done
    rm -rf "$scratch" "$work"/bench-*.img "$work"/bench-mnt-*
}
trap cleanup EXIT

table="$results/table.txt"
printf '%-7s %-12s %8s %6s %8s %8s %8s %9s %7s %7s %9s %9s %7s\n' fs input size slots \
    'read' copy cp slotpatch sp/copy sp/read 'sp added' 'copy add' 'sp RSS' | tee "$table"

used() { df -B1 --output=used "$1" | tail -1 | tr -d ' '; }
median_ms() { python3 -c "import json,sys; print('%.1f' % (json.load(open(sys.argv[1]))['results'][0]['median']*1000))" "$1"; }

# An ext4, xfs or btrfs file system on a loop image in WORK_DIR; prints
# where it is mounted, or nothing with the reason on standard error.
loop_fs() { # type
    local type=$1 image="$work/bench-$1.img" where="$work/bench-mnt-$1" mkfs device
    case "$type" in
    ext4) mkfs=(mkfs.ext4 -q -F) ;;
    xfs) mkfs=(mkfs.xfs -q -f -m reflink=1) ;;
    btrfs) mkfs=(mkfs.btrfs -q -f) ;;
    esac
    if [[ $(id -u) != 0 ]]; then echo "skipped: $type needs root for a loop image" >&2; return; fi
    if ! command -v "${mkfs[0]}" >/dev/null; then echo "skipped: $type needs ${mkfs[0]}" >&2; return; fi
    truncate -s 6G "$image"
    "${mkfs[@]}" "$image" >/dev/null
    device=$(losetup --direct-io=on --find --show "$image")
    mkdir -p "$where"
    mount "$device" "$where"
    losetup -d "$device" # detached once unmounted
    echo "$where"
}

# One row: SHAPE MIB [SLOTS] on the file system at DIR, named FS.
row() { # fs dir shape mib slots
    local fs=$1 dir=$2 shape=$3 mib=$4 slots=$5 copy cp sync_cmd=""
    local t="$dir/tool.exe" out="$dir/copy" expected="$scratch/expected"
    local tag="$results/$fs-$shape-$mib"
    [[ $fs == ext4 ]] && sync_cmd=" && sync $out"
    local count
    count=$("$make_input" "$shape" "$mib" "$t" $slots)
    "$make_input" "$shape" "$mib" "$expected" $slots --patched >/dev/null
    local restore="sh -c '[ -e $dir/tool.bak ] && mv -f $dir/tool.bak $t || true'"
    sync
    cat "$t" >/dev/null

    # Correctness first, and the disk space of one run of each.
    local before after sp_added copy_added
    before=$(used "$dir")
    "$slotpatch" "$t" "$defs" | grep -c '^Found keyword$' >"$scratch/notices" || true
    sync
    after=$(used "$dir")
    sp_added=$((after - before))
    cmp -s "$t" "$expected" || { echo "run.sh: $fs $shape: slotpatch's output differs" >&2; exit 1; }
    [[ $(cat "$scratch/notices") == "$count" ]] ||
        { echo "run.sh: $fs $shape: not one notice per slot" >&2; exit 1; }
    [[ "$(ls -A "$dir" | grep -vx lost+found | sort | tr "\n" " ")" == "tool.bak tool.exe " ]] ||
        { echo "run.sh: $fs $shape: a run left something beside its target" >&2; exit 1; }
    mv -f "$dir/tool.bak" "$t"
    sync
    before=$(used "$dir")
    cat "$t" >"$out"
    sync
    copy_added=$(($(used "$dir") - before))
    rm -f "$out"

    hyperfine --style none --runs "$runs" --warmup 1 --export-json "$tag-read.json" \
        "dd if=$t of=/dev/null bs=1M" >/dev/null
    hyperfine --style none --runs "$runs" --warmup 1 --export-json "$tag-copy.json" \
        --prepare "rm -f $out" "cat $t > $out$sync_cmd" >/dev/null
    hyperfine --style none --runs "$runs" --warmup 1 --export-json "$tag-cp.json" \
        --prepare "rm -f $out" "cp --reflink=auto $t $out$sync_cmd" >/dev/null
    rm -f "$out"
    hyperfine --style none --runs "$runs" --warmup 1 --export-json "$tag-slotpatch.json" \
        --prepare "$restore" "$slotpatch $t $defs > /dev/null" >/dev/null
    eval "$restore"
    /usr/bin/time -f %M -o "$scratch/rss" "$slotpatch" "$t" "$defs" >/dev/null
    eval "$restore"

    local read_ms copy_ms cp_ms sp_ms
    read_ms=$(median_ms "$tag-read.json") copy_ms=$(median_ms "$tag-copy.json")
    cp_ms=$(median_ms "$tag-cp.json") sp_ms=$(median_ms "$tag-slotpatch.json")
    python3 - "$fs" "$shape" "$mib" "$count" "$read_ms" "$copy_ms" "$cp_ms" "$sp_ms" \
        "$sp_added" "$copy_added" "$(cat "$scratch/rss")" <<'PY' | tee -a "$table"
import sys
fs, shape, mib, count, rd, cp_, cpr, sp, spa, cpa, rss = sys.argv[1:]
rd, cp_, cpr, sp = map(float, (rd, cp_, cpr, sp))
mb = lambda b: '%.2f MiB' % (int(b) / 2**20)
print('%-7s %-12s %4s MiB %6s %8.1f %8.1f %8.1f %9.1f %6.2fx %6.2fx %9s %9s %7s' % (
    fs, shape, mib, count, rd, cp_, cpr, sp, sp / cp_, sp / rd, mb(spa), mb(cpa),
    '%.1f MiB' % (int(rss) / 1024)))
PY
    rm -f "$t" "$dir/tool.bak" "$expected"
}

IFS=, read -ra wanted <<<"$rows"
for fs in "${wanted[@]}"; do
    case "$fs" in
    tmpfs) dir="$scratch/tmpfs"; mkdir -p "$dir" ;;
    ext4 | xfs | btrfs) dir=$(loop_fs "$fs") ;;
    *) echo "run.sh: unknown row $fs" >&2; exit 2 ;;
    esac
    if [[ -z "$dir" ]]; then
        printf '%-7s skipped (see above)\n' "$fs" | tee -a "$table"
        continue
    fi
    case "$fs" in
    tmpfs | ext4)
        for shape in random adversarial dense; do row "$fs" "$dir" "$shape" 512 ""; done ;;
    xfs | btrfs)
        row "$fs" "$dir" random 1024 4 ;;
    esac
done
cat <<'EOF' | tee -a "$table"
Medians in ms of whole runs, input in the page cache. read: dd if=TARGET of=/dev/null bs=1M;
copy: cat TARGET > OUT (ext4: && sync OUT); cp: cp --reflink=auto (ext4: && sync OUT);
slotpatch syncs what it writes. sp/copy, sp/read: ratios of the medians. sp added, copy add:
disk space one run adds, synced. sp RSS: slotpatch's peak resident memory (GNU time %M).
EOF
