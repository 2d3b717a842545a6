#!/usr/bin/env python3
"""Plots throughput against packet size for intake and read beside their floors,
from the medians that `bench/report.py --json` saved. Needs matplotlib
(Debian's python3-matplotlib).
"""
import argparse
import json
import sys


def series(rows, prefix, key):
    points = []
    for name, row in rows.items():
        parts = name.split("/")
        if parts[0] != prefix:
            continue
        blocks, samples = int(parts[1]), int(parts[2])
        points.append((blocks * samples * 4, row[key] / 1e9))
    return sorted(points)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("results", help="a file written by bench/report.py --json")
    parser.add_argument("out", help="the PNG to write")
    args = parser.parse_args()
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        sys.exit("plot.py: matplotlib is missing (Debian: apt-get install python3-matplotlib)")
    try:
        with open(args.results) as f:
            data = json.load(f)
        results = data["results"]
    except (OSError, ValueError, KeyError) as e:
        sys.exit(f"plot.py: cannot read {args.results}: {e}")

    fig, (intake, read) = plt.subplots(1, 2, figsize=(11, 4.2))
    lines = [(intake, "Intake", [("ours", "BM_Intake", "data callback"),
                                 ("ours", "BM_IntakeFloor", "four mallocs + memcpys"),
                                 ("ours", "BM_IntakeMemcpy", "memcpy into a warm buffer"),
                                 ("baseline", "BM_Intake", "data callback, before")]),
             (read, "Read", [("ours", "BM_Read", "ReadStreamingData"),
                             ("ours", "BM_ReadFloor", "widening loop floor"),
                             ("baseline", "BM_Read", "ReadStreamingData, before")])]
    for axis, title, plotted in lines:
        for which, name, label in plotted:
            if which not in results:
                continue
            xs, ys = zip(*series(results[which], name, "bytes_per_second"))
            axis.plot(xs, ys, marker="o", label=label, linestyle="--" if which == "baseline" else "-")
        axis.set_xscale("log", base=2)
        axis.set_yscale("log")
        axis.set_xlabel("sample bytes per packet")
        axis.set_ylabel("GB/s of samples (4 bytes each)")
        axis.set_title(title)
        axis.grid(True, which="both", alpha=0.3)
        axis.legend()
    fig.tight_layout()
    fig.savefig(args.out, dpi=110)


if __name__ == "__main__":
    main()
