#!/usr/bin/env bash
# The demo (./build.sh demo runs it after the build): two versions of a small
# client, published with ov3-publish, served on loopback, and the real
# `update` taking an installation of version 1 to version 2 in both steps
# (the updater updates itself, then the client). Everything happens in a
# scratch folder, which is removed at the end unless OV3_DEMO_KEEP is set.
# Exits non-zero when any step fails or the installation does not end equal
# to version 2.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/bin
work=$(mktemp -d "${TMPDIR:-/tmp}/ov3-demo.XXXXXX")
# ov3-publish signs only with a key that is its owner's alone; git keeps the
# demo key readable by everyone.
key=$work/demo-private.der
server_pid=

# A step two that failed keeps its window open; it runs from the demo's
# session folder, which names it exactly.
stop_step_two() {
    for proc in /proc/[0-9]*; do
        case $(readlink "$proc/exe" 2>/dev/null) in
        "$work"/tmp/orvane_temp_*/update*) kill "${proc#/proc/}" 2>/dev/null || true ;;
        esac
    done
}

show_log() {
    echo "demo: the end of the updater's log:" >&2
    tail -n 30 "$work"/tmp/orvane_update_log/*.log >&2 2>/dev/null || true
}

cleanup() {
    stop_step_two
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    if [ -n "${OV3_DEMO_KEEP:-}" ]; then
        echo "demo: files kept in $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT
install -m 600 "$root/keys/demo-only/private.der" "$key"

for tool in update ov3-publish; do
    [ -x "$bin/$tool" ] || { echo "demo: $bin/$tool is missing; run ./build.sh build" >&2; exit 1; }
done

now() { date +%s.%N; }
start=$(now)

echo "== Building the demo client and the updater, versions 1 and 2"
builds=$work/builds
"$root/demo/make-builds.sh" "$bin" "$builds"

echo "== Publishing both versions with ov3-publish release"
tree=$work/tree
publish() { "$bin/ov3-publish" release --key "$key" --out "$tree" "$@"; }
publish --type update --new "$builds/update-1" --version 1
publish --new "$builds/client-1" --version 1 --version-string 1.0 --channel stable
publish --type update --new "$builds/update-2" --old "$builds/update-1" --version 2
publish --new "$builds/client-2" --old "$builds/client-1" --version 2 --version-string 2.0 \
    --channel stable --commands "$root/demo/client/commands.txt"

echo "== Installing version 1 into $work/install"
install=$work/install
mkdir -p "$install"
cp -a "$builds/client-1/." "$install/"

echo "== Serving the release on loopback"
"$bin/ov3-publish" serve "$tree" --port 0 > "$work/serve.out" 2> "$work/requests.log" &
server_pid=$!
for _ in $(seq 100); do
    grep -q '^serving' "$work/serve.out" 2>/dev/null && break
    sleep 0.1
done
url=$(sed -n 's/^serving .* at \(http:[^ ]*\)$/\1/p' "$work/serve.out")
[ -n "$url" ] || { echo "demo: the server did not start" >&2; exit 1; }
echo "   $url"

mkdir -p "$work/tmp"
export TMPDIR=$work/tmp
# The updater's own log of both steps, in $TMPDIR/orvane_update_log.
touch "$TMPDIR/ov3_update_log"
export OV3_VERSION_SERVER_URL=${url}ov3-client-2
export OV3_FILE_SERVER_URL=${url}updater-images/client/
export OV3_DEMO_OUTPUT=$work/client-output.txt
if [ -z "${DISPLAY:-}" ]; then
    export QT_QPA_PLATFORM=offscreen
    echo "== Running the updater (no display: offscreen)"
else
    echo "== Running the updater in its window on $DISPLAY"
fi

# Step one: the installed updater asks the version server, updates itself
# into a session folder and hands over to the new updater, then exits.
step1_start=$(now)
if ! (cd "$install" && ./update > "$work/step1.out" 2>&1); then
    cat "$work/step1.out" >&2
    show_log
    echo "demo: step one failed" >&2
    exit 1
fi
step1_end=$(now)
# Step two updates the client and ends by starting it through its start
# script; the session folder is gone once step two is done.
for _ in $(seq 900); do
    if [ -f "$OV3_DEMO_OUTPUT" ] && ! ls -d "$TMPDIR"/orvane_temp_* > /dev/null 2>&1; then
        break
    fi
    sleep 0.1
done
step2_end=$(now)
if [ ! -f "$OV3_DEMO_OUTPUT" ]; then
    show_log
    echo "demo: step two did not start the client within 90 s" >&2
    exit 1
fi

python3 "$root/demo/report.py" --builds "$builds" --tree "$tree" --install "$install" \
    --requests "$work/requests.log" --client-output "$OV3_DEMO_OUTPUT" \
    --times "$start" "$step1_start" "$step1_end" "$step2_end"
