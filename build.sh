#!/usr/bin/env bash
# One entry point for developers and CI.
#   ./build.sh test   install what is missing, check the format and that no
#                     include in src/ runs upward, build, run every test
#   ./build.sh demo   set up and run a real demo update end to end
#   ./build.sh build  install what is missing and build only
#   ./build.sh format rewrite the C++ sources to match .clang-format
#   ./build.sh fuzz [SECONDS] [TARGET]
#                     run the libFuzzer targets of the engine and the updater
#                     (each for SECONDS, default 60; all unless one is named)
set -euo pipefail
cd "$(dirname "$0")"

JOBS=${JOBS:-$(nproc)}

# Debian packages the build, the tests and the demo need.
PACKAGES=(
    build-essential cmake pkg-config clang-format
    qtbase5-dev qttools5-dev-tools qttranslations5-l10n
    libprotobuf-dev protobuf-compiler
    libtomcrypt-dev libtommath-dev libssl-dev
    liblzma-dev zlib1g-dev libboost-dev
    libgtest-dev libgmock-dev
    openssl xz-utils python3
    nginx-light
    xvfb xdotool
)

install_packages() {
    local missing=()
    for p in "${PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$p")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return
    fi
    echo "Installing missing packages: ${missing[*]}"
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        sudo="sudo"
    fi
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

# The tests and the demo sign with the public demo key, so this tree trusts it
# (the updater's log says so); a release build configures its own key
# (README.md, "Publishing a release").
build_main() {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOV3_DEMO_KEY=ON
    cmake --build build -j "$JOBS"
}

# The patch engine parses bytes from the network, so its tests also run under
# AddressSanitizer and UndefinedBehaviorSanitizer, in a tree of their own.
build_sanitized_engine() {
    cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DOV3_ENGINE_ONLY=ON -DOV3_SANITIZE=ON
    cmake --build build/sanitize -j "$JOBS"
}

# The project's own C++ sources; the fixtures' sources under tests/data are
# compiled into committed binaries and stay as they were written.
cxx_sources() {
    git ls-files -- '*.cpp' '*.h' | grep -v '^tests/data/'
}

check_format() {
    local bad=()
    while IFS= read -r f; do
        clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
    done < <(cxx_sources)
    if [ ${#bad[@]} -ne 0 ]; then
        echo "Not formatted as .clang-format says (run ./build.sh format):" >&2
        printf '  %s\n' "${bad[@]}" >&2
        return 1
    fi
}

# The fuzz tree: clang, coverage and both sanitizers over the engine and the
# updater's core, in build/fuzzing (build/fuzz is the main tree's fuzz
# folder). Corpora grow in build/fuzzing/corpus/<target>; a finding lands in
# build/fuzzing/findings/<target>/ and, once fixed, is kept under
# tests/data/regressions/<target>/ with a name that says what it guards.
# A finding is a crash, a sanitizer report, an input over 10 s or over
# 2 GiB of memory. One fuzzer process runs at a time.
run_fuzzers() {
    local seconds=$1 only=$2 dir=build/fuzzing
    CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOV3_FUZZ=ON \
        -DOV3_DEMO_KEY=ON
    cmake --build "$dir" -j "$JOBS" --target ov3_fuzzers
    rm -rf "$dir/seeds"
    python3 fuzz/make_seeds.py "$dir/bin/ovpatch" "$dir/seeds"
    local bin target found=0
    for bin in "$dir"/fuzz/fuzz_*; do
        target=${bin##*/fuzz_}
        [ "$target" = replay ] && continue
        if [ -n "$only" ] && [ "$target" != "$only" ]; then
            continue
        fi
        found=1
        local dict=fuzz/dict/streams.dict extra=()
        case $target in
        executable | ensemble_old | make_apply) dict=fuzz/dict/executables.dict ;;
        version_answer) dict=fuzz/dict/version_answer.dict ;;
        # QSettings' caches and the compiler's thread pools change the heap
        # on every run, which makes libFuzzer's leak check scan the whole
        # heap after each one and cuts the rate tenfold; these two run
        # without it.
        product_ini | update_ini) dict=fuzz/dict/ini.dict extra=(-detect_leaks=0) ;;
        esac
        mkdir -p "$dir/corpus/$target" "$dir/findings/$target" "$dir/seeds/$target"
        echo "== $target: $seconds s"
        "$bin" "$dir/corpus/$target" "$dir/seeds/$target" -dict="$dict" "${extra[@]}" \
            -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$dir/findings/$target/" 2>&1 | tail -n 40
    done
    if [ "$found" = 0 ]; then
        echo "no fuzz target named $only" >&2
        return 2
    fi
}

case "${1:-}" in
test)
    install_packages
    check_format
    python3 tools/check-layers.py
    build_main
    build_sanitized_engine
    export QT_QPA_PLATFORM=offscreen
    ctest --test-dir build --output-on-failure -j "$JOBS"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        ctest --test-dir build/sanitize --output-on-failure -j "$JOBS"
    ;;
build)
    install_packages
    build_main
    ;;
demo)
    install_packages
    build_main
    exec demo/run.sh
    ;;
fuzz)
    fuzz_seconds=${2:-60}
    fuzz_only=${3:-}
    # clang and its runtime libraries (libFuzzer and the sanitizers, which
    # clang only recommends) are needed only here, so only this command
    # installs them.
    PACKAGES+=(clang libclang-rt-dev)
    install_packages
    run_fuzzers "$fuzz_seconds" "$fuzz_only"
    ;;
format)
    install_packages
    cxx_sources | xargs clang-format -i
    ;;
*)
    echo "usage: $0 test|demo|build|format|fuzz [SECONDS] [TARGET]" >&2
    exit 2
    ;;
esac
