#!/usr/bin/env python3
"""Runs the benchmarks and prints each figure beside its baseline from the same run.

usage: bench/report.py BENCH_BINARY [--json OUT.json] [extra benchmark flags...]
       bench/report.py --from RESULTS.json
"""
import json
import subprocess
import sys


def run(binary, extra, out):
    cmd = [binary, "--benchmark_format=json", f"--benchmark_out={out}",
           "--benchmark_out_format=json"] + extra
    print("running:", " ".join(cmd), file=sys.stderr)
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def index(results):
    by_name = {}
    for b in results["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b["name"].replace("/iterations:1/repeats:3/real_time", "")
        name = name.replace("/real_time", "").replace("_median", "")
        by_name[name] = b
    return by_name


def shapes(by_name, prefix):
    return [n[len(prefix) + 1:] for n in by_name if n.startswith(prefix + "/")]


def ns_per(b, unit):
    return b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]] / unit


def table(title, header, rows):
    print(f"\n{title}")
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    for r in [header] + rows:
        print("  " + "  ".join(str(c).rjust(w) for c, w in zip(r, widths)))


def report(results):
    b = index(results)
    ctx = results.get("context", {})
    print(f"{ctx.get('date', '')}  {ctx.get('num_cpus', '?')} CPUs at {ctx.get('mhz_per_cpu', '?')} MHz")

    rows = []
    for shape in shapes(b, "BM_Intake"):
        ours, floor, mem = (b[f"{p}/{shape}"] for p in ("BM_Intake", "BM_IntakeFloor", "BM_IntakeMemcpy"))
        t, f, m = ns_per(ours, 1), ns_per(floor, 1), ns_per(mem, 1)
        rows.append([shape.replace("/", " x "), f"{t:.0f}", f"{f:.0f}", f"{t / f:.2f}x",
                     f"{m:.0f}", f"{t / m:.1f}x", f"{ours['bytes_per_second'] / 1e9:.2f}"])
    table("Intake: ns per packet (callback vs the same mallocs+memcpys vs memcpy into a warm buffer)",
          ["blocks x samples", "callback", "malloc+memcpy", "ratio", "memcpy", "ratio", "GB/s"], rows)

    rows = []
    for shape in shapes(b, "BM_Read"):
        ours, floor = b[f"BM_Read/{shape}"], b[f"BM_ReadFloor/{shape}"]
        t = 1e9 / ours["items_per_second"]
        f = 1e9 / floor["items_per_second"]
        rows.append([shape.replace("/", " x "), f"{t:.3f}", f"{f:.3f}", f"{t / f:.2f}x"])
    table("Read: ns per sample (ReadStreamingData vs widening loop over the same scattered blocks, with frees)",
          ["blocks x samples", "read", "floor", "ratio"], rows)

    modes = {"0": "no reader", "1": "reader (1M-sample records)", "2": "reader holding the lock (wrong)",
             "3": "same copying, no queue"}
    base = b.get("BM_CallbackLatency/reader:0")
    rows = []
    for key, label in modes.items():
        r = b.get(f"BM_CallbackLatency/reader:{key}")
        if not r:
            continue
        cells = [label]
        for q in ("p50_ns", "p99_ns", "p99.9_ns", "max_ns"):
            cells.append(f"{r[q] / 1e3:.2f}")
        cells.append(f"{r['p99.9_ns'] / base['p99.9_ns']:.1f}x")
        rows.append(cells)
    table("Callback latency for 1x16 packets, microseconds (median of 3 runs)",
          ["", "p50", "p99", "p99.9", "max", "p99.9 vs no reader"], rows)

    ours, peer = b.get("BM_QueueRecordQueue"), b.get("BM_QueueLockFree")
    if ours and peer:
        t, p = 1e9 / ours["items_per_second"], 1e9 / peer["items_per_second"]
        table("Queue: ns per entry, 2 producers and 1 consumer",
              ["RecordQueue", "lock-free queue", "ratio"], [[f"{t:.1f}", f"{p:.1f}", f"{t / p:.2f}x"]])


def main():
    args = sys.argv[1:]
    if args[:1] == ["--from"]:
        with open(args[1]) as f:
            report(json.load(f))
        return
    if not args:
        sys.exit(__doc__)
    binary, rest = args[0], args[1:]
    out = "bench-results.json"
    if rest[:1] == ["--json"]:
        out, rest = rest[1], rest[2:]
    run(binary, rest, out)
    with open(out) as f:
        report(json.load(f))


if __name__ == "__main__":
    main()
