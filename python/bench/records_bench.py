#!/usr/bin/env python3
"""How fast the Python client's records() hands out a stream's records.

Queues --records packets of the demo's average shape (4 blocks of 288
samples) through the client's DataSource, then times iterating records()
over them, with numpy and without; the sending is not timed. Each figure is
the median of --runs rounds, beside the target a stream needs: 200,000
records/s with numpy, 100,000 without (the demo's default stream is 50,000
records/s, so records() keeps up with room to spare).

    QSS_MODULE="$PWD/build/Quorlan Streaming Server.so" /usr/bin/python3 python/bench/records_bench.py

--check exits 1 when a median misses its target.
"""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import quorlan_streaming_server as qss  # noqa: E402

TARGETS = {"numpy": 200_000, "no numpy": 100_000}


def one_round(server, source, packet, records, consume):
    for n in range(records):
        source.send(n, packet)
    start = time.perf_counter()
    seen = 0
    for record in server.records():
        consume(record)
        seen += 1
    elapsed = time.perf_counter() - start
    if seen != records:
        raise SystemExit(f"records_bench: {seen} records read of {records} sent")
    return records / elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--records", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--blocks", type=int, default=4)
    parser.add_argument("--samples", type=int, default=288)
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    kinds = [("numpy", True)] if qss._np is not None else []
    kinds.append(("no numpy", False))
    missed = False
    packet = qss.make_packet([(b, b + 1, [float(i) for i in range(args.samples)])
                              for b in range(args.blocks)])
    for name, use_numpy in kinds:
        server = qss.Server(os.environ.get("QSS_MODULE"), use_numpy=use_numpy)
        source = qss.DataSource(server.callback_address)
        server.read()
        # What a consumer does at least: look at the record's fields.
        consume = lambda r: (r.tag, r.header_a, len(r.samples))  # noqa: E731
        rates = sorted(one_round(server, source, packet, args.records, consume)
                       for _ in range(args.runs))
        median = statistics.median(rates)
        print(f"records() {name:8s}: {median:9.0f} records/s, {1e6 / median:5.2f} us per record "
              f"(runs {rates[0]:.0f}..{rates[-1]:.0f}; target {TARGETS[name]:,})")
        missed |= median < TARGETS[name]
    if args.check and missed:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
