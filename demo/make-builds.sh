#!/bin/sh
# Makes the demo's build folders below OUTDIR, as a publisher has them:
#   update-1, update-2  the updater with its translations: version 2 is the
#                       updater in BINDIR, stripped as a release would be;
#                       version 1 the same program with an older build stamp
#                       appended, so that the self-update has a real patch
#   client-1, client-2  the demo client (build-client.sh) with the updater of
#                       the same version beside it, since step two installs
#                       everything the installation holds, the updater too
# Usage: demo/make-builds.sh BINDIR OUTDIR
set -eu
bin=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
for v in 1 2; do
    mkdir -p "$out/update-$v/translations"
    strip -o "$out/update-$v/update" "$bin/update"
    cp "$bin"/translations/update_*.qm "$out/update-$v/translations/"
done
printf '\nov3-demo-build-stamp 1\n' >> "$out/update-1/update"
for v in 1 2; do
    "$here/build-client.sh" "$v" "$out/client-$v"
    cp -R "$out/update-$v/." "$out/client-$v/"
done
