#!/usr/bin/env python3
"""Plots throughput against packet size for intake and read beside their floors.

usage: bench/plot.py RESULTS.json OUT.png   (needs matplotlib: Debian's python3-matplotlib)
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def series(results, prefix, key):
    points = []
    for b in results["benchmarks"]:
        parts = b["name"].split("/")
        if parts[0] != prefix or b.get("run_type") == "aggregate":
            continue
        blocks, samples = int(parts[1]), int(parts[2])
        points.append((blocks * samples * 4, b[key] / 1e9))
    return sorted(points)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1]) as f:
        results = json.load(f)
    fig, (intake, read) = plt.subplots(1, 2, figsize=(11, 4.2))
    for axis, lines, title in (
        (intake, [("BM_Intake", "data callback"), ("BM_IntakeFloor", "malloc + memcpy floor"),
                  ("BM_IntakeMemcpy", "memcpy into warm buffer")], "Intake"),
        (read, [("BM_Read", "ReadStreamingData"), ("BM_ReadFloor", "widening loop floor")], "Read"),
    ):
        for name, label in lines:
            xs, ys = zip(*series(results, name, "bytes_per_second"))
            axis.plot(xs, ys, marker="o", label=label)
        axis.set_xscale("log", base=2)
        axis.set_yscale("log")
        axis.set_xlabel("sample bytes per packet")
        axis.set_ylabel("GB/s of samples (4 bytes each)")
        axis.set_title(title)
        axis.grid(True, which="both", alpha=0.3)
        axis.legend()
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=110)


if __name__ == "__main__":
    main()
