#!/usr/bin/env bash
# Times `ovpatch make` between a crafted PE32 file and itself. The file has
# tens of thousands of ".text" sections of 16 bytes, each holding a call:
# every scanned section and every emitted region asks which section holds
# its file offset. With lookups that walk the section table, the cost grows
# with the square of the table; with sorted ranges it stays close to that of
# a plain file of the same size.
#
#   bench/hostile_pe_tables.sh [BUILD_DIR] [SECTIONS]   (default: build 60000)
#
# Prints the file size, the wall time and the peak memory of the make.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
SECTIONS=${2:-60000}
OVPATCH=$BUILD/bin/ovpatch
[ -x "$OVPATCH" ] || { echo "build first: ./build.sh build" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work/hostile.dll" "$SECTIONS" <<'PY'
import struct, sys
path, n = sys.argv[1], int(sys.argv[2])
pe, opt = 0x80, 0x80 + 24
table = opt + 224
raw = (table + 40 * n + 0x1FF) & ~0x1FF
head = bytearray(raw)
head[0:2] = b"MZ"
struct.pack_into("<I", head, 60, pe)
head[pe:pe + 4] = b"PE\0\0"
struct.pack_into("<HH", head, pe + 4, 0x14C, n)
struct.pack_into("<HH", head, pe + 20, 224, 0x2102)
struct.pack_into("<H", head, opt, 0x10B)
struct.pack_into("<I", head, opt + 28, 0x10000000)
struct.pack_into("<I", head, opt + 56, 0x1000 + 16 * n + 0x1000)  # SizeOfImage
struct.pack_into("<I", head, opt + 92, 16)
body = bytearray()
for i in range(n):
    struct.pack_into("<8sIIII", head, table + 40 * i, b".text", 16, 0x1000 + 16 * i, 16,
                     raw + 16 * i)
    body += b"\xe8\x00\x00\x00\x00" + b"\x90" * 11  # call the next instruction
open(path, "wb").write(bytes(head) + bytes(body))
PY
bytes=$(stat -c %s "$work/hostile.dll")
/usr/bin/time -f "%e s, %M KiB peak" -o "$work/time" \
    "$OVPATCH" make "$work/hostile.dll" "$work/hostile.dll" "$work/patch"
echo "$SECTIONS sections, $bytes bytes: $(cat "$work/time")"
