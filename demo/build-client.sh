#!/bin/sh
# Builds version 1 or 2 of the demo client into OUTDIR:
#   ov3client_linux_amd64   the program (linked against the library below)
#   lib/libov3demo.so       a shared library
#   ov3client_runscript.sh  the start script the updater runs at the end
#   data/readme.txt         in both versions, changed in 2
#   data/catalog.txt        a larger data file, a few lines changed in 2
#   data/colors.txt         only in version 1 (removed by the update)
#   data/whats-new.txt      only in version 2 (added by the update)
#   postinstall.sh          version 2's install command
# Usage: demo/build-client.sh 1|2 OUTDIR
set -eu
version=$1
out=$2
src=$(cd "$(dirname "$0")/client" && pwd)
cc=${CC:-gcc}
mkdir -p "$out/lib" "$out/data"
$cc -O2 -fPIC -shared -DDEMO_VERSION="$version" -o "$out/lib/libov3demo.so" "$src/greeting.c"
$cc -O2 -DDEMO_VERSION="$version" -I"$src" -o "$out/ov3client_linux_amd64" "$src/main.c" \
    -L"$out/lib" -lov3demo -Wl,-rpath,'$ORIGIN/lib'
cp "$src/ov3client_runscript.sh" "$out/"
chmod 755 "$out/ov3client_runscript.sh"
echo "Orvane demo client $version.0 - read me" > "$out/data/readme.txt"
# 2000 lines; version 2 changes every 250th.
awk -v v="$version" 'BEGIN { for (i = 1; i <= 2000; i++)
    printf "item %04d %s price %d\n", i, (v == 2 && i % 250 == 0) ? "revised" : "original",
        (i * 7919) % 1000 }' > "$out/data/catalog.txt"
if [ "$version" = 1 ]; then
    echo "red green blue" > "$out/data/colors.txt"
else
    echo "Version 2 adds this file and drops colors.txt" > "$out/data/whats-new.txt"
    cp "$src/postinstall.sh" "$out/"
    chmod 755 "$out/postinstall.sh"
fi
