#!/usr/bin/env bash
# Times `ovpatch make` between a crafted x86-64 ELF and itself. The file has
# tens of thousands of program headers that map nothing below 4 GiB and one
# that maps the whole file, and a section full of call instructions: every
# candidate branch asks which segment holds its target. With lookups that
# walk the header table, the cost grows with headers times candidates; with
# sorted ranges it stays close to that of a plain file of the same size.
#
#   bench/hostile_elf_tables.sh [BUILD_DIR] [HEADERS]   (default: build 40000)
#
# Prints the file size, the wall time and the peak memory of the make.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
HEADERS=${2:-40000}
OVPATCH=$BUILD/bin/ovpatch
[ -x "$OVPATCH" ] || { echo "build first: ./build.sh build" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work/hostile.so" "$HEADERS" <<'PY'
import struct, sys
path, n = sys.argv[1], int(sys.argv[2])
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
data += bytes(sh_off - len(data)) + sh
open(path, "wb").write(data)
PY
bytes=$(stat -c %s "$work/hostile.so")
/usr/bin/time -f "%e s, %M KiB peak" -o "$work/time" \
    "$OVPATCH" make "$work/hostile.so" "$work/hostile.so" "$work/patch"
echo "$HEADERS program headers, $bytes bytes: $(cat "$work/time")"
