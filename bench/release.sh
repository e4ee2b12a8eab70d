#!/usr/bin/env bash
# A whole release as a publisher makes one: a client of a few hundred files
# (executables, libraries and their data, from the corpus's packages of
# bench/corpus.sh) in three old builds and a new one, published with
# `ov3-publish release` against all three old builds. Reports wall and CPU
# seconds, the speed-up from one core to two (the same release run once
# under `taskset -c 0` and once on every core, into fresh trees), the bytes
# of the full release and the bytes a user of each old build downloads (from
# the summary the release prints). The release itself checks that every
# package and patch it writes rebuilds its file before listing it, so a run
# that completes has checked them all. Writes a Markdown table to stdout and
# to doc/benchmarks/release.txt.
#
#   bench/release.sh [BUILD_DIR]               (default: build)
#
# Environment: OV3_BENCH_CACHE as for bench/run.sh.
#
# The machine may be shared: the load average at the start and at the end
# goes into the report, and CPU seconds against wall seconds tell how busy
# the release kept the cores whatever else ran.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$(realpath -m "${1:-build}")
PUBLISH=$BUILD/bin/ov3-publish
export OV3_BENCH_CACHE=${OV3_BENCH_CACHE:-$ROOT/bench/.cache}
OUT=$ROOT/doc/benchmarks/release.txt
[ -x "$PUBLISH" ] || {
    echo "missing $PUBLISH: build first (./build.sh build)" >&2
    exit 1
}
[ -x /usr/bin/time ] || {
    echo "missing /usr/bin/time (apt-get install time)" >&2
    exit 1
}
[ -f "$OV3_BENCH_CACHE/READY" ] || bench/corpus.sh
PKG=$OV3_BENCH_CACHE/pkg
mkdir -p bench/work
WORK=$(mktemp -d "$ROOT/bench/work/release.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# The builds, oldest first, as "libssl3 openssl curl libxml2" package
# versions: each old build differs from the new one in some packages, and
# the two newer old builds share some files, so that old builds share
# patches and some of their files need none.
builds=(
    "old1 3.0.17-1_deb12u2 3.0.20-1_deb12u2 7.88.1-10_deb12u5 2.9.14_dfsg-1.3_deb12u4"
    "old2 3.0.20-1_deb12u2 3.0.20-1_deb12u2 7.88.1-10_deb12u5 2.9.14_dfsg-1.3_deb12u4"
    "old3 3.0.20-1_deb12u2 3.0.22-1_deb12u2 7.88.1-10_deb12u15 2.9.14_dfsg-1.3_deb12u4"
    "new 3.0.22-1_deb12u2 3.0.22-1_deb12u2 7.88.1-10_deb12u15 2.9.14_dfsg-1.3_deb12u6"
)
# Copies the regular files of an unpacked package into a build folder, the
# package's own folders kept (links stay out: a build holds files).
add_package() {
    local dir=$PKG/$1 build=$2
    [ -d "$dir" ] || {
        echo "missing $dir in the corpus" >&2
        exit 1
    }
    (cd "$dir" && find . -type f -print0 | xargs -0 cp --parents -t "$build")
}
for line in "${builds[@]}"; do
    read -r name ssl openssl curl xml <<<"$line"
    mkdir -p "$WORK/$name"
    add_package "libssl3_amd64_$ssl" "$WORK/$name"
    add_package "openssl_amd64_$openssl" "$WORK/$name"
    add_package "curl_amd64_$curl" "$WORK/$name"
    add_package "libxml2_amd64_$xml" "$WORK/$name"
done
files=$(find "$WORK/new" -type f | wc -l)
new_bytes=$(du -sb "$WORK/new" | cut -f1)
executables=$(find "$WORK/new" -type f \( -name '*.so*' -o -path '*/bin/*' \) | wc -l)

"$PUBLISH" keygen "$WORK/key.private" "$WORK/key.public" >/dev/null
chmod 600 "$WORK/key.private"

# release NAME [PREFIX...]: publishes the new build into $WORK/NAME under
# GNU time; leaves "wall cpu user sys" in $WORK/NAME.time, the summary in
# $WORK/NAME.out and, twice a second, how many of the release's threads were
# running or ready to run in $WORK/NAME.ready. On a loaded machine the last
# tells whether the release asked for both cores when others took them.
release() {
    local name=$1
    shift
    local status=0
    "$@" /usr/bin/time -f "%e %U %S" -o "$WORK/$name.time" \
        "$PUBLISH" release --new "$WORK/new" --old "$WORK/old1" --old "$WORK/old2" \
        --old "$WORK/old3" --version 2 --version-string 2.0 --channel bench \
        --key "$WORK/key.private" --out "$WORK/$name" \
        >"$WORK/$name.out" 2>"$WORK/$name.err" &
    local timer=$!
    : >"$WORK/$name.ready"
    while kill -0 $timer 2>/dev/null; do
        local pid
        pid=$(pgrep -P $timer || true)
        [ -n "$pid" ] && cat /proc/"$pid"/task/*/stat 2>/dev/null |
            awk '{ sub(/^.*\) /, ""); if (substr($0, 1, 1) == "R") n++ } END { print n + 0 }' \
                >>"$WORK/$name.ready"
        sleep 0.5
    done
    wait $timer || status=$?
    if [ $status -ne 0 ]; then
        echo "ov3-publish release ($name) ended with $status:" >&2
        tail -5 "$WORK/$name.err" >&2
        exit 1
    fi
}
# ready_of NAME: the mean count of ready threads and the share of samples
# with two or more.
ready_of() {
    awk '{ s += $1; n++; if ($1 >= 2) two++ } END { if (n) printf "%.2f %.0f%%", s / n, 100 * two / n; else printf "- -" }' \
        "$WORK/$1.ready"
}
cpu_of() { awk '{ printf "%.1f", $2 + $3 }' "$WORK/$1.time"; }
wall_of() { awk '{ printf "%.1f", $1 }' "$WORK/$1.time"; }

load_start=$(uptime)
release two
release one taskset -c 0
load_end=$(uptime)

# Both runs must have published the same files: same names, same bytes
# (the signatures aside, which carry no randomness here but need not).
diff <(cd "$WORK/two" && find . -type f ! -name '*.sig' ! -path './.ov3*' -exec sha512sum {} + | sort -k2) \
    <(cd "$WORK/one" && find . -type f ! -name '*.sig' ! -path './.ov3*' -exec sha512sum {} + | sort -k2) \
    >/dev/null || {
    echo "the one-core and the two-core release differ" >&2
    exit 1
}

full=$(sed -n 's/^full release: \([0-9]*\) bytes$/\1/p' "$WORK/two.out")
summary_files=$(sed -n 's/^files: //p' "$WORK/two.out")
wall2=$(wall_of two) cpu2=$(cpu_of two) wall1=$(wall_of one) cpu1=$(cpu_of one)
speedup=$(awk -v a="$wall1" -v b="$wall2" 'BEGIN { printf "%.2f", a / b }')
busy2=$(awk -v c="$cpu2" -v w="$wall2" 'BEGIN { printf "%.2f", c / w }')
busy1=$(awk -v c="$cpu1" -v w="$wall1" 'BEGIN { printf "%.2f", c / w }')
read -r ready2 share2 <<<"$(ready_of two)"
read -r ready1 share1 <<<"$(ready_of one)"

report() {
    echo "Client: $files files, $new_bytes bytes in the new build ($executables executables and libraries, the rest data); three old builds."
    echo "Published: $summary_files."
    echo "cores $(nproc); \`uptime\` at the start: $load_start; at the end: $load_end"
    echo
    echo "| run | wall s | CPU s (user + system) | CPU / wall | threads ready to run (mean) | samples with 2 or more ready |"
    echo "|---|---:|---:|---:|---:|---:|"
    echo "| both cores | $wall2 | $cpu2 | $busy2 | $ready2 | $share2 |"
    echo "| one core (\`taskset -c 0\`) | $wall1 | $cpu1 | $busy1 | $ready1 | $share1 |"
    echo
    echo "Speed-up from one core to two (wall): **$speedup ×**. Every package and patch was checked"
    echo "by the release itself to rebuild its file; both runs wrote the same files."
    echo
    echo "| download | bytes | share of the full release |"
    echo "|---|---:|---:|"
    echo "| full release | $full | 100 % |"
    local i=1
    while read -r path bytes share; do
        echo "| from old build $i ($(basename "$path")) | $bytes | $share |"
        i=$((i + 1))
    done < <(sed -n 's/^from \(.*\): \([0-9]*\) bytes (\([0-9.]*%\).*$/\1 \2 \3/p' "$WORK/two.out")
}
report | tee "$OUT"
