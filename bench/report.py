#!/usr/bin/env python3
"""Turns the raw figures of bench/run.sh into BENCHMARKS.md tables and plots.

    bench/report.py RESULTS_DIR BENCHMARKS_MD

RESULTS_DIR holds patches.tsv, sha512.tsv and run.txt as bench/run.sh writes
them; the PNG plots are written next to them. In BENCHMARKS_MD only the text
between the two marker lines below is replaced, so the prose around it stays.
"""
import csv
import math
import os
import statistics
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FormatStrFormatter, NullFormatter  # noqa: E402

BEGIN = "<!-- begin: written by bench/run.sh -->"
END = "<!-- end: written by bench/run.sh -->"
PEERS = ["bsdiff", "xdelta3", "zstd"]
LABELS = {
    "ovpatch": "ovpatch",
    "ovpatch-zero": "no elements",
    "bsdiff": "bsdiff",
    "xdelta3": "xdelta3 -9",
    "zstd": "zstd -19 --long=31",
}
LARGE = 100 * 1000 * 1000


def number(text):
    try:
        return float(text)
    except ValueError:
        return None


def geomean(values):
    values = [v for v in values if v]
    if not values:
        return None
    return math.exp(sum(math.log(v) for v in values) / len(values))


def fmt(value, digits=2):
    if value is None:
        return "–"
    return f"{value:.{digits}f}"


def read_tsv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def load(results_dir):
    rows = read_tsv(os.path.join(results_dir, "patches.tsv"))
    pairs = {}
    order = []
    for r in rows:
        key = (r["kind"], r["name"])
        if key not in pairs:
            pairs[key] = {"kind": r["kind"], "name": r["name"], "old": int(r["old_bytes"]),
                          "new": int(r["new_bytes"]), "tools": {}}
            order.append(key)
        pairs[key]["tools"][r["tool"]] = {k: number(v) for k, v in r.items()
                                          if k not in ("kind", "name", "tool")}
        pairs[key]["tools"][r["tool"]]["raw"] = r
    meta = {}
    with open(os.path.join(results_dir, "run.txt")) as f:
        for line in f:
            k, _, v = line.strip().partition(" ")
            meta[k] = v
    sha = read_tsv(os.path.join(results_dir, "sha512.tsv"))
    return [pairs[k] for k in order], meta, sha


def size(pair, tool):
    t = pair["tools"].get(tool)
    return t["patch_bytes"] if t else None


def ratio(a, b):
    return a / b if a is not None and b else None


def short_name(pair):
    return f"{pair['name'].split(' ')[0]} ({pair['kind']})"


def long_name(pair):
    # "FILE PACKAGE_ARCH_OLDVERSION PACKAGE_ARCH_NEWVERSION", the versions as
    # the corpus folders spell them ("~", "+" and ":" written as "_").
    file_name, old, new = pair["name"].split(" ")
    package, arch, old_version = old.split("_", 2)
    new_version = new.split("_", 2)[2]
    return f"{file_name} of {package}:{arch} {old_version} → {new_version}"


def readable_log_axis(ax, ticks):
    # Plain numbers at chosen ticks instead of bare powers of ten.
    ax.set_yscale("log")
    ax.set_yticks(ticks)
    ax.yaxis.set_major_formatter(FormatStrFormatter("%g"))
    ax.yaxis.set_minor_formatter(NullFormatter())


def positive(value):
    return value if value and value > 0 else float("nan")


def plot_sizes(pairs, tools, path):
    fig, ax = plt.subplots(figsize=(12, 6))
    width = 0.8 / len(tools)
    xs = range(len(pairs))
    for i, tool in enumerate(tools):
        ys = [positive(ratio(size(p, tool), size(p, "bsdiff"))) for p in pairs]
        ax.bar([x + i * width for x in xs], ys, width, label=LABELS[tool])
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.axhline(0.5, color="grey", linewidth=0.8, linestyle="--")
    readable_log_axis(ax, [0.05, 0.1, 0.2, 0.3, 0.5, 0.7, 1, 1.5, 2, 3, 5])
    ax.set_ylabel("patch size / bsdiff patch size (log)")
    ax.set_xticks([x + 0.4 - width / 2 for x in xs])
    ax.set_xticklabels([short_name(p) for p in pairs], rotation=60, ha="right", fontsize=8)
    ax.legend()
    ax.set_title("Patch size relative to bsdiff (lower is better)")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def plot_times(pairs, tools, path):
    fig, axes = plt.subplots(1, 2, figsize=(14, 6))
    width = 0.8 / len(tools)
    xs = range(len(pairs))
    for ax, column, title in ((axes[0], "make_cpu_s", "make"), (axes[1], "apply_cpu_s", "apply")):
        for i, tool in enumerate(tools):
            ys = [positive((p["tools"].get(tool) or {}).get(column)) for p in pairs]
            ax.bar([x + i * width for x in xs], ys, width, label=LABELS[tool])
        readable_log_axis(ax, [0.001, 0.01, 0.1, 1, 10, 100, 1000])
        ax.set_ylabel("CPU seconds (log)")
        ax.set_title(f"{title}: CPU time")
        ax.set_xticks([x + 0.4 - width / 2 for x in xs])
        ax.set_xticklabels([short_name(p) for p in pairs], rotation=60, ha="right", fontsize=7)
    axes[0].legend()
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def sha_medians(sha):
    by_tool = {}
    for r in sha:
        by_tool.setdefault(r["tool"], []).append(r)
    out = {}
    for tool, rows in by_tool.items():
        out[tool] = {col: statistics.median([number(r[col]) for r in rows if number(r[col])] or [0])
                     for col in ("mib_per_cpu_s", "mib_per_wall_s", "peak_kib")}
    return out


def plot_sha(medians, path):
    tools = list(medians)
    fig, ax = plt.subplots(figsize=(7, 4))
    ax.bar(tools, [medians[t]["mib_per_cpu_s"] for t in tools])
    ax.set_ylabel("MiB per CPU second (median of 3)")
    ax.set_title("SHA-512 throughput on one core")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def cell(tool_row, column, scale=1.0, digits=2):
    if not tool_row:
        return "–"
    raw = tool_row["raw"][column]
    value = number(raw)
    if value is None:
        return raw
    return fmt(value * scale, digits)


def timing_note(meta):
    runs = meta.get("short_runs")
    if not runs:
        # Runs before the short commands were timed by perf.
        return ("One run of each command, except that applies of files below 20 MB ran 10 "
                "times and show the time of one.")
    timer = ("`perf stat` (its task clock for the CPU time)" if meta.get("short_timer") == "perf"
             else "GNU time over the loop")
    return (f"One run of each command; applies of new files below 20 MB and makes of new "
            f"files below 1 MiB then ran {runs} times more, timed by {timer}, and show the "
            "mean of one run. Peaks are from the first run.")


def targets(pairs):
    """The engine's goals against bsdiff's figures of the same run: make CPU at most
    4 times bsdiff's, apply CPU at most 1.5 times bspatch's and the apply's peak at
    most 3 times the old and new file together; for a pair of 100 MB or more, make
    within 120 s of wall time and 4 GiB."""
    out = []
    w = out.append
    mark = lambda ok: "" if ok is None else (" ✓" if ok else " ✗")  # noqa: E731
    w("### Against the engine's targets")
    w("")
    w("Make CPU over bsdiff's (target at most 4), apply CPU over bspatch's (at most 1.5), "
      "the apply's peak over the old and new file's bytes together (at most 3); the "
      "large pair also against 120 s of make wall time and 4 GiB of make peak.")
    w("")
    w("| pair | make CPU / bsdiff | apply CPU / bspatch | apply peak / (old + new) "
      "| make wall s | make peak GiB |")
    w("|---|---:|---:|---:|---:|---:|")
    held = {"make": 0, "apply": 0, "peak": 0}
    for p in pairs:
        mine = p["tools"].get("ovpatch") or {}
        peer = p["tools"].get("bsdiff") or {}
        make = ratio(mine.get("make_cpu_s"), peer.get("make_cpu_s"))
        apply = ratio(mine.get("apply_cpu_s"), peer.get("apply_cpu_s"))
        peak_kib = mine.get("apply_peak_kib")
        peak = ratio(peak_kib * 1024 if peak_kib is not None else None, p["old"] + p["new"])
        for key, value, limit in (("make", make, 4), ("apply", apply, 1.5), ("peak", peak, 3)):
            held[key] += value is not None and value <= limit
        big = p["old"] >= LARGE or p["new"] >= LARGE
        wall = mine.get("make_wall_s") if big else None
        gib = mine.get("make_peak_kib") / 1048576 if big and mine.get("make_peak_kib") else None
        w(f"| {short_name(p)} | {fmt(make)}{mark(make and make <= 4)} | "
          f"{fmt(apply)}{mark(apply and apply <= 1.5)} | {fmt(peak)}{mark(peak and peak <= 3)} | "
          f"{fmt(wall, 0) if big else ''}{mark(wall <= 120) if wall is not None else ''} | "
          f"{fmt(gib) if big else ''}{mark(gib <= 4) if gib is not None else ''} |")
    w("")
    n = len(pairs)
    w(f"Held on {held['make']} of {n} pairs for the make's CPU, {held['apply']} of {n} for the "
      f"apply's CPU and {held['peak']} of {n} for the apply's peak.")
    w("")
    return out


def markdown(pairs, tools, meta, sha, medians):
    out = []
    w = out.append
    w(f"Run of {meta.get('date', '?')} on {meta.get('cores', '?')} cores, "
      f"{meta.get('memory_gib', '?')} GiB ({meta.get('cpu', '?')}), tree at "
      f"{meta.get('commit', '?')}. Load average (1, 5, 15 min) at the start: "
      f"{meta.get('load_start', '?')}; at the end: {meta.get('load_end', '?')}. "
      "The machine is shared with other builds, so wall times are inflated; "
      "CPU time (user + system) is the fairer comparison. " + timing_note(meta) +
      " Every patch was applied and the result compared with the new file.")
    if "patches_date" in meta:
        w("")
        w(f"The patch figures come from an earlier run of {meta['patches_date']}, load average "
          f"{meta.get('patches_load_start', '?')} at its start and "
          f"{meta.get('patches_load_end', '?')} at its end; only the SHA-512 figures are from "
          "the run above.")
    w("")
    w("![patch sizes](doc/benchmarks/patch_sizes.png)")
    w("")
    w("### Patch size (bytes)")
    w("")
    head = ["pair", "kind", "old → new (bytes)"] + [LABELS[t] for t in tools] + ["ovpatch / bsdiff"]
    w("| " + " | ".join(head) + " |")
    w("|" + "|".join(["---"] * 3 + ["---:"] * (len(tools) + 1)) + "|")
    for p in pairs:
        cells = [long_name(p), p["kind"], f"{p['old']} → {p['new']}"]
        cells += [cell(p["tools"].get(t), "patch_bytes", digits=0) for t in tools]
        cells.append(fmt(ratio(size(p, "ovpatch"), size(p, "bsdiff")), 3))
        w("| " + " | ".join(cells) + " |")
    w("")

    def group_mean(select, tool):
        return geomean([ratio(size(p, tool), size(p, "bsdiff")) for p in pairs if select(p)])

    groups = [("ELF", lambda p: p["kind"].startswith("elf")),
              ("PE", lambda p: p["kind"].startswith("pe")),
              ("all", lambda p: True)]
    w("Geometric mean of patch size over bsdiff's:")
    w("")
    w("| pairs | " + " | ".join(LABELS[t] for t in tools) + " |")
    w("|---|" + "---:|" * len(tools))
    for label, select in groups:
        n = sum(1 for p in pairs if select(p))
        w(f"| {label} ({n}) | " + " | ".join(fmt(group_mean(select, t), 3) for t in tools) + " |")
    w("")
    beaten = []
    for p in pairs:
        mine = size(p, "ovpatch")
        others = [t for t in tools if t != "ovpatch" and size(p, t) is not None
                  and mine is not None and size(p, t) < mine]
        if others:
            beaten.append(f"{short_name(p)}: {', '.join(LABELS[t] for t in others)}")
    if beaten:
        w(f"Pairs where another patch is smaller than `ovpatch make`'s ({len(beaten)} of "
          f"{len(pairs)}): " + "; ".join(beaten) + ".")
    else:
        w("On every pair `ovpatch make` wrote the smallest patch of the tools measured.")
    if "ovpatch-zero" not in tools:
        w("The patch without elements was not measured (OVPATCH_ZERO_FLAG was set empty).")
    w("")

    for phase in ("make", "apply"):
        w(f"### {phase.capitalize()}: CPU seconds / wall seconds / peak MiB")
        w("")
        w("| pair | " + " | ".join(LABELS[t] for t in tools) + " |")
        w("|---|" + "---:|" * len(tools))
        for p in pairs:
            cells = []
            for t in tools:
                r = p["tools"].get(t)
                cells.append(f"{cell(r, phase + '_cpu_s', digits=3)} / {cell(r, phase + '_wall_s', digits=3)} / "
                             f"{cell(r, phase + '_peak_kib', 1 / 1024, 0)}")
            w(f"| {short_name(p)} | " + " | ".join(cells) + " |")
        w("")
    apply_ratios = [ratio((p["tools"].get("ovpatch") or {}).get("apply_cpu_s"),
                          (p["tools"].get("bsdiff") or {}).get("apply_cpu_s"))
                    for p in pairs if p["old"] < LARGE]
    w("Apply CPU time of `ovpatch apply` over bspatch's, geometric mean over the pairs "
      f"below 100 MB: {fmt(geomean(apply_ratios))}.")
    w("")
    w("![make and apply CPU time](doc/benchmarks/times.png)")
    w("")

    if "bsdiff" in tools:
        out.extend(targets(pairs))

    large = [p for p in pairs if p["old"] >= LARGE or p["new"] >= LARGE]
    if large:
        w("### The large pair against its limits")
        w("")
        w("| pair | make wall (limit 120 s) | make peak (limit 4 GiB) | apply wall (limit 10 s) "
          "| apply peak (limit 3 × (old + new)) |")
        w("|---|---:|---:|---:|---:|")
        for p in large:
            r = p["tools"].get("ovpatch") or {}
            limit = 3 * (p["old"] + p["new"]) / 2**20
            w(f"| {short_name(p)} | {cell(r, 'make_wall_s')} s | "
              f"{cell(r, 'make_peak_kib', 1 / 1048576, 2)} GiB | {cell(r, 'apply_wall_s')} s | "
              f"{cell(r, 'apply_peak_kib', 1 / 1024, 0)} MiB of {limit:.0f} MiB |")
        w("")

    w("### SHA-512")
    w("")
    sha_size = f" of {meta['sha_mib']} MiB" if meta.get("sha_mib") else ""
    w(f"Throughput in MiB/s on a file{sha_size} of random bytes read from the page cache "
      "(`openssl speed sha512`: in memory, 16 KiB blocks, one core); median of three runs.")
    w("")
    w("| tool | MiB per CPU second | MiB per wall second | peak MiB |")
    w("|---|---:|---:|---:|")
    for tool, m in medians.items():
        wall = fmt(m["mib_per_wall_s"], 0) if m["mib_per_wall_s"] else "–"
        peak = fmt(m["peak_kib"] / 1024, 0) if m["peak_kib"] else "–"
        w(f"| {tool} | {fmt(m['mib_per_cpu_s'], 0)} | {wall} | {peak} |")
    check = medians.get("CheckSigFunc", {}).get("mib_per_cpu_s")
    thread = medians.get("CheckSigFunc hashing thread", {}).get("mib_per_cpu_s")
    memory = medians.get("Sha512 in memory", {}).get("mib_per_cpu_s")
    ref = medians.get("openssl speed", {}).get("mib_per_cpu_s")
    if check and ref:
        w("")
        if thread:
            w(f"The updater's file check reads the file on a second thread while the first "
              f"hashes, so the hashing core never waits for a copy: that thread hashes at "
              f"{100 * thread / ref:.0f} % of `openssl speed` per CPU second. Counting the "
              f"reading thread's CPU as well (the copy of each block out of the page cache, "
              f"which `openssl speed` does not make), the check reaches {100 * check / ref:.0f} %.")
        else:
            w(f"The updater's file check reaches {100 * check / ref:.0f} % of `openssl speed` "
              "per CPU second; the difference is the copy of each block from the page cache "
              "into the read buffer, which `openssl speed` does not make.")
        if memory:
            w(f"The hash code alone (`Sha512` in memory) reaches {100 * memory / ref:.0f} %.")
    w("")
    w("![SHA-512 throughput](doc/benchmarks/sha512.png)")
    return "\n".join(out)


def main():
    results_dir, doc = sys.argv[1], sys.argv[2]
    pairs, meta, sha = load(results_dir)
    tools = [t for t in ["ovpatch", "ovpatch-zero"] + PEERS
             if any(t in p["tools"] for p in pairs)]
    medians = sha_medians(sha)
    plot_sizes(pairs, tools, os.path.join(results_dir, "patch_sizes.png"))
    plot_times(pairs, tools, os.path.join(results_dir, "times.png"))
    plot_sha(medians, os.path.join(results_dir, "sha512.png"))
    text = open(doc).read()
    if BEGIN not in text or END not in text:
        sys.exit(f"{doc} lacks the marker lines {BEGIN!r} and {END!r}")
    before, rest = text.split(BEGIN, 1)
    _, after = rest.split(END, 1)
    body = markdown(pairs, tools, meta, sha, medians)
    with open(doc, "w") as f:
        f.write(before + BEGIN + "\n" + body + "\n" + END + after)


if __name__ == "__main__":
    main()
