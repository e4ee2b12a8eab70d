#!/usr/bin/env bash
# The whole benchmark in one command: ensemble patches against bsdiff,
# xdelta3 and zstd on every pair of the corpus (bench/corpus.sh), and the
# updater's SHA-512 file check against sha512sum and `openssl speed`. It
# rewrites the measured section of BENCHMARKS.md and the plots and raw
# figures under doc/benchmarks/.
#
#   bench/run.sh [BUILD_DIR]                   (default: build)
#
# Environment:
#   OV3_BENCH_CACHE   corpus folder (default bench/.cache); fetched when its
#                     READY file is missing
#   BENCH_PAIRS       only pairs whose READY line matches this extended regex
#                     (to try the script; a published run leaves it unset)
#   BENCH_TIMEOUT     seconds one command may take (default 3600); a command
#                     that runs longer is stopped and its cell reads "timeout"
#   BENCH_SHA_MIB     size of the SHA-512 test file in MiB (default 512)
#   BENCH_SHORT_RUNS  how often a short command runs (default 20): applies
#                     of new files below 20 MB, makes of new files below 1 MiB
#   BENCH_PARTS       what to measure: "patches", "sha" or both (the
#                     default); a part left out keeps its last figures
#   OVPATCH_ZERO_FLAG the `ovpatch make` option that writes a patch without
#                     elements (a plain binary diff of the whole file inside
#                     the ensemble format), by default --no-elements; set
#                     empty, that column stays empty
#
# Each command runs once under GNU time: wall seconds, CPU seconds (user +
# system) and peak resident memory. Short commands then run BENCH_SHORT_RUNS
# times under `perf stat` (GNU time over a loop where perf cannot count),
# and their times are the mean of those runs. The machine this runs on is shared, so
# the load average at the start and at the end goes into the report, and CPU
# time is the fairer figure to compare. Every patch is applied and the result
# compared with the new file; a mismatch stops the run.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$(realpath -m "${1:-build}")
OVPATCH=$BUILD/bin/ovpatch
CHECK_TEST=$BUILD/tests/src_fileops_checksignaturetaskspecification_test
SHA_TEST=$BUILD/tests/src_crypto_sha512_test
PARTS=${BENCH_PARTS:-patches sha}
export OV3_BENCH_CACHE=${OV3_BENCH_CACHE:-$ROOT/bench/.cache}
TIMEOUT=${BENCH_TIMEOUT:-3600}
SHORT_RUNS=${BENCH_SHORT_RUNS:-20}
SHA_MIB=${BENCH_SHA_MIB:-512}
OUT=$ROOT/doc/benchmarks
WORK=$(mktemp -d "${TMPDIR:-/tmp}/ov3bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

for f in "$OVPATCH" "$CHECK_TEST" "$SHA_TEST"; do
    [ -x "$f" ] || {
        echo "missing $f: build first (./build.sh build)" >&2
        exit 1
    }
done

# The peers and the plotting library come from Debian (hence Debian's own
# python3, whatever else PATH offers).
missing=()
for tool in bsdiff xdelta3 zstd openssl; do command -v $tool >/dev/null || missing+=($tool); done
[ -x /usr/bin/time ] || missing+=(time)
/usr/bin/python3 -c 'import matplotlib' 2>/dev/null || missing+=(python3-matplotlib)
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
fi

# perf times the short commands where the kernel lets it count; GNU time
# over a loop of runs stands in otherwise (so a failed install is no reason
# to stop).
if ! command -v perf >/dev/null; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends linux-perf \
        >/dev/null 2>&1 || true
fi
PERF=$(command -v perf || true)
[ -z "$PERF" ] || "$PERF" stat -x, -e task-clock -o /dev/null -- true 2>/dev/null || PERF=""

[[ $PARTS != *patches* ]] || [ -f "$OV3_BENCH_CACHE/READY" ] || bench/corpus.sh

mkdir -p "$OUT"
RESULTS=$OUT/patches.tsv
SHA=$OUT/sha512.tsv
META=$OUT/run.txt

# A part measured alone keeps the other part's run notes: those of the last
# run that measured patches, which a run of the SHA-512 part alone carries
# on as its own patches_ lines.
if [[ $PARTS != *patches* ]] && [ -f "$META" ]; then
    if grep -q '^patches_' "$META"; then
        sed -n 's/^patches_//p' "$META" >"$META.patches"
    else
        mv "$META" "$META.patches"
    fi
fi
{
    echo "date $(date -u +%Y-%m-%dT%H:%MZ) (measured: $PARTS)"
    echo "cores $(nproc)"
    echo "memory_gib $(awk '/MemTotal/ { printf "%.0f", $2 / 1048576 }' /proc/meminfo)"
    echo "cpu $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)"
    echo "commit $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src deps tools || echo +changes)"
    echo "load_start $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "timeout $TIMEOUT"
    [[ $PARTS != *sha* ]] || echo "sha_mib $SHA_MIB"
    echo "short_runs $SHORT_RUNS"
    echo "short_timer $([ -n "$PERF" ] && echo perf || echo time)"
} >"$META"

# measure COMMAND... : runs the command under GNU time and prints
# "wall cpu peak-KiB", or "timeout" / "failed" in all three. With REPEAT=N
# set, the times are the mean of N runs: GNU time counts in hundredths of a
# second, too coarse for one apply of a small file. perf, where it is there,
# times those runs (its task clock counts the command's CPU time in
# nanoseconds); the peak comes from the first run under GNU time either way.
measure() {
    local status=0 n=${REPEAT:-1}
    if [ "$n" -gt 1 ] && [ -n "$PERF" ]; then
        timeout "$TIMEOUT" /usr/bin/time -f "%e %U %S %M" -o "$WORK/time" "$@" \
            >"$WORK/cmd.out" 2>&1 || status=$?
        if [ $status -eq 0 ]; then
            timeout "$TIMEOUT" "$PERF" stat -r "$n" -x, -e task-clock,duration_time \
                -o "$WORK/perf" -- "$@" >/dev/null 2>&1 || status=$?
        fi
    else
        timeout "$TIMEOUT" /usr/bin/time -f "%e %U %S %M" -o "$WORK/time" \
            sh -c 'n=$1; shift; for _ in $(seq "$n"); do "$@" || exit; done' sh "$n" "$@" \
            >"$WORK/cmd.out" 2>&1 || status=$?
    fi
    if [ $status -eq 124 ]; then
        echo "timeout timeout timeout"
    elif [ $status -ne 0 ]; then
        echo "command failed ($status): $*" >&2
        tail -5 "$WORK/cmd.out" >&2
        echo "failed failed failed"
    elif [ "$n" -gt 1 ] && [ -n "$PERF" ]; then
        # perf's CSV: "value,unit,event,..."; task-clock in msec, duration_time in ns.
        awk -F, -v peak="$(awk '{ print $4 }' "$WORK/time")" '
            $3 == "task-clock" { cpu = $1 / 1000 }
            $3 == "duration_time" { wall = $1 / 1e9 }
            END { printf "%.4f %.4f %d\n", wall, cpu, peak }' "$WORK/perf"
    else
        awk -v n="$n" '{ printf "%.3f %.3f %d\n", $1 / n, ($2 + $3) / n, $4 }' "$WORK/time"
    fi
}

# tool_run TOOL OLD NEW: makes and applies one patch, checks the result and
# prints one line of patches.tsv without the pair's own columns.
tool_run() {
    local tool=$1 old=$2 new=$3 patch=$WORK/patch out=$WORK/out
    local make apply
    rm -f "$patch" "$out"
    # Applies of files below 20 MB, and makes of files below 1 MiB, take a
    # few milliseconds: they run REPEAT times and show the mean.
    local REPEAT=1 MAKE_REPEAT=1
    [ "$(stat -c %s "$new")" -lt $((20 << 20)) ] && REPEAT=$SHORT_RUNS
    [ "$(stat -c %s "$new")" -lt $((1 << 20)) ] && MAKE_REPEAT=$SHORT_RUNS
    case $tool in
    ovpatch)
        make=$(REPEAT=$MAKE_REPEAT measure "$OVPATCH" make "$old" "$new" "$patch")
        apply=$(measure "$OVPATCH" apply "$old" "$patch" "$out")
        ;;
    ovpatch-zero)
        make=$(REPEAT=$MAKE_REPEAT measure "$OVPATCH" make $OVPATCH_ZERO_FLAG "$old" "$new" "$patch")
        apply=$(measure "$OVPATCH" apply "$old" "$patch" "$out")
        ;;
    bsdiff)
        make=$(REPEAT=$MAKE_REPEAT measure bsdiff "$old" "$new" "$patch")
        apply=$(measure bspatch "$old" "$out" "$patch")
        ;;
    xdelta3)
        # The source window covers the whole old file (the default 64 MiB
        # would hide most of a large old file from the matcher).
        local window=$((64 << 20))
        while [ $window -lt "$(stat -c %s "$old")" ]; do window=$((window * 2)); done
        make=$(REPEAT=$MAKE_REPEAT measure xdelta3 -9 -B $window -f -e -s "$old" "$new" "$patch")
        apply=$(measure xdelta3 -B $window -f -d -s "$old" "$patch" "$out")
        ;;
    zstd)
        make=$(REPEAT=$MAKE_REPEAT measure zstd -q -f -19 --long=31 --patch-from="$old" "$new" -o "$patch")
        apply=$(measure zstd -q -f -d --long=31 --patch-from="$old" "$patch" -o "$out")
        ;;
    esac
    local size=-
    # A size counts only for a patch that was made and applied in time.
    if [ -f "$patch" ] && [ -f "$out" ] && [[ $make != t* && $make != f* && $apply != t* && $apply != f* ]]; then
        if ! cmp -s "$new" "$out"; then
            echo "$tool: the applied patch does not give the new file ($new)" >&2
            exit 1
        fi
        size=$(stat -c %s "$patch")
    fi
    echo "$tool $size $make $apply" | tr ' ' '\t'
}

if [[ $PARTS == *patches* ]]; then
    echo -e "kind\tname\told_bytes\tnew_bytes\ttool\tpatch_bytes\tmake_wall_s\tmake_cpu_s\tmake_peak_kib\tapply_wall_s\tapply_cpu_s\tapply_peak_kib" >"$RESULTS"
    tools=(ovpatch bsdiff xdelta3 zstd)
    OVPATCH_ZERO_FLAG=${OVPATCH_ZERO_FLAG---no-elements}
    [ -n "$OVPATCH_ZERO_FLAG" ] && tools=(ovpatch ovpatch-zero bsdiff xdelta3 zstd)
    while read -r old new kind; do
        [ -n "$kind" ] || continue
        if [ -n "${BENCH_PAIRS:-}" ] && ! [[ "$old $new $kind" =~ $BENCH_PAIRS ]]; then
            continue
        fi
        # The pair's name: the file and the folders of the two packages
        # (PACKAGE_ARCH_VERSION) it comes from.
        name="${old##*/} $(echo "${old#"$OV3_BENCH_CACHE"/pkg/}" | cut -d/ -f1)"
        name="$name $(echo "${new#"$OV3_BENCH_CACHE"/pkg/}" | cut -d/ -f1)"
        echo "$(date -u +%H:%M) $kind $name" >&2
        for tool in "${tools[@]}"; do
            line=$(tool_run "$tool" "$old" "$new")
            printf '%s\t%s\t%s\t%s\t%s\n' "$kind" "$name" "$(stat -c %s "$old")" "$(stat -c %s "$new")" "$line" >>"$RESULTS"
        done
    done <"$OV3_BENCH_CACHE/READY"
fi

if [[ $PARTS == *sha* ]]; then
    # SHA-512: the same file, read from the page cache, by sha512sum and by the
    # updater's check; libcrypto's own in-memory speed on one core for scale.
    head -c "$((SHA_MIB << 20))" /dev/urandom >"$WORK/sha.bin"
    HASH=$(sha512sum "$WORK/sha.bin" | cut -d' ' -f1)
    # sha_row RUN TOOL "wall cpu peak": MiB per CPU second and per wall second.
    sha_row() {
        read -r w c m <<<"$3"
        awk -v r="$1" -v t="$2" -v mib="$SHA_MIB" -v w="$w" -v c="$c" -v m="$m" \
            'BEGIN { printf "%s\t%s\t%.0f\t%.0f\t%s\n", r, t, mib / c, mib / w, m }' >>"$SHA"
    }
    echo -e "run\ttool\tmib_per_cpu_s\tmib_per_wall_s\tpeak_kib" >"$SHA"
    for run in 1 2 3; do
        # openssl prints thousands of bytes hashed per second of CPU time, in
        # 16 KiB calls on one core.
        speed=$(openssl speed -seconds 3 -bytes 16384 sha512 2>/dev/null | awk '$1 == "sha512" { sub("k", "", $2); printf "%.0f", $2 * 1000 / 1048576 }')
        echo -e "$run\topenssl speed\t$speed\t-\t-" >>"$SHA"
        sha_row $run sha512sum "$(measure sha512sum "$WORK/sha.bin")"
        times=$(OV3_BENCH_FILE=$WORK/sha.bin OV3_BENCH_SHA512=$HASH QT_QPA_PLATFORM=offscreen \
            measure "$CHECK_TEST" --gtest_also_run_disabled_tests --gtest_filter='CheckSignatureBenchmark.*')
        grep -q "PASSED.*1 test" "$WORK/cmd.out" || {
            echo "the updater's SHA-512 check failed on the test file" >&2
            cat "$WORK/cmd.out" >&2
            exit 1
        }
        sha_row $run CheckSigFunc "$times"
        # The check reads the file on a second thread; the thread that hashes
        # times itself.
        echo -e "$run\tCheckSigFunc hashing thread\t$(awk '/^Hashing thread:/ { print $3 }' "$WORK/cmd.out")\t-\t-" >>"$SHA"
        # The same hash code in memory, the file reads left out.
        "$SHA_TEST" --gtest_also_run_disabled_tests --gtest_filter='Sha512Benchmark.*' >"$WORK/cmd.out" 2>&1
        echo -e "$run\tSha512 in memory\t$(awk '/^Sha512 in memory:/ { print $4 }' "$WORK/cmd.out")\t-\t-" >>"$SHA"
    done
fi

echo "load_end $(cut -d' ' -f1-3 /proc/loadavg)" >>"$META"
[ -f "$META.patches" ] && sed 's/^/patches_/' "$META.patches" >>"$META" && rm "$META.patches"
/usr/bin/python3 bench/report.py "$OUT" BENCHMARKS.md
echo "BENCHMARKS.md and $OUT updated" >&2
