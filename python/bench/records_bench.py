#!/usr/bin/env python3
"""How fast the Python client hands out a stream's records, beside the C read.

Queues --records packets of the demo's average shape (4 blocks of 288
samples) through the client's DataSource, then times reading them all back
(the sending is not timed), four ways, alternating round by round so that
the machine's drift falls on all of them alike:

  C read      ReadStreamingRecords for batches of 256, called straight
              from a ctypes loop into arrays sized once: the module's own
              speed, the bound for anything built on it
  read_batch  Server.read_batch(into=buffers), the same batches, as numpy
              arrays (or array.array), with no object per record
  records()   iterating Server.records(), with numpy and without, looking
              at each record's tag, header and samples

Each figure is the median of --runs rounds, with the slowest and fastest;
read_batch is also given as its share of the C read in the same round. The
targets: records() with numpy 1,000,000 records/s (100,000 without), and
read_batch at 0.8 of the C read.

    QSS_MODULE="$PWD/build/Quorlan Streaming Server.so" /usr/bin/python3 python/bench/records_bench.py

--check exits 1 when a median misses its target.
"""
import argparse
import ctypes
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import quorlan_streaming_server as qss  # noqa: E402

BATCH = 256
TARGETS = {"records() numpy": 1_000_000, "records() no numpy": 100_000}
BATCH_SHARE = 0.8


def c_reader(server, blocks, samples):
    """Reads every waiting record with ReadStreamingRecords, BATCH at a time."""
    read = server._lib[qss._NAMES["ReadStreamingRecords"]]
    read.restype = ctypes.c_int
    ints = [(ctypes.c_int * BATCH)() for _ in range(3)]
    headers = [(ctypes.c_double * (BATCH * blocks))() for _ in range(2)]
    counts = (ctypes.c_int * (BATCH * blocks))()
    values = (ctypes.c_double * (BATCH * samples))()
    taken, blocks_written, written = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
    args = (*ints, ctypes.byref(taken), BATCH * blocks, *headers, counts,
            ctypes.byref(blocks_written), BATCH * samples, values, ctypes.byref(written), 0)

    def drain():
        seen = 0
        while True:
            status = read(BATCH, *args)
            if status != 0:
                raise SystemExit(f"records_bench: ReadStreamingRecords returned {status}")
            if taken.value == 0:
                return seen
            seen += taken.value
    return drain


def batch_reader(server, blocks, samples):
    buffers = server.buffers(records=BATCH, samples=BATCH * samples, blocks=BATCH * blocks)

    def drain():
        seen = 0
        while True:
            batch = server.read_batch(BATCH, into=buffers)
            n = len(batch.tags)
            if n == 0:
                return seen
            seen += n
    return drain


def records_reader(server):
    def drain():
        seen = 0
        for record in server.records():
            # What a consumer does at least: look at the record's fields.
            record.tag, record.header_a, len(record.samples)
            seen += 1
        return seen
    return drain


def one_round(source, packet, records, drain):
    for n in range(records):
        source.send(n, packet)
    start = time.perf_counter()
    seen = drain()
    elapsed = time.perf_counter() - start
    if seen != records:
        raise SystemExit(f"records_bench: {seen} records read of {records} sent")
    return records / elapsed


def summary(rates):
    ordered = sorted(rates)
    return statistics.median(ordered), ordered[0], ordered[-1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--records", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--blocks", type=int, default=4)
    parser.add_argument("--samples", type=int, default=288)
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    if args.records < 1 or args.runs < 1 or args.blocks < 1 or args.samples < 0:
        parser.error("--records, --runs and --blocks must be 1 or more, --samples 0 or more")
    packet = qss.make_packet([(b, b + 1, [float(i) for i in range(args.samples)])
                              for b in range(args.blocks)])
    module = os.environ.get("QSS_MODULE")
    numpy_server = qss.Server(module, use_numpy=True)  # array.array where numpy is absent
    plain_server = qss.Server(module, use_numpy=False)  # the same module, loaded once
    source = qss.DataSource(numpy_server.callback_address)
    numpy_server.read()
    per_record = args.blocks * args.samples
    readers = [("C read", c_reader(numpy_server, args.blocks, per_record)),
               ("read_batch", batch_reader(numpy_server, args.blocks, per_record))]
    if qss._np is not None:
        readers.append(("records() numpy", records_reader(numpy_server)))
    readers.append(("records() no numpy", records_reader(plain_server)))
    rates = {name: [] for name, _ in readers}
    for run in range(args.runs):
        # Each round starts with another reader, so that none is always first.
        turn = readers[run % len(readers):] + readers[:run % len(readers)]
        for name, drain in turn:
            rates[name].append(one_round(source, packet, args.records, drain))
    shares = [b / c for b, c in zip(rates["read_batch"], rates["C read"])]
    print(f"{args.records:,} records of {args.blocks} x {args.samples} samples, batches of "
          f"{BATCH}, {args.runs} alternating rounds (median, slowest..fastest)")
    missed = False
    for name, _ in readers:
        median, low, high = summary(rates[name])
        line = (f"{name:19s}: {median:10,.0f} records/s, {1e6 / median:5.2f} us per record "
                f"({low:,.0f}..{high:,.0f})")
        if name in TARGETS:
            line += f"; target {TARGETS[name]:,}"
            missed |= median < TARGETS[name]
        if name == "read_batch":
            share, low, high = summary(shares)
            line += f"; {share:.2f} of the C read ({low:.2f}..{high:.2f}), target {BATCH_SHARE}"
            missed |= share < BATCH_SHARE
        print(line)
    if args.check and missed:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
