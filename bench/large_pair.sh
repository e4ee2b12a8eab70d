#!/usr/bin/env bash
# Patch making and applying on the corpus's executable of 100 MB and more
# (bench/corpus.sh), alone: `ovpatch make` / `ovpatch apply` and the peers
# zstd and (with BENCH_BSDIFF=1, as it takes long and some 17 times the old
# size in memory) bsdiff. Prints one Markdown table row per tool; every
# patch is applied and the result compared with the new file. The table of
# BENCHMARKS.md's "Executables of 100 MB and more" comes from here.
#
#   bench/large_pair.sh [BUILD_DIR]            (default: build)
#
# Environment: OV3_BENCH_CACHE as for bench/run.sh; BENCH_TIMEOUT, seconds
# one command may take (default 3600); BENCH_BSDIFF=1 adds bsdiff;
# BENCH_TOOLS, the tools to run (default "ovpatch zstd").
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath -m "${1:-build}")
OVPATCH=$BUILD/bin/ovpatch
export OV3_BENCH_CACHE=${OV3_BENCH_CACHE:-$PWD/bench/.cache}
TIMEOUT=${BENCH_TIMEOUT:-3600}
[ -x "$OVPATCH" ] || {
    echo "missing $OVPATCH: build first (./build.sh build)" >&2
    exit 1
}
[ -f "$OV3_BENCH_CACHE/READY" ] || bench/corpus.sh
WORK=$(mktemp -d "${TMPDIR:-/tmp}/ov3large.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# The first pair whose new file has 100 MB or more.
old="" new=""
while read -r o n kind; do
    if [ -n "$kind" ] && [ "$(stat -c %s "$n")" -ge 100000000 ]; then
        old=$o new=$n
        break
    fi
done <"$OV3_BENCH_CACHE/READY"
[ -n "$old" ] || {
    echo "no pair of 100 MB or more in $OV3_BENCH_CACHE/READY" >&2
    exit 1
}

# measure COMMAND...: "wall cpu peak-MiB" under GNU time, or "timeout".
measure() {
    local status=0
    timeout "$TIMEOUT" /usr/bin/time -f "%e %U %S %M" -o "$WORK/time" "$@" \
        >"$WORK/cmd.out" 2>&1 || status=$?
    if [ $status -ne 0 ]; then
        echo "command ended with $status: $*" >&2
        tail -3 "$WORK/cmd.out" >&2
        echo "timeout - -"
        return
    fi
    awk '{ printf "%.0f %.0f %.0f\n", $1, $2 + $3, $4 / 1024 }' "$WORK/time"
}

echo "pair: $old ($(stat -c %s "$old") bytes) -> $new ($(stat -c %s "$new") bytes)"
echo "cores $(nproc); load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| tool | patch bytes | make wall s | make CPU s | make peak MiB | apply wall s | apply CPU s | apply peak MiB |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
read -r -a tools <<<"${BENCH_TOOLS:-ovpatch zstd}"
[ "${BENCH_BSDIFF:-0}" = 1 ] && tools+=(bsdiff)
for tool in "${tools[@]}"; do
    patch=$WORK/patch out=$WORK/out
    rm -f "$patch" "$out"
    case $tool in
    ovpatch)
        make=$(measure "$OVPATCH" make "$old" "$new" "$patch")
        apply=$(measure "$OVPATCH" apply "$old" "$patch" "$out")
        ;;
    zstd)
        make=$(measure zstd -q -f -19 --long=31 --patch-from="$old" "$new" -o "$patch")
        apply=$(measure zstd -q -f -d --long=31 --patch-from="$old" "$patch" -o "$out")
        ;;
    bsdiff)
        make=$(measure bsdiff "$old" "$new" "$patch")
        apply=$(measure bspatch "$old" "$out" "$patch")
        ;;
    esac
    size=-
    if [ -f "$out" ] && [[ $make != t* && $apply != t* ]]; then
        cmp -s "$new" "$out" || {
            echo "$tool: the applied patch does not give the new file" >&2
            exit 1
        }
        size=$(stat -c %s "$patch")
    fi
    read -r mw mc mm <<<"$make"
    read -r aw ac am <<<"$apply"
    echo "| $tool | $size | $mw | $mc | $mm | $aw | $ac | $am |"
done
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
