#!/usr/bin/env python3
"""Prints what the demo's update did, from the server's request log and the
trees on disk: per file whether it was patched, replaced, added, deleted or
kept, the bytes each step downloaded against the full release, the time of
each step, and whether the installation now equals version 2. Exits 1 when
it does not."""
import argparse
import configparser
import filecmp
import os
import re
import sys

STEPS = [("updater", "update_linux_amd64.ini", "Step one: the updater updates itself"),
         ("client", "ov3_client_linux_amd64.ini", "Step two: the client")]


def files_below(root):
    out = {}
    for base, _, names in os.walk(root):
        for name in names:
            path = os.path.join(base, name)
            out[os.path.relpath(path, root)] = path
    return out


def fetched(requests_log, version):
    """Relative paths below the version folder that were served, in order."""
    prefix = "/updater-images/client/%d/" % version
    out = []
    for line in open(requests_log, encoding="utf-8", errors="replace"):
        m = re.match(r"GET (\S+) 200$", line.strip())
        if m and m.group(1).startswith(prefix):
            out.append(m.group(1)[len(prefix):])
    return out


def has_patch(section_dir, rel):
    folder = os.path.dirname(os.path.join(section_dir, rel))
    base = os.path.basename(rel) + "."
    return os.path.isdir(folder) and any(
        n.startswith(base) and n.endswith("._patch_") for n in os.listdir(folder))


def size_text(n):
    for unit in ("B", "KiB", "MiB"):
        if n < 1024 or unit == "MiB":
            return ("%d %s" % (n, unit)) if unit == "B" else ("%.1f %s" % (n, unit))
        n /= 1024.0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--builds", required=True)
    p.add_argument("--tree", required=True)
    p.add_argument("--install", required=True)
    p.add_argument("--requests", required=True)
    p.add_argument("--client-output", required=True)
    p.add_argument("--times", nargs=4, type=float, required=True)
    a = p.parse_args()
    start, step1_start, step1_end, step2_end = a.times
    version_dir = os.path.join(a.tree, "updater-images", "client", "2")
    served = fetched(a.requests, 2)
    install = files_below(a.install)
    ok = True
    durations = [step1_end - step1_start, step2_end - step1_end]

    for (section, ini, title), duration in zip(STEPS, durations):
        build = "update" if section == "updater" else "client"
        old = files_below(os.path.join(a.builds, build + "-1"))
        new = files_below(os.path.join(a.builds, build + "-2"))
        section_dir = os.path.join(version_dir, section)
        mine = [s for s in served if s.startswith(section + "/") or s.startswith(ini)]
        downloaded = sum(os.path.getsize(os.path.join(version_dir, s)) for s in mine)
        full = sum(os.path.getsize(os.path.join(version_dir, ini + ext))
                   for ext in ("._lzma2_", ".sig"))
        for rel in new:
            package = os.path.join(section_dir, rel + "._lzma2_")
            full += os.path.getsize(package if os.path.exists(package)
                                    else os.path.join(section_dir, rel))
        print("%s: %.1f s, downloaded %s of a full %s (%.1f%%)"
              % (title, duration, size_text(downloaded), size_text(full),
                 100.0 * downloaded / full))
        for rel in sorted(set(old) | set(new)):
            got = [s[len(section) + 1:] for s in mine if s.startswith(section + "/")]
            mine_fetched = [g for g in got if g == rel or g == rel + "._lzma2_"
                            or (g.startswith(rel + ".") and g.endswith("._patch_"))]
            detail = ", ".join("%s %s" % (g[len(rel):].lstrip(".") or "file",
                                          size_text(os.path.getsize(os.path.join(section_dir, g))))
                               for g in mine_fetched)
            if rel not in new:
                what = "deleted" if rel not in install else "NOT DELETED"
                ok = ok and rel not in install
            elif rel not in old:
                what = "added"
            elif filecmp.cmp(old[rel], new[rel], shallow=False):
                what = "kept"
            elif any(g.endswith("._patch_") for g in mine_fetched):
                what = "patched"
            elif has_patch(section_dir, rel):
                # Step one fetched the same patch into the session folder.
                what = "patched (its patch was in the session folder already)"
            else:
                what = "replaced"
            if rel in new:
                same = rel in install and filecmp.cmp(install[rel], new[rel], shallow=False)
                if not same:
                    what += ", BUT THE INSTALLED FILE DIFFERS FROM VERSION 2"
                    ok = False
            print("  %-28s %s%s" % (rel, what, " (" + detail + ")" if detail else ""))

    expected = set(files_below(os.path.join(a.builds, "client-2"))) | set(
        files_below(os.path.join(a.builds, "update-2")))
    extra = sorted(set(install) - expected)
    if "data/installed-by-command.txt" in extra:
        print("The post-install command ran (it left data/installed-by-command.txt).")
        extra.remove("data/installed-by-command.txt")
    else:
        print("The post-install command did not run (it is optional; see demo/README.md).")
    if "update.ini" in extra:
        # The updater records the release it installed, so that no later run
        # takes the installation back to an older one.
        recorded = configparser.ConfigParser(interpolation=None)
        recorded.read(install["update.ini"], encoding="utf-8")
        version = recorded.get("installed", "version", fallback="none")
        print("update.ini records the installed version: %s" % version)
        ok = ok and version == "2" and not recorded.has_section("current")
        extra.remove("update.ini")
    if extra:
        print("Files the update left that version 2 does not have: " + ", ".join(extra))
        ok = False
    print("The installation now equals version 2: %s" % ("yes" if ok else "NO"))
    print("The updated client, started by the updater, printed:")
    for line in open(a.client_output, encoding="utf-8", errors="replace"):
        print("  | " + line.rstrip("\n"))
    print("Demo time: %.1f s (update steps %.1f s)" % (step2_end - start, step2_end - step1_start))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
