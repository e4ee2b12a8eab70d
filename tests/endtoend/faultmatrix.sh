#!/usr/bin/env bash
# Runs the whole fault matrix against the real updater and prints its table:
# every counted call of both steps, killed and failed with each errno.
#
#   tests/endtoend/faultmatrix.sh [BUILD_DIR]
#
# JOBS (default 16) runs that many shards side by side; most of a point's time
# is the updater's own timers, so shards overlap well. MODES, STEPS and STRIDE
# narrow the run (STRIDE=k keeps every k-th point of each mode and step).
# KEEP=DIR keeps each shard's log and table rows in DIR as they are written,
# so a run that is cut off still leaves what it did.
set -euo pipefail
build=${1:-$(dirname "$0")/../../build}
program="$build/tests/endtoend_faultmatrix_test"
[ -x "$program" ] || { echo "build the test first: cmake --build $build --target endtoend_faultmatrix_test" >&2; exit 2; }
jobs=${JOBS:-16}
if [ -n "${KEEP:-}" ]; then
    out=$KEEP
    mkdir -p "$out"
else
    out=$(mktemp -d)
    trap 'rm -rf "$out"' EXIT
fi

narrow=()
[ -n "${MODES:-}" ] && narrow+=("OV3_FAULT_MODES=$MODES")
[ -n "${STEPS:-}" ] && narrow+=("OV3_FAULT_STEPS=$STEPS")
[ -n "${STRIDE:-}" ] && narrow+=("OV3_FAULT_STRIDE=$STRIDE")
pids=()
for ((i = 0; i < jobs; i++)); do
    env OV3_FAULT_MATRIX=full OV3_FAULT_SHARD="$i/$jobs" OV3_FAULT_TABLE="$out/table.$i" \
        QT_QPA_PLATFORM=offscreen "${narrow[@]}" "$program" --gtest_filter="*EveryFault*" \
        > "$out/log.$i" 2>&1 &
    pids+=($!)
    # The first shard packs this build's updater once for all of them; the
    # others start when it has counted a clean run, which comes after that.
    if [ "$i" -eq 0 ]; then
        while kill -0 "$!" 2>/dev/null && ! grep -q "counted calls" "$out/log.0"; do sleep 1; done
    fi
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
if [ "$status" -ne 0 ]; then
    # head may close the pipe early, which must not end the script before the table.
    for log in "$out"/log.*; do grep -E 'Failure|Which is|Expected|no counted' "$log" | head -8 >&2 || true; done
fi

echo "step | fault  |    N | run    | after the fault and the next run | call"
cat "$out"/table.* 2>/dev/null | sort -t'|' -k1,1 -k2,2 -k3,3n | uniq
grep -h "counted calls" "$out"/log.* | sort -u
total=$(cat "$out"/table.* 2>/dev/null | sort -u | wc -l)
green=$(cat "$out"/table.* 2>/dev/null | sort -u | grep -c '| ok |' || true)
echo "$green of $total points green ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
exit $status
