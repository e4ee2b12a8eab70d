#!/usr/bin/env bash
# Apply CPU time and peak memory of `ovpatch apply` against bspatch on the
# corpus's ordinary libraries (bench/corpus.sh), for one build or for two
# builds side by side. Patches are made once with the first build (the
# second build must read the same format); each build's output is compared
# with the new file, and with two builds the two outputs with each other.
# Prints one Markdown table row per pair.
#
#   bench/apply_cpu_memory.sh [BUILD_DIR [OTHER_BUILD_DIR]]   (default: build)
#
# Environment: OV3_BENCH_CACHE as for bench/run.sh; BENCH_RUNS, runs per
# command (default 9); BENCH_PAIRS, an extended regex over READY lines (by
# default the x86-64 libcrypto, libxml2 and postgres, the i386 and armhf
# libcrypto and the x86-64 grub EFI pairs; '.' for every pair, the large
# one included); BENCH_PERF=1 times with `perf stat` instead (below).
#
# The commands of one pair run in turn (before, after, bspatch, before, ...)
# and each ratio is taken run by run, then the median of the ratios: on a
# shared machine that keeps a drift of the load out of the ratio. CPU time
# is user + system, peak memory the maximum resident set.
#
# With BENCH_PERF=1, each command runs as `perf stat -r BENCH_RUNS` twice,
# in turn with the others (before, after, bspatch, before, after, bspatch),
# CPU is the mean task clock of both (user + system, in ms, exact to well
# below a millisecond, which applies of a few milliseconds need), the ratio
# that of the means, and the peak the largest of three runs.
set -euo pipefail
cd "$(dirname "$0")/.."
FIRST=$(realpath -m "${1:-build}")/bin/ovpatch
SECOND=${2:+$(realpath -m "$2")/bin/ovpatch}
RUNS=${BENCH_RUNS:-9}
PAIRS=${BENCH_PAIRS:-'libssl3_amd64.*libcrypto|libxml2_amd64|postgresql-15_amd64|libssl3_i386.*libcrypto|libssl3_armhf.*libcrypto|grubx64'}
export OV3_BENCH_CACHE=${OV3_BENCH_CACHE:-$PWD/bench/.cache}
for tool in "$FIRST" ${SECOND:+"$SECOND"}; do
    [ -x "$tool" ] || {
        echo "missing $tool: build first (./build.sh build)" >&2
        exit 1
    }
done
command -v bsdiff >/dev/null && command -v bspatch >/dev/null && [ -x /usr/bin/time ] &&
    [ -x /usr/bin/python3 ] || {
    echo "needs bsdiff, bspatch, GNU time and python3 (apt-get install bsdiff time python3)" >&2
    exit 1
}
[ -f "$OV3_BENCH_CACHE/READY" ] || bench/corpus.sh
WORK=$(mktemp -d "${TMPDIR:-/tmp}/ov3apply.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# measure NAME COMMAND...: appends "cpu-seconds peak-KiB" to $WORK/NAME.
# CPU time is the kernel's accounting of the finished GNU time process and
# the command it waited for (GNU time itself rounds to 10 ms, too coarse for
# applies of a few tens of milliseconds); the peak is GNU time's, whose own
# small resident set is the floor (a python parent's would be).
measure() {
    local name=$1
    shift
    /usr/bin/python3 -c '
import os, subprocess, sys
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, status, usage = os.wait4(child.pid, 0)
if status != 0:
    sys.exit("failed: " + " ".join(sys.argv[1:]))
print("%.4f" % (usage.ru_utime + usage.ru_stime))
' /usr/bin/time -f %M -o "$WORK/peak" "$@" >"$WORK/cpu"
    echo "$(cat "$WORK/cpu") $(tail -1 "$WORK/peak")" >>"$WORK/$name"
}

# median FILE COLUMN
median() {
    sort -g -k"$2","$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'
}

# ratio A B: median of the run-by-run CPU ratios of two measure files.
ratio() {
    paste "$WORK/$1" "$WORK/$2" | awk '$3 > 0 { print $1 / $3 }' | sort -g |
        awk '{ v[NR] = $1 } END { printf "%.2f", v[int((NR + 1) / 2)] }'
}

# perfms COMMAND...: mean task clock in ms over RUNS runs.
perfms() {
    perf stat -x, -e task-clock -r "$RUNS" "$@" 2>&1 >/dev/null | awk -F, '/task-clock/ { print $1 }'
}

# peak COMMAND...: the largest maximum resident set (KiB) of three runs.
peak() {
    local most=0 kib
    for _ in 1 2 3; do
        /usr/bin/time -o "$WORK/peak" -f %M "$@" >/dev/null 2>&1
        kib=$(tail -1 "$WORK/peak")
        [ "$kib" -gt "$most" ] && most=$kib
    done
    echo "$most"
}

echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "${BENCH_PERF:-}" ]; then
    command -v perf >/dev/null || {
        echo "BENCH_PERF needs perf (apt-get install linux-perf)" >&2
        exit 1
    }
    echo "| pair | kind | old + new MiB | apply CPU ms before / after / bspatch | CPU / bspatch before → after | peak MiB before → after (bspatch) | peak / (old + new) before → after |"
    echo "|---|---|---:|---|---|---|---|"
    grep -E "$PAIRS" "$OV3_BENCH_CACHE/READY" | while read -r old new kind; do
        "$FIRST" make "$old" "$new" "$WORK/patch" >/dev/null
        bsdiff "$old" "$new" "$WORK/bsdiff"
        SECOND=${SECOND:-$FIRST}
        a=() b=() s=()
        for _ in 1 2; do
            a+=("$(perfms "$FIRST" apply "$old" "$WORK/patch" "$WORK/out.a")")
            b+=("$(perfms "$SECOND" apply "$old" "$WORK/patch" "$WORK/out.b")")
            s+=("$(perfms bspatch "$old" "$WORK/out.bs" "$WORK/bsdiff")")
        done
        cmp -s "$WORK/out.a" "$new" && cmp -s "$WORK/out.b" "$new" || {
            echo "a build gave a wrong result for $new" >&2
            exit 1
        }
        pa=$(peak "$FIRST" apply "$old" "$WORK/patch" "$WORK/out.a")
        pb=$(peak "$SECOND" apply "$old" "$WORK/patch" "$WORK/out.b")
        ps=$(peak bspatch "$old" "$WORK/out.bs" "$WORK/bsdiff")
        sum=$(($(stat -c %s "$old") + $(stat -c %s "$new")))
        awk -v name="$(basename "$old")" -v kind="$kind" -v sum="$sum" \
            -v a="${a[*]}" -v b="${b[*]}" -v s="${s[*]}" -v pa="$pa" -v pb="$pb" -v ps="$ps" '
            function mean(list, v) { split(list, v, " "); return (v[1] + v[2]) / 2 }
            BEGIN {
                ma = mean(a); mb = mean(b); ms = mean(s); m = sum / 1048576
                printf "| %s | %s | %.2f | %.2f / %.2f / %.2f | %.2f → %.2f | %.1f → %.1f (%.1f) | %.2f → %.2f |\n",
                    name, kind, m, ma, mb, ms, ma / ms, mb / ms, pa / 1024, pb / 1024, ps / 1024,
                    pa / 1024 / m, pb / 1024 / m
            }'
    done
    echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
    exit 0
fi
if [ -n "$SECOND" ]; then
    echo "| pair | old + new (bytes) | CPU before | CPU after | bspatch CPU | before / bspatch | after / bspatch | peak MiB before / after / bspatch | peak / (old + new) before / after |"
    echo "|---|---:|---:|---:|---:|---:|---:|---|---|"
else
    echo "| pair | old + new (bytes) | CPU | bspatch CPU | / bspatch | peak MiB / bspatch | peak / (old + new) |"
    echo "|---|---:|---:|---:|---:|---|---|"
fi
grep -E "$PAIRS" "$OV3_BENCH_CACHE/READY" | while read -r old new kind; do
    package=${old#*/pkg/}
    name="$(basename "$old") ${package%%/*}"
    "$FIRST" make "$old" "$new" "$WORK/patch" >/dev/null
    bsdiff "$old" "$new" "$WORK/bsdiff"
    rm -f "$WORK"/a "$WORK"/b "$WORK"/bs
    for _ in $(seq "$RUNS"); do
        measure a "$FIRST" apply "$old" "$WORK/patch" "$WORK/out.a"
        [ -z "$SECOND" ] || measure b "$SECOND" apply "$old" "$WORK/patch" "$WORK/out.b"
        measure bs bspatch "$old" "$WORK/out.bs" "$WORK/bsdiff"
    done
    cmp -s "$WORK/out.a" "$new" || {
        echo "$FIRST gave a wrong result for $new" >&2
        exit 1
    }
    if [ -n "$SECOND" ]; then
        cmp -s "$WORK/out.b" "$new" && cmp -s "$WORK/out.a" "$WORK/out.b" || {
            echo "$SECOND gave a different result for $new" >&2
            exit 1
        }
    fi
    sum=$(($(stat -c %s "$old") + $(stat -c %s "$new")))
    mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
    times() { awk -v k="$1" -v s="$sum" 'BEGIN { printf "%.1f", k * 1024 / s }'; }
    pa=$(median "$WORK/a" 2) pbs=$(median "$WORK/bs" 2)
    if [ -n "$SECOND" ]; then
        pb=$(median "$WORK/b" 2)
        echo "| $name ($kind) | $sum | $(median "$WORK/a" 1) | $(median "$WORK/b" 1) | $(median "$WORK/bs" 1) | $(ratio a bs) | $(ratio b bs) | $(mib "$pa") / $(mib "$pb") / $(mib "$pbs") | $(times "$pa") / $(times "$pb") |"
    else
        echo "| $name ($kind) | $sum | $(median "$WORK/a" 1) | $(median "$WORK/bs" 1) | $(ratio a bs) | $(mib "$pa") / $(mib "$pbs") | $(times "$pa") |"
    fi
done
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
