#!/usr/bin/env python3
"""Fails when an include in src/ runs upward in the folder stack.

The folders of src/ form a stack: a file may include headers of its own
folder and of folders below it, never of a folder above it or beside it on
the same level. Every folder is on the include path and includes name bare
file names, so a header's folder is found by its name; a generated header
belongs to the folder that generates it.

    tools/check-layers.py [ROOT]    ROOT defaults to the repository

Prints one line per include against the order and exits 1; exits 0 when
there is none. A listed folder that does not exist passes; a folder of src/
that the order does not name fails, so a new folder gets its place.
"""

import os
import re
import sys

# Bottom to top; the folders of one level are independent of each other.
LEVELS = [
    ["crypto", "manifest"],
    ["tasks"],
    ["fileops"],
    ["check"],
    ["settings"],
    ["plan"],
    ["install"],
    ["run"],
    ["ui"],
    ["app"],
]

# Headers that CMake writes from something other than a .h.in beside them.
GENERATED = {"ov3publickey.h": "crypto"}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def level_of():
    return {folder: i for i, level in enumerate(LEVELS) for folder in level}


def header_folders(src, problems):
    """Maps each header name to the folder under src/ that owns it."""
    owners = dict(GENERATED)
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        for name in sorted(os.listdir(path)):
            if name.endswith(".h"):
                header = name
            elif name.endswith(".h.in"):
                header = name[: -len(".in")]
            elif name.endswith(".ui"):
                header = "ui_" + name[: -len(".ui")] + ".h"
            else:
                continue
            if header in owners and owners[header] != folder:
                problems.append(
                    f"src/{folder}/{name}: {header} is also a header of {owners[header]}; "
                    "includes name bare file names, so one of them must be renamed"
                )
                continue
            owners[header] = folder
    return owners


def check(root):
    src = os.path.join(root, "src")
    levels = level_of()
    problems = []
    owners = header_folders(src, problems)
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        if folder not in levels:
            problems.append(f"src/{folder}: folder has no place in the layer order")
            continue
        for name in sorted(os.listdir(path)):
            if not name.endswith((".h", ".cpp")):
                continue
            with open(os.path.join(path, name), encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    header = os.path.basename(m.group(1))
                    target = owners.get(header)
                    if target is None or target == folder or target not in levels:
                        continue
                    if levels[target] < levels[folder]:
                        continue
                    where = "above" if levels[target] > levels[folder] else "beside"
                    problems.append(
                        f"src/{folder}/{name}: includes {header} of {target}, {where} {folder}"
                    )
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(
        os.path.dirname(os.path.abspath(__file__)))
    if not os.path.isdir(os.path.join(root, "src")):
        print(f"{root}: no src folder", file=sys.stderr)
        return 2
    problems = check(root)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        order = " < ".join(" | ".join(level) for level in LEVELS)
        print(f"The folders of src/ stack bottom to top as {order}.", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
