#!/usr/bin/env python3
"""Seed corpora of the fuzz targets, made from the repository's fixtures.

usage: make_seeds.py OVPATCH OUT_DIR

Patches and packages are made with the engine's own tool; a copy of each is
rewritten with its LZMA2 body in uncompressed chunks, so that mutations reach
the stream groups and programs inside instead of breaking the compression.
"""
import hashlib
import lzma
import os
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
DATA = os.path.join(ROOT, "tests", "data")
PATCH_OLD = os.path.join(DATA, "elf", "i386-branches.so")


def varint(value):
    out = b""
    while value >= 0x80:
        out += bytes([value & 0x7F | 0x80])
        value >>= 7
    return out + bytes([value])


def read_varint(data, at):
    value, shift = 0, 0
    while True:
        byte = data[at]
        value |= (byte & 0x7F) << shift
        at += 1
        if byte < 0x80:
            return value, at
        shift += 7


def split_lzma2(data, at):
    """The property byte, the unpacked size and the decoded block at data[at:]."""
    prop = data[at]
    size, start = read_varint(data, at + 1)
    dict_size = (2 | (prop & 1)) << (prop // 2 + 11)
    decoder = lzma.LZMADecompressor(lzma.FORMAT_RAW,
                                    filters=[{"id": lzma.FILTER_LZMA2, "dict_size": dict_size}])
    return prop, size, decoder.decompress(data[start:])


def uncompressed_block(prop, body):
    out = bytes([prop]) + varint(len(body))
    for i in range(0, len(body), 65536):
        chunk = body[i:i + 65536]
        out += bytes([1 if i == 0 else 2]) + struct.pack(">H", len(chunk) - 1) + chunk
    return out + b"\x00"


def group_streams(image):
    magic, at = read_varint(image, 0)
    count, at = read_varint(image, at)
    lengths = []
    for _ in range(count):
        length, at = read_varint(image, at)
        lengths.append(length)
    streams = []
    for length in lengths:
        streams.append(image[at:at + length])
        at += length
    return streams


# The scratch installation of the product ini target (fuzz/updater_targets.cpp,
# kInstallation): the lines below name these contents by their hashes.
INSTALLATION = {
    "bin/app": b"app version one\n",
    "bin/app.sig": b"not a signature\n",
    "lib/libcore.so": b"core library one\n",
    "data/readme.txt": b"readme\n",
    "data/readme.txt.ov3_old": b"readme before\n",
    "update": b"updater one\n",
}


# The release the product ini target asks for (kProductIniVersion there).
PRODUCT_INI_VERSION = 5002


def hash_size(data):
    return "%s::%d" % (hashlib.sha512(data).hexdigest(), len(data))


def version_answer(license_id, channels):
    """A Versions message: (name, number, text) per channel."""
    def field(tag, payload):
        return bytes([tag]) + varint(len(payload)) + payload

    def number(value):
        return varint(value & 0xFFFFFFFFFFFFFFFF)

    out = b"\x08" + number(license_id)
    for name, version, text in channels:
        out += field(0x12, field(0x0A, name.encode()) + b"\x10" + number(version)
                     + field(0x1A, text.encode()))
    return out


def updater_seeds(add):
    add("version_answer", "three_channels", version_answer(
        7, [("stable", 5002, "3.1.5"), ("beta", 5003, "3.2.0-beta"), ("alpha", 5004, "dev")]))
    add("version_answer", "no_channel", version_answer(0, []))
    add("version_answer", "duplicate_names", version_answer(
        1, [("stable", 5002, "3.1.5"), ("stable", 4000, "old")]))
    add("version_answer", "negative_number", version_answer(-1, [("stable", -5, "x")]))
    add("version_answer", "missing_version_string",
        b"\x08\x01\x12\x0a\x0a\x06stable\x10\x8a\x27")

    current = {path: hash_size(data) for path, data in INSTALLATION.items()}
    changed = hash_size(b"a newer app\n")
    package = hash_size(b"package bytes")
    patch = hash_size(b"patch bytes")
    inis = {
        "files": "[client]\nbin/app = %s\nlib/libcore.so = %s\nnew/file.txt = %s\n"
                 % (current["bin/app"], changed, changed),
        "package_and_patch": "[client]\napp.pkg._lzma2_ = %s::%s::bin/app\n"
                             "app_patch_ = %s::%s::bin/app\n"
                             % (package, changed, patch, current["bin/app"]),
        "signature_check": "[client]\nbin/app = ::16\n",
        "leftover_backup": "[data]\ndata/readme.txt = %s\n" % hash_size(b"readme\n"),
        "delete_and_commands": "[delete]\ndata = 2\nupdate = 1\nmissing = 12\n"
                               "[preinstall]\nsetup.sh = linux64::win32, __OV3_DIR__::-q, "
                               "optional\n[postinstall]\nafter.sh = linux64\n",
        "unsafe_path": "[client]\n../outside = %s\n" % changed,
        "unsafe_target": "[client]\nx.pkg._lzma2_ = %s::%s::/etc/passwd\n" % (package, changed),
        "bad_patch_line": "[client]\nx_patch_ = only::three::fields\n",
    }
    for name, text in inis.items():
        # The target asks for release PRODUCT_INI_VERSION and takes the
        # input's length parity for the step (odd: the updater's own step):
        # both, each with the keys of its step's release.
        for suffix, release_type, parity in (("", "client", 0), ("_other_step", "update", 1)):
            data = ("version = %d\ntype = %s\n" % (PRODUCT_INI_VERSION, release_type)
                    + text).encode()
            if len(data) % 2 != parity:
                data += b"\n"
            add("product_ini", name + suffix, data)
    # A manifest of another release is refused whatever it lists.
    add("product_ini", "older_release",
        ("version = %d\ntype = client\n" % (PRODUCT_INI_VERSION - 1) + inis["files"]).encode())

    records = {
        "session_record": "[current]\nversion=5001\ndir=/\nov3dir=/opt/ov3\n"
                          "type=client_linux_amd64\n",
        "record_and_settings": "[current]\nversion=5001\ndir=/\nov3dir=/opt/ov3\n"
                               "type=update_linux_amd64\n[update]\nproxy=http://127.0.0.1:3128\n"
                               "streams=3\n[Channel]\nbeta=true\n",
        "alpha_channel": "[Channel]\nalpha=http://127.0.0.1:8080/alpha\nalphaRevno=5003\n",
        "negative_revision": "[Channel]\nalpha=x\nalphaRevno=-5\n[update]\nstreams=-1\n",
        "qt_forms": "[update]\nproxy=@Variant(\\0\\0\\0\\x7f)\nlist=a, \"b,c\", d\n"
                    "%U00e4=1\n[current]\nversion=@ByteArray(5001)\n",
    }
    for name, text in records.items():
        add("update_ini", name, text.encode())


def fixture(path):
    with open(os.path.join(DATA, path), "rb") as f:
        return f.read()


def main():
    ovpatch, out = sys.argv[1], sys.argv[2]
    seeds = {}

    def add(target, name, data):
        seeds.setdefault(target, {})[name] = data

    executables = ["elf/i386-branches.so", "elf/arm-branches.so", "elf/libattr-amd64.so",
                   "elf/libattr-armhf.so", "pe/fixture_x86.dll", "pe/fixture_x64.dll",
                   "macho/gen_x86_v1", "macho/gen_x64_v1", "macho/linked_x64_v1",
                   "macho/universal"]
    for path in executables:
        add("executable", path.replace("/", "_"), fixture(path))
        add("ensemble_old", path.replace("/", "_"), fixture(path))

    with tempfile.TemporaryDirectory() as work:
        def run(*args):
            subprocess.run([ovpatch, *args], check=True, stdout=subprocess.DEVNULL)

        for new in ["elf/i386-branches.so", "elf/libattr-i386.so", "macho/gen_x86_v1"]:
            patch = os.path.join(work, "patch")
            run("make", PATCH_OLD, os.path.join(DATA, new), patch)
            data = open(patch, "rb").read()
            name = "to_" + new.replace("/", "_")
            add("ensemble_patch", name, data)
            at = 0
            for _ in range(5):
                _, at = read_varint(data, at)
            prop, _, body = split_lzma2(data, at)
            add("ensemble_patch", name + "_uncompressed", data[:at] + uncompressed_block(prop, body))
            add("stream_groups", "ensemble_body_" + name, body)

        for path in ["elf/i386-branches.so", "pe/fixture_x86.dll", "macho/gen_x64_v1"]:
            for plain in (False, True):
                package = os.path.join(work, "package")
                run("pack", *(["--plain"] if plain else []), os.path.join(DATA, path), package)
                data = open(package, "rb").read()
                name = path.replace("/", "_") + ("_plain" if plain else "")
                add("package_unpack", name, data)
                at = 0
                for _ in range(3):
                    _, at = read_varint(data, at)
                prop, _, body = split_lzma2(data, at)
                add("package_unpack", name + "_uncompressed",
                    data[:at] + uncompressed_block(prop, body))
                if not plain:
                    add("stream_groups", "package_body_" + name, body)
                    add("encoded_program", name, group_streams(body)[0])

        pairs = [("macho/gen_x86_v1", "macho/gen_x86_v2"), ("macho/gen_x64_v1", "macho/gen_x64_v2"),
                 ("pe/fixture_x86.dll", "pe/fixture_x64.dll")]
        for old_path, new_path in pairs:
            old, new = fixture(old_path), fixture(new_path)
            name = old_path.replace("/", "_")
            add("make_apply", name, struct.pack("<H", len(old)) + old + new)
            old_part, new_part = old[:2048], new[:2048]
            for method in ("0", "1", "2"):
                for header in (False, True):
                    a, b = os.path.join(work, "a"), os.path.join(work, "b")
                    open(a, "wb").write(old_part)
                    open(b, "wb").write(new_part)
                    diff = os.path.join(work, "diff")
                    run("diff", *(["--header"] if header else []), "--method", method, a, b, diff)
                    add("binary_diff_apply", "%s_method%s%s" % (name, method, "_header" * header),
                        bytes([1 if header else 0]) + struct.pack("<H", len(old_part)) + old_part
                        + open(diff, "rb").read())
        add("make_apply", "text", struct.pack("<H", 12) + b"old contents" + b"new contents!")

    updater_seeds(add)

    for target, files in seeds.items():
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        print("%s: %d seeds" % (target, len(files)))


if __name__ == "__main__":
    main()
