#!/usr/bin/env bash
# Times `ovpatch make` between a crafted executable and itself, one whose
# header tables make every lookup of the disassembler expensive when it walks
# the table; with sorted ranges the make stays close to that of a plain file
# of the same size.
#
# elf: an x86-64 ELF with tens of thousands of program headers that map
#   nothing below 4 GiB and one that maps the whole file, and a section full
#   of call instructions: every candidate branch asks which segment holds its
#   target, so walking the table costs headers times candidates.
# pe: a PE32 file with tens of thousands of ".text" sections of 16 bytes,
#   each holding a call: every scanned section and every emitted region asks
#   which section holds its file offset, so walking the table costs its
#   square.
#
#   bench/hostile_tables.sh elf|pe [BUILD_DIR] [COUNT]
#   (default: build, 40000 program headers or 60000 sections)
#
# Prints the file size, the wall time and the peak memory of the make.
set -euo pipefail
cd "$(dirname "$0")/.."
KIND=${1:-}
case $KIND in
elf) COUNT=${3:-40000} NAME=hostile.so UNIT="program headers" ;;
pe) COUNT=${3:-60000} NAME=hostile.dll UNIT=sections ;;
*) echo "usage: bench/hostile_tables.sh elf|pe [BUILD_DIR] [COUNT]" >&2; exit 2 ;;
esac
BUILD=${2:-build}
OVPATCH=$BUILD/bin/ovpatch
[ -x "$OVPATCH" ] || { echo "build first: ./build.sh build" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$KIND" "$work/$NAME" "$COUNT" <<'PY'
import struct, sys
kind, path, n = sys.argv[1], sys.argv[2], int(sys.argv[3])

def elf():
    code = b"\xe8\x00\x00\x00\x00" * 100000          # call next instruction
    text_off = 64 + 56 * n
    strtab = b"\0.text\0.shstrtab\0"
    str_off = text_off + len(code)
    sh_off = (str_off + len(strtab) + 7) & ~7
    size = sh_off + 3 * 64
    ehdr = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9)
    ehdr += struct.pack("<HHIQQQIHHHHHH", 3, 62, 1, 0, 64, sh_off, 0, 64, 56, n, 64, 3, 2)
    ph = b""
    for i in range(n - 1):  # loaded, but far above every 32-bit address
        ph += struct.pack("<IIQQQQQQ", 1, 5, 0, (1 << 33) + i * 0x1000, 0, 0, 0x1000, 0x1000)
    ph += struct.pack("<IIQQQQQQ", 1, 5, 0, 0, 0, size, size, 0x1000)
    sh = bytes(64)
    sh += struct.pack("<IIQQQQIIQQ", 1, 1, 6, text_off, text_off, len(code), 0, 0, 16, 0)
    sh += struct.pack("<IIQQQQIIQQ", 7, 3, 0, 0, str_off, len(strtab), 0, 0, 1, 0)
    data = ehdr + ph + code + strtab
    return data + bytes(sh_off - len(data)) + sh

def pe():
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
    return bytes(head) + bytes(body)

open(path, "wb").write(elf() if kind == "elf" else pe())
PY
bytes=$(stat -c %s "$work/$NAME")
/usr/bin/time -f "%e s, %M KiB peak" -o "$work/time" \
    "$OVPATCH" make "$work/$NAME" "$work/$NAME" "$work/patch"
echo "$COUNT $UNIT, $bytes bytes: $(cat "$work/time")"
