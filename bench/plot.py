#!/usr/bin/env python3
"""Plots throughput against packet size for intake and read beside their floors,
from the medians that `bench/report.py --json` saved. Needs matplotlib
(Debian's python3-matplotlib).

Exit status: 0 when the plot was written; 1 when the results file is not one
that report.py --json wrote (or lacks a series the plot shows), or the plot
could not be written; 2 for a usage error: an output that is not .png, .svg
or .pdf, or in a folder that does not exist or cannot be written; 3 when
matplotlib is missing. Every failure is one line on stderr.
"""
import argparse
import os
import sys

from report import check_writable, fail_with, load_results, shape_of

FORMATS = (".png", ".svg", ".pdf")


def fail(message, code=1):
    fail_with("plot.py", message, code)


def series(rows, prefix, key):
    points = []
    for name, row in rows.items():
        shape = shape_of(name)
        if shape and shape[0] == prefix:
            _, blocks, samples = shape
            points.append((blocks * samples * 4, row[key] / 1e9))
    return sorted(points)


class Parser(argparse.ArgumentParser):
    """argparse, with a usage error on one line like every other failure."""

    def error(self, message):
        fail(f"{message} (see --help)", 2)


def main():
    parser = Parser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("results", help="a file written by bench/report.py --json")
    parser.add_argument("out", help="the plot to write: .png, .svg or .pdf")
    args = parser.parse_args()
    if os.path.splitext(args.out)[1].lower() not in FORMATS:
        fail(f"{args.out}: the plot is written as .png, .svg or .pdf", 2)
    check_writable(args.out, "plot.py", "")
    data = load_results(args.results, "plot.py")
    results = data["results"]
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        fail("matplotlib is missing (Debian: apt-get install python3-matplotlib)", 3)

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
    try:
        fig.savefig(args.out, dpi=110)
    except OSError as e:
        fail(f"cannot write {args.out}: {e.strerror or e}")


if __name__ == "__main__":
    main()
