#!/usr/bin/env python3
"""Runs the benchmarks and prints each figure beside its floor from the same run.

Every benchmark runs in a process of its own, so that none inherits the heap
that another left behind (the C runtime's thresholds and free lists move with
what a process has allocated before), and each figure is the median of --runs
runs. With --baseline, another build of the benchmarks (say, of the previous
commit) runs alternately with this one, and its figures are shown beside ours.
With --filter, only the benchmarks it names run, and only their tables print.

The pipeline benchmarks set the library beside the plain pipeline in one
process, round by round; the report gives each ratio (ours / peer) as the
median over the runs, with its lowest and highest over the runs and over
the runs' pairs of rounds.

Exit status: 0 when the report was printed; 1 when a benchmark binary failed
or crashed, or a --from file is not one that --json wrote; 2 for a usage
error, --json into a place that cannot be written included (found before any
benchmark runs). Every failure is one line on stderr. While it runs, stderr
also shows the benchmark running, how many are left and the time so far.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time

LATENCY_KEYS = ("p50_ns", "p99_ns", "p99.9_ns", "max_ns")
STREAM_KEYS = ("heap_calls_per_packet", "heap_calls")
REAL_TIME_KEYS = ("longest_read_ms", "longest_count_ms")
MEMORY_KEYS = ("before_mib", "peak_over_mib", "after_drain_over_mib", "after_stop_over_mib")
WAIT_KEYS = ("longest_wait_ms", "p99.99_wait_ms", "calls_over_1ms", "other_reader_ms")
UNITS = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}  # Google Benchmark's time units, in ns

# The library against the plain pipeline (a malloc'd copy per packet through a
# general lock-free queue), end to end, alternating round by round in one
# run: BM_PipelineFlatOut/blocks:B/samples:S/producers:P, ns per packet, and
# BM_PipelinePaced/..., the callback's quantiles. Ratios are ours / peer.
PIPELINE = re.compile(r"^BM_Pipeline(FlatOut|Paced)/blocks:(\d+)/samples:(\d+)/producers:(\d+)")
QUANTILES = ("p50", "p99", "p99.9")
FLAT_OUT_KEYS = ("ours_ns", "peer_ns", "ratio")
PACED_KEYS = tuple(f"{side}_{q}_ns" for q in QUANTILES for side in ("ours", "peer")) \
    + tuple(f"ratio_{q}" for q in QUANTILES)
# Per run, each ratio's lowest and highest over the run's pairs of rounds.
PAIR_KEYS = tuple(f"{r}_{end}" for r in ("ratio",) + tuple(f"ratio_{q}" for q in QUANTILES)
                  for end in ("min", "max"))

# The series the report and the plot compare, each run at several packet
# shapes and named BM_Series/blocks/samples.
SHAPED_SERIES = ("BM_Intake", "BM_IntakeFloor", "BM_IntakeMemcpy", "BM_Read", "BM_ReadFloor")


def fail_with(program, message, code=1):
    print(f"{program}: {message}", file=sys.stderr)
    sys.exit(code)


def fail(message, code=1):
    fail_with("report.py", message, code)


def shape_of(name):
    """(series, blocks, samples) of a shaped benchmark's name, or None for other benchmarks."""
    series, _, rest = name.partition("/")
    if series not in SHAPED_SERIES:
        return None
    parts = rest.split("/")
    if len(parts) != 2 or not all(p.isdigit() for p in parts):
        raise ValueError(f"benchmark name '{name}' is not {series}/BLOCKS/SAMPLES")
    return series, int(parts[0]), int(parts[1])


def required_fields(name, shape):
    """The fields a row of this name must have, each a number above 0 (time_unit aside)."""
    if shape:
        return ("real_time", "time_unit", "bytes_per_second") \
            + (("items_per_second",) if shape[0].startswith("BM_Read") else ())
    if name.startswith("BM_CallbackLatency/"):
        return LATENCY_KEYS
    pipeline = PIPELINE.match(name)
    if pipeline:
        return FLAT_OUT_KEYS if pipeline.group(1) == "FlatOut" else PACED_KEYS
    return ()


def check_results(data, whole=True):
    """Raises ValueError, saying what is wrong, unless data is what --json writes.

    A run of some benchmarks alone (--filter) need not have the shaped series,
    unless `whole` says the reader needs them (the plot does)."""
    if not isinstance(data, dict):
        raise ValueError(f"expected an object as --json writes, found a JSON {type(data).__name__}")
    for key in ("date", "machine", "runs", "results"):
        if key not in data:
            raise ValueError(f"no '{key}' field")
    results = data["results"]
    if not isinstance(results, dict) or not isinstance(results.get("ours"), dict):
        raise ValueError("'results' has no 'ours' object")
    for label, rows in results.items():
        if not isinstance(rows, dict):
            raise ValueError(f"results '{label}' is not an object")
        shapes = {series: set() for series in SHAPED_SERIES}
        for name, row in rows.items():
            shape = shape_of(name)
            if not isinstance(row, dict):
                raise ValueError(f"'{label}' row '{name}' is not an object")
            if shape:
                shapes[shape[0]].add(shape[1:])
            fields = required_fields(name, shape)
            missing = [f for f in fields if f not in row]
            if missing:
                raise ValueError(f"'{label}' row '{name}' has no {missing[0]}")
            for field in fields:
                value = row[field]
                fine = (value in UNITS if field == "time_unit" else
                        isinstance(value, (int, float)) and not isinstance(value, bool) and value > 0)
                if not fine:
                    raise ValueError(f"'{label}' row '{name}' has {field} {value!r}")
        for series, measured in shapes.items():
            if not measured and (whole or not data.get("filter")):
                raise ValueError(f"results '{label}' have no {series} series")
        # Each figure is shown beside its floor at the same shape.
        for series, floors in (("BM_Intake", ("BM_IntakeFloor", "BM_IntakeMemcpy")),
                               ("BM_Read", ("BM_ReadFloor",))):
            for floor in floors:
                for blocks, samples in sorted(shapes[series] - shapes[floor]):
                    raise ValueError(f"results '{label}' have no {floor}/{blocks}/{samples}")


def load_results(path, program="report.py", whole=True):
    """A file that --json wrote, checked; any other file ends the program with one line."""
    try:
        with open(path) as f:
            data = json.load(f)
        check_results(data, whole)
    except OSError as e:
        fail_with(program, f"cannot read {path}: {e.strerror or e}")
    except ValueError as e:
        fail_with(program, f"{path}: {e}")
    return data


def check_writable(path, program="report.py", option="--json "):
    """Fails now, before any work is done, if path cannot be written later."""
    folder = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        problem = "is a directory"
    elif not os.path.isdir(folder):
        problem = f"no directory {folder}"
    elif not os.access(folder, os.W_OK) or (os.path.exists(path) and not os.access(path, os.W_OK)):
        problem = "not writable"
    else:
        return
    fail_with(program, f"{option}{path}: {problem}", 2)


def list_tests(binary):
    try:
        out = subprocess.run([binary, "--benchmark_list_tests"], check=True,
                             capture_output=True, text=True).stdout
    except FileNotFoundError:
        fail(f"no benchmark binary at {binary} (build it: cmake --build build --target qss-bench)")
    except PermissionError as e:
        fail(f"cannot run {binary}: {e}")
    except subprocess.CalledProcessError as e:
        how = f"signal {-e.returncode}" if e.returncode < 0 else f"exit {e.returncode}"
        fail(f"{binary} failed listing its benchmarks ({how})")
    return [line.strip() for line in out.splitlines() if line.strip()]


def run_one(binary, name):
    """One benchmark in a fresh process; the row that stands for it."""
    run = subprocess.run([binary, f"--benchmark_filter=^{name}$", "--benchmark_format=json"],
                         capture_output=True, text=True)
    if run.returncode < 0:
        fail(f"{binary} crashed in {name} (signal {-run.returncode})")
    if run.returncode != 0:
        fail(f"{binary} failed in {name} (exit {run.returncode})")
    try:
        rows = json.loads(run.stdout)["benchmarks"]
        medians = [r for r in rows if r.get("aggregate_name") == "median"]
        return (medians or rows)[0]
    except (ValueError, KeyError, TypeError, IndexError, AttributeError):
        fail(f"{binary} gave no benchmark results for {name}")


def key_of(name):
    return name.replace("/iterations:1/repeats:3/real_time", "").replace("/real_time", "")


def median_row(rows):
    """One row for a benchmark's runs: the median of each figure; for the
    pipeline's ratios also their lowest and highest over the runs (in
    "runs"), and the pairs of rounds' extremes over all runs."""
    row = dict(rows[0])
    for field in ("real_time", "cpu_time", "bytes_per_second", "items_per_second") + LATENCY_KEYS \
            + STREAM_KEYS + REAL_TIME_KEYS + MEMORY_KEYS + WAIT_KEYS + FLAT_OUT_KEYS + PACED_KEYS:
        if field in row:
            row[field] = statistics.median(r[field] for r in rows)
    ratios = [f for f in FLAT_OUT_KEYS + PACED_KEYS if f.startswith("ratio") and f in row]
    if ratios:
        row["runs"] = {f: [min(r[f] for r in rows), max(r[f] for r in rows)] for f in ratios}
    for field in PAIR_KEYS:
        if field in row:
            row[field] = (min if field.endswith("_min") else max)(r[field] for r in rows)
    return row


def minutes(seconds):
    return f"{int(seconds) // 60}m{int(seconds) % 60:02d}s"


def measure(binaries, runs, clock=time.monotonic, progress=None, name_filter=None):
    """{label: {key: median row}} for each labelled binary, runs alternating.

    A whole report takes minutes: before each benchmark, one line on progress
    (stderr unless given) says which runs, how many are left after it and
    the time so far, and the tables on stdout stay as they are. With
    name_filter, only the benchmarks whose names it matches (re.search) run."""
    progress = progress or sys.stderr
    tests = {label: [name for name in list_tests(path)
                     if not name_filter or re.search(name_filter, name)]
             for label, path in binaries.items()}
    if not any(tests.values()):
        fail(f"--filter {name_filter} matches no benchmark", 2)
    samples = {label: {} for label in binaries}
    total = runs * sum(len(names) for names in tests.values())
    start, done = clock(), 0
    for run in range(runs):
        for label, path in binaries.items():
            for name in tests[label]:
                done += 1
                print(f"[{done}/{total}] {label}, run {run + 1}/{runs}: {name}; "
                      f"{total - done} left, {minutes(clock() - start)} so far",
                      file=progress, flush=True)
                samples[label].setdefault(key_of(name), []).append(run_one(path, name))
    print(f"[{total}/{total}] done in {minutes(clock() - start)}", file=progress, flush=True)
    return {label: {k: median_row(v) for k, v in rows.items()} for label, rows in samples.items()}


def ns_per_packet(row):
    return row["real_time"] * UNITS[row["time_unit"]]


def ns_per_sample(row):
    return 1e9 / row["items_per_second"]


def table(title, header, rows):
    if not rows:  # a run of some benchmarks alone (--filter) prints only theirs
        return
    print(f"\n{title}")
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    for r in [header] + rows:
        print("  " + "  ".join(str(c).rjust(w) for c, w in zip(r, widths)))


def shapes(results, prefix):
    return [k[len(prefix) + 1:] for k in results if k.startswith(prefix + "/")]


def pipeline_rows(ours, mode):
    """(row, blocks x samples, producers) of each pipeline benchmark of the
    mode, by packet size and then producers."""
    found = []
    for name, row in ours.items():
        m = PIPELINE.match(name)
        if m and m.group(1) == mode:
            found.append(((int(m.group(2)) * int(m.group(3)), int(m.group(4))),
                          row, f"{m.group(2)} x {m.group(3)}", m.group(4)))
    return [(row, packet, producers) for _, row, packet, producers in sorted(found)]


def spread(row, field):
    """The ratio's range over the runs and over the runs' pairs of rounds."""
    lo, hi = row.get("runs", {}).get(field, [row[field], row[field]])
    pairs = ""
    if f"{field}_min" in row and f"{field}_max" in row:
        pairs = f"{row[f'{field}_min']:.2f}-{row[f'{field}_max']:.2f}x"
    return [f"{lo:.2f}-{hi:.2f}x", pairs]


def report_pipeline(ours):
    rows = [[packet, producers, f"{r['ours_ns']:.4g}", f"{r['peer_ns']:.4g}",
             f"{r['ratio']:.2f}x"] + spread(r, "ratio")
            for r, packet, producers in pipeline_rows(ours, "FlatOut")]
    table("Against the plain pipeline (a malloc'd copy per packet through a lock-free queue), "
          "flat out: ns end to end per packet; ratios ours / peer, median, lowest and highest "
          "over the runs and over the runs' pairs of rounds",
          ["blocks x samples", "producers", "ours", "peer", "ratio", "runs", "pairs"], rows)
    rows = []
    for r, packet, producers in pipeline_rows(ours, "Paced"):
        rate = f"{r['packets_per_s']:,.0f}" if "packets_per_s" in r else ""
        for q in QUANTILES:
            rows.append([packet, producers, rate, q, f"{r[f'ours_{q}_ns']:.4g}",
                         f"{r[f'peer_{q}_ns']:.4g}", f"{r[f'ratio_{q}']:.2f}x"]
                        + spread(r, f"ratio_{q}"))
    table("Against the plain pipeline, paced with the reader keeping up: callback ns (the "
          "peer's copy and enqueue); ratios as above",
          ["blocks x samples", "producers", "packets/s", "", "ours", "peer", "ratio", "runs",
           "pairs"], rows)


def report(data):
    ours, before = data["results"]["ours"], data["results"].get("baseline")
    print(f"{data['date']}  {data['machine']}  median of {data['runs']} runs, "
          "each benchmark in a process of its own")
    if before:
        print(f"baseline (the 'before' columns): {data['baseline']}")

    def versus(prefix, shape, measure_of):
        if not before or f"{prefix}/{shape}" not in before:
            return []
        t, b = measure_of(ours[f"{prefix}/{shape}"]), measure_of(before[f"{prefix}/{shape}"])
        return [f"{b:.3g}", f"{t / b:.2f}x"]

    extra = ["before", "vs before"] if before else []
    rows = []
    for shape in shapes(ours, "BM_Intake"):
        t = ns_per_packet(ours[f"BM_Intake/{shape}"])
        f = ns_per_packet(ours[f"BM_IntakeFloor/{shape}"])
        m = ns_per_packet(ours[f"BM_IntakeMemcpy/{shape}"])
        rows.append([shape.replace("/", " x "), f"{t:.3g}", f"{f:.3g}", f"{t / f:.2f}x",
                     f"{m:.3g}", f"{t / m:.1f}x"] + versus("BM_Intake", shape, ns_per_packet))
    table("Intake: ns per packet (callback; four mallocs + memcpys; one memcpy into a warm buffer)",
          ["blocks x samples", "callback", "4 mallocs", "ratio", "memcpy", "ratio"] + extra, rows)

    rows = []
    for shape in shapes(ours, "BM_Read"):
        t = ns_per_sample(ours[f"BM_Read/{shape}"])
        f = ns_per_sample(ours[f"BM_ReadFloor/{shape}"])
        rows.append([shape.replace("/", " x "), f"{t:.3f}", f"{f:.3f}", f"{t / f:.2f}x"]
                    + versus("BM_Read", shape, ns_per_sample))
    table("Read: ns per sample (ReadStreamingData; widening loop over scattered blocks, freeing them)",
          ["blocks x samples", "read", "floor", "ratio"] + extra, rows)

    modes = {"0": "no reader", "1": "reader (1M-sample records)",
             "2": "reader holding the lock (wrong)", "3": "same copying, no queue",
             "4": "reader, one record per call", "5": "reader that waits for records"}
    base = ours.get("BM_CallbackLatency/reader:0")
    rows = []
    for key, label in modes.items():
        r = ours.get(f"BM_CallbackLatency/reader:{key}")
        if not r or not base:
            continue
        cells = [label] + [f"{r[q] / 1e3:.2f}" for q in LATENCY_KEYS]
        cells.append(f"{r['p99.9_ns'] / base['p99.9_ns']:.1f}x")
        old = before.get(f"BM_CallbackLatency/reader:{key}") if before else None
        if before:
            cells.append(f"{old['p99.9_ns'] / 1e3:.2f}" if old else "")
        rows.append(cells)
    table("Callback latency for 1x16 packets, microseconds",
          ["", "p50", "p99", "p99.9", "max", "p99.9 vs no reader"]
          + (["p99.9 before"] if before else []), rows)

    streams = {"0": "stream-demo's shape (4 x 64..512), 50,000/s",
               "1": "fixed 4 x 256, 50,000/s",
               "2": "1 x 16 and 8 x 1024 alternating, 10,000/s",
               "3": "1 x 16, 100,000/s"}
    rates = {"0": "steady", "1": "rising"}
    hosts = {"0": "counts every ms", "1": "waits, reads what it got",
             "2": "reads whole records, 100 ms timeout"}
    rows = []
    for key, label in streams.items():
        for rate, rate_label in rates.items():
            for host, host_label in hosts.items():
                name = f"BM_StreamHeapCalls/stream:{key}/rate:{rate}/host:{host}/iterations:1"
                r = ours.get(name)
                if not r or "heap_calls_per_packet" not in r:
                    continue
                old = before.get(name) if before else None
                cells = [label, rate_label, host_label, f"{r['heap_calls_per_packet']:.4f}"]
                cells += [f"{r[q] / 1e3:.2f}" for q in ("p50_ns", "p99_ns", "p99.9_ns")]
                if before:
                    cells.append(f"{old['heap_calls_per_packet']:.4f}" if old else "")
                rows.append(cells)
    if rows:
        table("Paced streams, 2 producers, a host that reads exactly what it was told waits, "
              "or whole records (and pauses a little longer every 250 ms): heap calls per "
              "packet on the producers' threads, callback microseconds",
              ["", "rate", "host", "heap calls", "p50", "p99", "p99.9"]
              + (["heap calls before"] if before else []),
              rows)

    rows = []
    for host, host_label in {"0": "counts every ms", "1": "waits, reads what it got"}.items():
        for give_back, label in {"1": "as built", "0": "heap keeps what is freed"}.items():
            r = ours.get(f"BM_ResidentAfterBurst/host:{host}/give_back:{give_back}/iterations:1")
            if not r or "after_drain_over_mib" not in r:
                continue
            rows.append([host_label, label, f"{r['before_mib']:.0f}", f"{r['peak_over_mib']:.0f}",
                         f"{r['after_drain_over_mib']:.0f}", f"{r['after_stop_over_mib']:.0f}",
                         f"{r['target_over_mib']:.0f}"])
    if rows:
        table("Resident memory around a 3 s stall of the reader at 120 MB/s, MiB "
              "(over the level before the burst; 1 s after the drain, 1 s after the stream stops)",
              ["host", "", "before", "peak", "after drain", "after stop", "target"], rows)

    rows = []
    for key in range(4):
        r = ours.get(f"BM_WaitBehindAnotherReader/busy:{key}/iterations:1")
        if not r or "longest_wait_ms" not in r:
            continue
        rows.append([r.get("label", str(key)), f"{r['longest_wait_ms']:.3f}",
                     f"{r['p99.99_wait_ms']:.3f}", f"{r['calls_over_1ms']:.0f}",
                     f"{r['other_reader_ms']:.1f}"])
    if rows:
        table("A host's calls while another reader works, milliseconds (the host at real-time "
              "priority where it may)",
              ["the other reader's work", "longest", "p99.99", "calls over 1 ms", "its own time"],
              rows)

    wake = ours.get("BM_WakeLatency/iterations:1")
    if wake and "p50_ns" in wake:
        table("Wake: from the append that completes a wait to the waiter's return, microseconds",
              ["p50", "p99", "p99.9", "max"], [[f"{wake[q] / 1e3:.2f}" for q in LATENCY_KEYS]])
    rt = ours.get("BM_RealTimeReaderOnTheProducersCore/iterations:1")
    if rt and "longest_read_ms" in rt:
        table("A real-time reader on the core of 4 flat-out producers, milliseconds",
              ["longest read", "longest count"],
              [[f"{rt['longest_read_ms']:.2f}", f"{rt['longest_count_ms']:.3f}"]])

    q, peer = ours.get("BM_QueueRecordQueue"), ours.get("BM_QueueLockFree")
    if q and peer:
        t, p = 1e9 / q["items_per_second"], 1e9 / peer["items_per_second"]
        headers, row = ["RecordQueue", "lock-free queue", "ratio"], [f"{t:.1f}", f"{p:.1f}", f"{t / p:.2f}x"]
        # The floor of a queue with one order across producers: one contended
        # atomic add per entry, and nothing else.
        floor = ours.get("BM_QueueOneAtomicPerEntry")
        if floor:
            f = 1e9 / floor["items_per_second"]
            headers += ["one atomic per entry", "ratio to it"]
            row += [f"{f:.1f}", f"{t / f:.2f}x"]
        table("Queue: ns per entry, 2 producers and 1 consumer", headers, [row])
    report_pipeline(ours)


class Parser(argparse.ArgumentParser):
    """argparse, with a usage error on one line like every other failure."""

    def error(self, message):
        fail(f"{message} (see --help)", 2)


def main():
    parser = Parser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary", nargs="?", help="the qss-bench to measure")
    parser.add_argument("--runs", type=int, default=3, help="runs per benchmark (default 3)")
    parser.add_argument("--baseline", help="another qss-bench to measure alternately, for comparison")
    parser.add_argument("--json", help="also write the medians to this file")
    parser.add_argument("--from", dest="source", help="print the report of a saved --json file")
    parser.add_argument("--filter", help="run only the benchmarks whose names this regular "
                        "expression matches (say, ^BM_Pipeline)")
    args = parser.parse_args()

    if args.source:
        report(load_results(args.source, whole=False))
        return
    if not args.binary:
        parser.error("give a qss-bench binary, or --from RESULTS.json")
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    if args.filter is not None:
        try:
            re.compile(args.filter)
        except re.error as e:
            parser.error(f"--filter {args.filter}: {e}")
    if args.json:
        check_writable(args.json)
    binaries = {"ours": args.binary}
    if args.baseline:
        binaries["baseline"] = args.baseline
    results = measure(binaries, args.runs, name_filter=args.filter)
    uname = os.uname()
    data = {
        "date": subprocess.run(["date", "-u", "+%Y-%m-%d %H:%M UTC"], capture_output=True,
                               text=True).stdout.strip(),
        "machine": f"{os.cpu_count()} CPUs, {uname.sysname} {uname.release}",
        "runs": args.runs,
        "binary": args.binary,
        "baseline": args.baseline,
        "filter": args.filter,
        "results": results,
    }
    if args.json:
        try:
            with open(args.json, "w") as f:
                json.dump(data, f, indent=1)
        except OSError as e:
            fail(f"--json {args.json}: {e.strerror}")
    report(data)


if __name__ == "__main__":
    main()
