#!/usr/bin/env bash
# bench/run.sh SLOTPATCH MAKE_INPUT MINIMAL WORK_DIR [--runs N] [--pairs N] [--rows LIST]
#
# Whole runs of slotpatch next to what they are measured against, on the
# file systems of the table. LIST is any of xfs, btrfs, nearmiss, dense,
# tmpfs, ext4, small, curve (all by default):
#   xfs, btrfs  1 GiB with 4 slots, against a read pass (dd to /dev/null),
#               both in one hyperfine run (medians);
#   nearmiss    on XFS, 1 GiB of "-*-Patch-*X" and a NUL repeated, and of 'P'
#               x 8 then NUL x 8 repeated, against the read pass;
#   dense       on XFS, 1 GiB of random bytes with a slot every 272 bytes
#               (nothing but slots), against the read pass: its memory;
#   tmpfs, ext4 512 MiB of random bytes against `cat T > OUT` (ext4: `&&
#               sync OUT`), timed as pairs in turn (a fresh copy, cat, a fresh
#               copy, the patch), the median of the pairs' ratios;
#   small       1 MiB on ext4 against MINIMAL, the least a run must do with
#               the same syncs and renames, as pairs in turn;
#   curve       the XFS and btrfs cases with the read pass and the patch
#               pinned (taskset) to 1, 2, 4, 8 and every usable CPU, quiet,
#               then beside one busy loop per CPU (started and stopped
#               here), the two timed in turn in the same rounds (medians),
#               the peak memory of each; then `strace -f -c` of one quiet,
#               unpinned run on each: its futex calls. Last, so that the
#               busy loops' load falls on no other row.
# XFS (-m reflink=1), btrfs and ext4 are loop images in WORK_DIR (the
# machine's disk, direct I/O), made here as root and mounted in a mount
# namespace of the bench's own, so that nothing outlives it; tmpfs is
# /dev/shm. The input is in the page cache; before each run the backup is
# renamed back to the target. Every slotpatch output is compared with the
# expected bytes. Peak memory is GNU time's %M of one run. The load average
# is printed before every row. Needs hyperfine, GNU time, python3; mkfs.xfs,
# mkfs.btrfs, mkfs.ext4 for their rows; taskset and strace for the curve.
set -euo pipefail

if (($# < 4)); then
    echo "usage: run.sh SLOTPATCH MAKE_INPUT MINIMAL WORK_DIR [--runs N] [--pairs N] [--rows LIST]" >&2
    exit 2
fi
slotpatch=$(realpath "$1") make_input=$(realpath "$2") minimal=$(realpath "$3") work=$(realpath "$4")
shift 4
runs=15
pairs=15
rows=xfs,btrfs,nearmiss,dense,tmpfs,ext4,small,curve
while (($# > 0)); do
    case "$1" in
    --runs) runs=$2; shift 2 ;;
    --pairs) pairs=$2; shift 2 ;;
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
        bash "$0" "$slotpatch" "$make_input" "$minimal" "$work" --runs "$runs" --pairs "$pairs" --rows "$rows"
fi

defs=/opt/example/defs/bench.defs
results="$work/bench-results"
mkdir -p "$results"
scratch=$(mktemp -d /dev/shm/slotpatch-bench-XXXXXX 2>/dev/null || mktemp -d)
busy=() # the busy loops' process ids
cleanup() {
    stop_busy
    for where in "$work"/bench-mnt-*; do
        if mountpoint -q "$where"; then
            umount "$where" 2>/dev/null || umount -l "$where" || true
        fi
    done
    rm -rf "$scratch" "$work"/bench-*.img "$work"/bench-mnt-*
}
trap cleanup EXIT

table="$results/table.txt"
{
    echo "$(date -u '+%F %H:%M UTC'), $(lscpu | sed -n 's/^Model name: *//p' | head -1)," \
        "$(nproc) processors usable (sched_getaffinity), load $(cut -d' ' -f1-3 /proc/loadavg)"
    printf '%-6s %-9s %8s %6s %-22s %10s %10s %7s %8s\n' fs input size slots against \
        'against ms' 'sp ms' ratio 'sp RSS'
} | tee "$table"

# One busy loop per usable CPU, each pinned to its own, until stop_busy.
start_busy() {
    local cpu
    for cpu in $(taskset -cp $$ | sed 's/.*: //' | python3 -c 'import sys
for part in sys.stdin.read().strip().split(","):
    a, _, b = part.partition("-")
    print(*range(int(a), int(b or a) + 1))'); do
        taskset -c "$cpu" bash -c 'while :; do :; done' &
        busy+=($!)
    done
    sleep 1 # every loop running
}
stop_busy() {
    local pid
    for pid in "${busy[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    busy=()
}

load() {
    echo "load average $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$table"
}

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
    if mountpoint -q "$where"; then echo "$where"; return; fi
    truncate -s 6G "$image"
    "${mkfs[@]}" "$image" >/dev/null
    device=$(losetup --direct-io=on --find --show "$image")
    mkdir -p "$where"
    mount "$device" "$where"
    losetup -d "$device" # detached once unmounted
    echo "$where"
}

# Makes DIR/tool.exe of SHAPE, MIB and SLOTS, checks one run of slotpatch
# on it against the expected bytes, and puts the target back; prints the
# slot count. The input ends in the page cache.
prepare() { # dir shape mib slots
    local dir=$1 t="$1/tool.exe" expected="$scratch/expected" count
    rm -f "$dir/tool.exe" "$dir/tool.bak" "$dir/out"
    count=$("$make_input" "$2" "$3" "$t" $4)
    "$make_input" "$2" "$3" "$expected" $4 --patched >/dev/null
    sync
    "$slotpatch" "$t" "$defs" | grep -c '^Found keyword$' >"$scratch/notices" || true
    cmp -s "$t" "$expected" || { echo "run.sh: $dir $2: slotpatch's output differs" >&2; exit 1; }
    [[ $(cat "$scratch/notices") == "$count" ]] ||
        { echo "run.sh: $dir $2: not one notice per slot" >&2; exit 1; }
    mv -f "$dir/tool.bak" "$t"
    rm -f "$expected"
    sync
    cat "$t" >/dev/null
    echo "$count"
}

rss() { # dir [command prefix...]
    local dir=$1
    shift
    "$@" /usr/bin/time -f %M -o "$scratch/rss" "$slotpatch" "$dir/tool.exe" "$defs" >/dev/null
    mv -f "$dir/tool.bak" "$dir/tool.exe"
    echo "$(($(cat "$scratch/rss") / 1024)) MiB"
}

# The read pass and the patch in turn, both pinned to CPUS, RUNS rounds
# after two of warm-up; prints the two medians.
pinned_rounds() { # dir cpus tag
    python3 - "$1" "$2" "$slotpatch" "$defs" "$runs" "$results/$3.txt" <<'PY'
import os, statistics, subprocess, sys, time
dir, cpus, slotpatch, defs, runs, out = sys.argv[1:]
t, bak = dir + "/tool.exe", dir + "/tool.bak"
def timed(cmd):
    if os.path.exists(bak):
        os.replace(bak, t)
    start = time.perf_counter()
    subprocess.run(["taskset", "-c", cpus] + cmd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start
read = ["dd", "if=" + t, "of=/dev/null", "bs=1M"]
patch = [slotpatch, t, defs]
a, s = [], []
for round in range(int(runs) + 2):
    x = timed(read); y = timed(patch)
    if round >= 2:
        a.append(x); s.append(y)
if os.path.exists(bak):
    os.replace(bak, t)
with open(out, "w") as f:
    f.write("\n".join("%.3f %.3f" % (x * 1000, y * 1000) for x, y in zip(a, s)) + "\n")
print("%.2f %.2f" % (statistics.median(a) * 1000, statistics.median(s) * 1000))
PY
}

# The first N of the usable CPUs, as taskset takes them.
first_cpus() { # n
    taskset -cp $$ | sed 's/.*: //' | python3 -c 'import sys
cpus = []
for part in sys.stdin.read().strip().split(","):
    a, _, b = part.partition("-")
    cpus += range(int(a), int(b or a) + 1)
print(",".join(map(str, cpus[:int(sys.argv[1])])))' "$1"
}

# The curve: the XFS and btrfs cases pinned to 1, 2, 4, 8 and every CPU,
# quiet on both, then busy on both (so that no quiet figure follows the busy
# loops' load); then the futex calls of one quiet run on each.
curve() {
    local fs dir count all n cpus state read_ms sp_ms mem dirs=() counts=()
    command -v taskset >/dev/null || { echo "curve skipped: needs taskset" | tee -a "$table"; return; }
    for fs in xfs btrfs; do
        dir=$(loop_fs "$fs")
        [[ -n "$dir" ]] || { echo "$fs curve skipped" | tee -a "$table"; continue; }
        dirs+=("$fs:$dir")
        counts+=("$(prepare "$dir" random 1024 4)")
    done
    all=$(nproc)
    for state in quiet busy; do
        [[ $state == busy ]] && start_busy
        for k in "${!dirs[@]}"; do
            fs=${dirs[k]%%:*} dir=${dirs[k]#*:} count=${counts[k]}
            cat "$dir/tool.exe" >/dev/null
            for n in 1 2 4 8 "$all"; do
                ((n <= all)) || continue
                [[ $n == 8 && $all == 8 ]] && continue # the same as every CPU
                load
                cpus=$(first_cpus "$n")
                read -r read_ms sp_ms <<<"$(pinned_rounds "$dir" "$cpus" "$fs-curve-$state-$n")"
                mem=$(rss "$dir" taskset -c "$cpus")
                line "$fs" random 1024 "$count" "dd, $n CPU$( ((n > 1)) && echo s) $state" \
                    "$read_ms" "$sp_ms" "$mem"
            done
        done
        [[ $state == busy ]] && stop_busy
    done
    for k in "${!dirs[@]}"; do
        fs=${dirs[k]%%:*} dir=${dirs[k]#*:}
        if command -v strace >/dev/null; then
            strace -f -c -o "$scratch/strace" "$slotpatch" "$dir/tool.exe" "$defs" >/dev/null
            mv -f "$dir/tool.bak" "$dir/tool.exe"
            echo "$fs strace -f -c of one run, every CPU: $(awk '$NF == "futex" {print $4}' \
                "$scratch/strace") futex calls" | tee -a "$table"
        fi
        rm -f "$dir/tool.exe" "$dir/tool.bak"
    done
}

line() { # fs input mib slots against against_ms sp_ms rss
    python3 -c 'import sys; a = sys.argv[1:]
print("%-6s %-9s %4s MiB %6s %-22s %10.1f %10.1f %6.2fx %8s" % (
    a[0], a[1], a[2], a[3], a[4], float(a[5]), float(a[6]), float(a[6]) / float(a[5]), a[7]))' "$@" |
        tee -a "$table"
}

# Both against the read pass in one hyperfine run; prints the two medians.
against_read() { # dir tag
    local t="$1/tool.exe"
    hyperfine -N --style none --runs "$runs" --warmup 2 --export-json "$results/$2.json" \
        --prepare "sh -c '[ -e $1/tool.bak ] && mv -f $1/tool.bak $t || true'" \
        "dd if=$t of=/dev/null bs=1M" "$slotpatch $t $defs" >/dev/null
    [[ -e "$1/tool.bak" ]] && mv -f "$1/tool.bak" "$t"
    python3 -c "import json,sys; r=json.load(open(sys.argv[1]))['results']
print(' '.join('%.2f' % (x['median'] * 1000) for x in r))" "$results/$2.json"
}

# Pairs in turn: a fresh copy, AGAINST, a fresh copy, the patch (each as
# `sh -c` alike); prints the medians of each and of the pairs' ratios.
pairs_in_turn() { # dir against-command tag
    python3 - "$1" "$2" "$slotpatch" "$defs" "$pairs" "$results/$3.txt" <<'PY'
import os, statistics, subprocess, sys, time
dir, against, slotpatch, defs, pairs, out = sys.argv[1:]
t, bak = dir + "/tool.exe", dir + "/tool.bak"
def fresh():
    if os.path.exists(bak):
        os.replace(bak, t)
    for name in ("out",):
        try: os.remove(dir + "/" + name)
        except FileNotFoundError: pass
def timed(cmd):
    fresh()
    start = time.perf_counter()
    subprocess.run(["sh", "-c", cmd], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start
a, s, r = [], [], []
for _ in range(int(pairs)):
    x = timed(against); y = timed(f"{slotpatch} {t} {defs}")
    a.append(x); s.append(y); r.append(y / x)
fresh()
with open(out, "w") as f:
    f.write("\n".join("%.3f %.3f" % (x * 1000, y * 1000) for x, y in zip(a, s)) + "\n")
print("%.2f %.2f %.3f" % (statistics.median(a) * 1000, statistics.median(s) * 1000, statistics.median(r)))
PY
}

pair_line() { # fs input mib slots against medians...
    local against_ms=$6 sp_ms=$7 ratio=$8 mem=$9
    python3 -c 'import sys; a = sys.argv[1:]
print("%-6s %-9s %4s MiB %6s %-22s %10.1f %10.1f %6.2fx %8s  (median of %s pairwise ratios)" % (
    a[0], a[1], a[2], a[3], a[4], float(a[5]), float(a[6]), float(a[7]), a[8], a[9]))' \
        "$1" "$2" "$3" "$4" "$5" "$against_ms" "$sp_ms" "$ratio" "$mem" "$pairs" | tee -a "$table"
}

IFS=, read -ra wanted <<<"$rows"
for row in "${wanted[@]}"; do
    load
    case "$row" in
    curve) curve ;;
    dense)
        dir=$(loop_fs xfs)
        [[ -n "$dir" ]] || { echo "$row skipped" | tee -a "$table"; continue; }
        # 1 GiB / 272 slots: one every 272 bytes.
        count=$(prepare "$dir" random 1024 3947580)
        read -r read_ms sp_ms <<<"$(against_read "$dir" xfs-dense)"
        line xfs dense 1024 "$count" "dd read" "$read_ms" "$sp_ms" "$(rss "$dir")"
        rm -f "$dir/tool.exe" "$dir/tool.bak"
        ;;
    xfs | btrfs)
        dir=$(loop_fs "$row")
        [[ -n "$dir" ]] || { echo "$row skipped" | tee -a "$table"; continue; }
        count=$(prepare "$dir" random 1024 4)
        read -r read_ms sp_ms <<<"$(against_read "$dir" "$row-random")"
        line "$row" random 1024 "$count" "dd read" "$read_ms" "$sp_ms" "$(rss "$dir")"
        rm -f "$dir/tool.exe" "$dir/tool.bak"
        ;;
    nearmiss)
        dir=$(loop_fs xfs)
        [[ -n "$dir" ]] || { echo "$row skipped" | tee -a "$table"; continue; }
        for shape in nearmiss probes; do
            count=$(prepare "$dir" "$shape" 1024 "")
            read -r read_ms sp_ms <<<"$(against_read "$dir" "xfs-$shape")"
            line xfs "$shape" 1024 "$count" "dd read" "$read_ms" "$sp_ms" "$(rss "$dir")"
        done
        rm -f "$dir/tool.exe" "$dir/tool.bak"
        ;;
    tmpfs | ext4)
        if [[ $row == tmpfs ]]; then
            dir="$scratch/tmpfs"
            mkdir -p "$dir"
            against="cat $dir/tool.exe > $dir/out"
        else
            dir=$(loop_fs ext4)
            [[ -n "$dir" ]] || { echo "$row skipped" | tee -a "$table"; continue; }
            against="cat $dir/tool.exe > $dir/out && sync $dir/out"
        fi
        count=$(prepare "$dir" random 512 "")
        read -r a s r <<<"$(pairs_in_turn "$dir" "$against" "$row-random")"
        pair_line "$row" random 512 "$count" "cat$([[ $row == ext4 ]] && echo ' && sync')" \
            "$a" "$s" "$r" "$(rss "$dir")"
        rm -f "$dir/tool.exe" "$dir/tool.bak" "$dir/out"
        ;;
    small)
        dir=$(loop_fs ext4)
        [[ -n "$dir" ]] || { echo "$row skipped" | tee -a "$table"; continue; }
        count=$(prepare "$dir" random 1 1)
        read -r a s r <<<"$(pairs_in_turn "$dir" "$minimal $dir/tool.exe $defs" ext4-small)"
        pair_line ext4 random 1 "$count" "minimal" "$a" "$s" "$r" "$(rss "$dir")"
        rm -f "$dir/tool.exe" "$dir/tool.bak"
        ;;
    *) echo "run.sh: unknown row $row" >&2; exit 2 ;;
    esac
done
cat <<'EOF' | tee -a "$table"
ms: medians of whole runs, input in the page cache, slotpatch syncing what it writes.
ratio: sp ms / against ms (xfs, btrfs, nearmiss rows), else the median of the pairwise ratios.
sp RSS: slotpatch's peak resident memory (GNU time %M) in one run.
EOF
