#!/bin/sh
# The client's start script: the updater starts it when an update is done.
# The demo (and the end-to-end test) set OV3_DEMO_OUTPUT to learn what the
# updated client prints; it is renamed into place so that it is read whole.
cd "$(dirname "$0")" || exit 1
if [ -n "${OV3_DEMO_OUTPUT:-}" ]; then
    ./ov3client_linux_amd64 > "$OV3_DEMO_OUTPUT.part" 2>&1
    mv "$OV3_DEMO_OUTPUT.part" "$OV3_DEMO_OUTPUT"
else
    exec ./ov3client_linux_amd64
fi
