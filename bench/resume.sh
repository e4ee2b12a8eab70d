#!/usr/bin/env bash
# Bytes sent and time to finish a large file (200 MiB of random bytes, a
# plain file line of the client's product ini) through a link that drops
# every 20 MiB: the loopback server serves it with ETag and ranges and closes
# every answer after 20 MiB of body. The real `update` runs step two until
# the client starts or the download is given up. Prints one line per build.
#
#   bench/resume.sh [BUILD_DIR [OTHER_COMMIT]]        (default: build)
#
# With OTHER_COMMIT, that commit's updater is built in bench/work/ (only the
# `update` target) and measured the same way, first; the test program and
# its server are always BUILD_DIR's. Environment: RESUME_MB (default 200),
# RESUME_CUT_MB (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$(realpath -m "${1:-build}")
OTHER=${2:-}
TEST=$BUILD/tests/endtoend_resume_endtoend_test
[ -x "$TEST" ] || {
    echo "missing $TEST: build first (cmake --build $BUILD --target endtoend_resume_endtoend_test)" >&2
    exit 1
}
run() {
    env OV3_RESUME_BENCH_MB="${RESUME_MB:-200}" OV3_RESUME_BENCH_CUT_MB="${RESUME_CUT_MB:-20}" \
        QT_QPA_PLATFORM=offscreen "$@" "$TEST" --gtest_filter='ResumeBench.*' 2>/dev/null |
        grep '^bench:' || true
}
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
if [ -n "$OTHER" ]; then
    # The source tree's own layout (sources at the top, build/ below), so a
    # compiler cache shared with the main build finds what it made there.
    work=$ROOT/bench/work/resume-base
    mkdir -p "$work"
    git archive "$OTHER" | tar -x -C "$work"
    cmake -S "$work" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOV3_DEMO_KEY=ON \
        ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} \
        >/dev/null 2>&1
    cmake --build "$work/build" --target update -j"$(nproc)" >/dev/null
    printf '%s: ' "$(git rev-parse --short "$OTHER")"
    run OV3_BENCH_UPDATER="$work/build/bin/update"
fi
printf '%s: ' "$BUILD"
run
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
