#!/usr/bin/env bash
# Patch sizes only, no timing: for every corpus pair below 64 MiB, makes an
# `ovpatch make` patch, applies it and compares the result with the new file,
# and sets its size against bsdiff's. A quick check of what a maker change
# gains, in a few minutes instead of bench/run.sh's hour.
#
#   bench/diff_sizes.sh [BUILD_DIR]        # default build
#   BENCH_PAIRS=REGEX bench/diff_sizes.sh  # only the pairs whose line matches
#
# Environment: OV3_BENCH_CACHE as for bench/run.sh (bench/corpus.sh fetches
# the corpus when it is missing). bsdiff sizes are kept in bench/work/ for the
# next run, since they do not change. Prints a TSV table (pair, kind, ovpatch
# bytes, bsdiff bytes, ratio, make CPU seconds) and the geometric mean of the
# ratios; exits non-zero when a patch does not reproduce the new file.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build}
OVPATCH=$BUILD/bin/ovpatch
export OV3_BENCH_CACHE=${OV3_BENCH_CACHE:-$PWD/bench/.cache}
WORK=bench/work/diff_sizes
# Pairs above this size belong to bench/large_pair.sh.
LIMIT=$((64 << 20))

[ -x "$OVPATCH" ] || { echo "build first: cmake --build $BUILD --target ovpatch" >&2; exit 2; }
command -v bsdiff >/dev/null || { echo "needs bsdiff" >&2; exit 2; }
[ -f "$OV3_BENCH_CACHE/READY" ] || bench/corpus.sh
mkdir -p "$WORK/bsdiff"
trap 'rm -f "$WORK"/patch "$WORK"/out "$WORK"/time' EXIT

printf 'pair\tkind\tovpatch\tbsdiff\tratio\tmake_cpu_s\n'
failed=0
logsum=0
count=0
while read -r old new kind; do
    [ -n "${BENCH_PAIRS:-}" ] && ! [[ "$old $new $kind" =~ $BENCH_PAIRS ]] && continue
    [ "$(stat -c %s "$new")" -gt "$LIMIT" ] && continue
    name="$(basename "$(dirname "$(dirname "$old")")")/$(basename "$old")"
    name=${name//\//_}
    key="$WORK/bsdiff/$(printf '%s %s' "$old" "$new" | sha256sum | cut -c1-16)"
    if [ ! -f "$key" ]; then
        bsdiff "$old" "$new" "$WORK/patch"
        stat -c %s "$WORK/patch" >"$key"
    fi
    bs=$(cat "$key")
    /usr/bin/time -f '%U %S' -o "$WORK/time" "$OVPATCH" make "$old" "$new" "$WORK/patch" >/dev/null
    cpu=$(awk '{ printf "%.2f", $1 + $2 }' "$WORK/time")
    ov=$(stat -c %s "$WORK/patch")
    "$OVPATCH" apply "$old" "$WORK/patch" "$WORK/out" >/dev/null
    if ! cmp -s "$WORK/out" "$new"; then
        echo "MISMATCH: $old -> $new" >&2
        failed=1
    fi
    ratio=$(awk -v a="$ov" -v b="$bs" 'BEGIN { printf "%.4f", a / b }')
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$(basename "$old")" "$kind" "$ov" "$bs" "$ratio" "$cpu"
    logsum=$(awk -v s="$logsum" -v r="$ratio" 'BEGIN { printf "%.10f", s + log(r) }')
    count=$((count + 1))
done <"$OV3_BENCH_CACHE/READY"
[ "$count" -gt 0 ] && awk -v s="$logsum" -v n="$count" \
    'BEGIN { printf "geometric mean of ovpatch / bsdiff over %d pairs: %.4f\n", n, exp(s / n) }'
exit "$failed"
