#!/usr/bin/env python3
"""The encoder rig's rows as the rig's results table, and our figures as
ratios of the peers' measured in the same run.

    rig_results.py [--ours NAME] CSV...

The CSVs are the rig's bench-*.csv files. Printed: the rows of every CSV in
the results table's Markdown form, then one table of ratios per set: ZRLE
bytes and CPU per frame against each peer's ZRLE, and each of our JPG
levels against each of the peer's Tight JPEG setups (q5 and q8), each with
its PSNR over all steps, with the median step time beside the peer's. A row
of ours that failed the rig's fidelity gate is still set beside the peers,
marked so.
"""
import argparse
import csv
import sys

COLS = [("set", "set", "%s"), ("server", "server", "%s"), ("encoding", "encoding", "%s"),
        ("frames", "frames", "%d"), ("total_bytes", "total bytes", "%d"),
        ("bytes_per_frame", "bytes/frame", "%.0f"), ("server_cpu_s", "server CPU s", "%.2f"),
        ("server_cpu_ms_per_frame", "CPU ms/frame", "%.2f"), ("fidelity", "fidelity", "%s"),
        ("updates", "updates", "%d"), ("extra_bytes", "extra bytes", "%d"),
        ("xserver_cpu_s", "Xvfb CPU s", "%.2f"), ("step_ms_p50", "step ms p50", "%.1f"),
        ("first_frame_bytes", "first frame B", "%d")]

# What paces our updates, named beside the step times.
PACING = "our pacing: capture minimum frame time 100 ms, idle poll 50 ms"


def number(v):
    if v in (None, "", "nan"):
        return None
    try:
        return int(v)
    except ValueError:
        try:
            return float(v)
        except ValueError:
            return v


def read(paths):
    rows = []
    for p in paths:
        with open(p) as fh:
            for r in csv.DictReader(fh):
                rows.append({k: number(v) if k != "fidelity" else v for k, v in r.items()})
    return rows


def cell(row, key, f):
    v = row.get(key)
    if v is None or v == "":
        return "-"
    try:
        return f % v
    except TypeError:
        return str(v)


def markdown(header, cells, right):
    widths = [max(len(c[i]) for c in [header] + cells) for i in range(len(header))]
    out = []
    for j, c in enumerate([header] + cells):
        out.append("| " + " | ".join(c[i].rjust(widths[i]) if i in right else c[i].ljust(widths[i])
                                     for i in range(len(c))) + " |")
        if j == 0:
            out.append("|" + "|".join(("-" * (w + 1) + ":") if i in right else ("-" * (w + 2))
                                      for i, w in enumerate(widths)) + "|")
    return "\n".join(out)


def results_table(rows):
    cells = [[cell(r, k, f) for k, _, f in COLS] for r in rows]
    right = {i for i, (_, _, f) in enumerate(COLS) if f != "%s"}
    return markdown([h for _, h, _ in COLS], cells, right)


def ratio(a, b):
    return "-" if not a or not b else "%.2fx" % (a / b)


def ratio_rows(rows, ours):
    """(set, what, peer, bytes ratio, CPU ratio, our step ms, peer's step ms)."""
    stepped = [r for r in rows if r.get("frames")]
    out = []
    for s in sorted({r["set"] for r in stepped}):
        mine = [r for r in stepped if r["set"] == s and r["server"] == ours]
        peers = [r for r in stepped if r["set"] == s and r["server"] != ours and r.get("ok") == "True"]
        for m in mine:
            if m["encoding"] == "zrle":
                matches = [(p, "zrle") for p in peers if p["encoding"] == "zrle"]
            elif str(m["encoding"]).startswith("jpg19"):
                matches = [(p, "%s %s" % (p["encoding"], cell(p, "psnr_all", "%.1f dB")))
                           for p in sorted(peers, key=lambda p: (p["server"], str(p["encoding"])))
                           if str(p["encoding"]).startswith("tight-q")]
            else:
                continue
            what = m["encoding"] if m.get("psnr_all") is None else "%s %.1f dB" % (m["encoding"], m["psnr_all"])
            if m.get("ok") != "True":
                what += " (fails gate)"
            for p, label in matches:
                out.append([s, what, "%s %s" % (p["server"], label),
                            ratio(m.get("bytes_per_frame"), p.get("bytes_per_frame")),
                            ratio(m.get("server_cpu_ms_per_frame"), p.get("server_cpu_ms_per_frame")),
                            cell(m, "step_ms_p50", "%.1f"), cell(p, "step_ms_p50", "%.1f")])
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--ours", default="vexa", help="our server's name in the rig's rows")
    ap.add_argument("csv", nargs="+")
    args = ap.parse_args()
    rows = read(args.csv)
    if not rows:
        print("rig results: no rows")
        return 1
    print(results_table(rows))
    print()
    header = ["set", "ours", "against", "bytes/frame", "CPU ms/frame", "our step ms p50", "its step ms p50"]
    print(markdown(header, ratio_rows(rows, args.ours), {3, 4, 5, 6}))
    print()
    print(PACING)
    return 0


if __name__ == "__main__":
    sys.exit(main())
