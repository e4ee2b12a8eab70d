#!/usr/bin/env bash
# Patch sizes only, quickly: for every pair of the benchmark corpus, the size
# of `ovpatch make`'s patch, of its patch without elements and of the peers'
# patches (bsdiff, `xdelta3 -9`, `zstd -19 --long=31 --patch-from`), as a
# Markdown table with the ratio over bsdiff and the geometric means. Nothing
# is timed (bench/run.sh does that); each ovpatch patch is applied and the
# result compared with the new file, and a mismatch stops the script.
#
#   bench/sizes.sh [BUILD_DIR]              (default: build)
#
# Environment:
#   OV3_BENCH_CACHE  corpus folder with its READY file (default bench/.cache;
#                    bench/corpus.sh fetches it)
#   BENCH_PAIRS      only pairs whose READY line matches this extended regex
#   BENCH_MAX_BYTES  pairs whose new file is larger are skipped (default
#                    100000000, which leaves out the large pair)
#   SIZES_TSV        also write the figures to this file, tab-separated
#
# The peers' sizes depend only on the pair, so they are kept in
# bench/work/peer-sizes.tsv and computed once per pair and peer.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$(realpath -m "${1:-build}")
OVPATCH=$BUILD/bin/ovpatch
CACHE=${OV3_BENCH_CACHE:-$ROOT/bench/.cache}
MAX_BYTES=${BENCH_MAX_BYTES:-100000000}
[ -x "$OVPATCH" ] || {
    echo "missing $OVPATCH: build the ovpatch target first" >&2
    exit 1
}
[ -f "$CACHE/READY" ] || {
    echo "no corpus in $CACHE: run bench/corpus.sh (or set OV3_BENCH_CACHE)" >&2
    exit 1
}
for tool in bsdiff xdelta3 zstd; do
    command -v $tool >/dev/null || {
        echo "missing $tool (Debian packages bsdiff, xdelta3, zstd)" >&2
        exit 1
    }
done

mkdir -p bench/work
PEERS=bench/work/peer-sizes.tsv
touch "$PEERS"
WORK=$(mktemp -d "$ROOT/bench/work/sizes.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# peer_size TOOL OLD NEW: the peer's patch size, from the cache when the
# pair's files are unchanged (their sizes and times are part of the key).
peer_size() {
    local tool=$1 old=$2 new=$3 key size
    key="$tool $old $(stat -c %s.%Y "$old") $new $(stat -c %s.%Y "$new")"
    size=$(awk -F'\t' -v k="$key" '$1 == k { s = $2 } END { print s }' "$PEERS")
    if [ -z "$size" ]; then
        local patch=$WORK/peer
        rm -f "$patch"
        case $tool in
        bsdiff) bsdiff "$old" "$new" "$patch" ;;
        xdelta3)
            # The source window covers the whole old file, as in bench/run.sh.
            local window=$((64 << 20))
            while [ $window -lt "$(stat -c %s "$old")" ]; do window=$((window * 2)); done
            xdelta3 -9 -B $window -f -e -s "$old" "$new" "$patch"
            ;;
        # zstd prints tuning notes on stderr for large inputs.
        zstd) zstd -q -f -19 --long=31 --patch-from="$old" "$new" -o "$patch" 2>/dev/null ;;
        esac
        size=$(stat -c %s "$patch")
        printf '%s\t%s\n' "$key" "$size" >>"$PEERS"
    fi
    echo "$size"
}

echo "| pair | kind | ovpatch | no elements | bsdiff | xdelta3 -9 | zstd -19 --long=31 | ovpatch / bsdiff | smaller peers |"
echo "|---|---|---:|---:|---:|---:|---:|---:|---|"
[ -z "${SIZES_TSV:-}" ] || echo -e "pair\tkind\tovpatch\tno_elements\tbsdiff\txdelta3\tzstd" >"$SIZES_TSV"
ratios=$WORK/ratios
: >"$ratios"
while read -r old new kind; do
    [ -n "$kind" ] || continue
    if [ -n "${BENCH_PAIRS:-}" ] && ! [[ "$old $new $kind" =~ $BENCH_PAIRS ]]; then
        continue
    fi
    [ "$(stat -c %s "$new")" -le "$MAX_BYTES" ] || continue
    name=$(basename "$old")
    # The maker logs the size of each patch it made before keeping one.
    "$OVPATCH" --verbose make "$old" "$new" "$WORK/patch" >"$WORK/log" 2>&1 || {
        echo "ovpatch make failed on $old -> $new" >&2
        tail -5 "$WORK/log" >&2
        exit 1
    }
    "$OVPATCH" apply "$old" "$WORK/patch" "$WORK/out" || {
        echo "ovpatch apply failed on the patch for $new" >&2
        exit 1
    }
    cmp -s "$new" "$WORK/out" || {
        echo "the ovpatch patch does not give the new file: $new" >&2
        exit 1
    }
    ours=$(stat -c %s "$WORK/patch")
    zero=$(sed -n 's/.*patch without elements: \([0-9]*\) bytes.*/\1/p' "$WORK/log" | tail -1)
    # Where the estimates leave no doubt, the maker does not make that patch.
    if [ -z "$zero" ] && "$OVPATCH" make --no-elements "$old" "$new" "$WORK/zero" >/dev/null 2>&1; then
        zero=$(stat -c %s "$WORK/zero")
    fi
    zero=${zero:--}
    b=$(peer_size bsdiff "$old" "$new")
    x=$(peer_size xdelta3 "$old" "$new")
    z=$(peer_size zstd "$old" "$new")
    smaller=""
    [ "$b" -lt "$ours" ] && smaller="$smaller bsdiff"
    [ "$x" -lt "$ours" ] && smaller="$smaller xdelta3"
    [ "$z" -lt "$ours" ] && smaller="$smaller zstd"
    [ "$zero" != - ] && [ "$zero" -lt "$ours" ] && smaller="$smaller no-elements"
    ratio=$(awk -v a="$ours" -v b="$b" 'BEGIN { printf "%.3f", a / b }')
    echo "$kind $ratio" >>"$ratios"
    echo "| $name | $kind | $ours | $zero | $b | $x | $z | $ratio |${smaller:- –} |"
    [ -z "${SIZES_TSV:-}" ] || echo -e "$name\t$kind\t$ours\t$zero\t$b\t$x\t$z" >>"$SIZES_TSV"
done <"$CACHE/READY"

# Geometric means of ovpatch over bsdiff: ELF pairs, PE pairs, all.
awk '
    { l = log($2); all += l; n++ }
    $1 ~ /^elf/ { elf += l; ne++ }
    $1 ~ /^pe/ { pe += l; np++ }
    END {
        printf "\nGeometric mean of ovpatch / bsdiff:"
        if (ne) printf " ELF (%d) %.3f,", ne, exp(elf / ne)
        if (np) printf " PE (%d) %.3f,", np, exp(pe / np)
        if (n) printf " all (%d) %.3f", n, exp(all / n)
        printf "\n"
    }' "$ratios"
