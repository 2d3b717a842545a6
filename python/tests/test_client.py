"""Tests of the Python client against the built module, fed by the client's
own data source, which calls the callback address as a driver would."""
import base64
import contextlib
import csv
import ctypes
import ctypes.util
import hashlib
import io
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
import types
import typing
import unittest
import unittest.mock
import zipfile
import _thread

# The client next to these tests, unless they check an installed one.
SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
if not os.environ.get("QSS_TEST_INSTALLED"):
    sys.path.insert(0, SOURCE)
import quorlan_streaming_server as qss  # noqa: E402


def as_float(value):
    """The value as the library hands it back: a float widened to double."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def packet_for(n):
    """Record n: its tag, its blocks, and the samples it carries in order."""
    blocks = [(n, 0xFFFFFFFF - n, [n + 0.5 * i for i in range(n % 5)]),
              (7, 8, [-1.25 * i for i in range(3)])]
    return 1000 + n, blocks, [s for _, _, ss in blocks for s in ss]


class ClientTest(unittest.TestCase):
    use_numpy = True

    def setUp(self):
        self.server = qss.Server(os.environ.get("QSS_MODULE"), use_numpy=self.use_numpy)
        self.source = qss.DataSource(self.server.callback_address)
        self.server.read()  # start from an empty queue

    def tearDown(self):
        if "SetBufferLimit" in self.server._functions:
            self.server.buffer_limit = 0  # the module outlives the test: leave no limit behind

    def send(self, tag, blocks):
        self.assertEqual(self.source.send(tag, qss.make_packet(blocks)), 0)

    def send_records(self, count, first=0):
        for n in range(first, first + count):
            tag, blocks, _ = packet_for(n)
            self.send(tag, blocks)

    def assert_records_in_order(self, records, first=0):
        """Records as records() yields them, each checked against packet_for."""
        for n, record in enumerate(records, first):
            tag, blocks, samples = packet_for(n)
            self.assertEqual((record.tag, record.header_a, record.header_b),
                             (tag, float(blocks[0][0]), float(blocks[0][1])))
            self.assertEqual(list(record.samples), [as_float(s) for s in samples])

    def private_server(self):
        """A copy of the module loaded on its own, with its own queue and
        counts, and a data source for it."""
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        module = os.environ.get("QSS_MODULE") or qss._DEFAULT_NAME
        copy = os.path.join(folder, "copy-" + os.path.basename(module))
        shutil.copyfile(module, copy)
        server = qss.Server(copy, use_numpy=self.use_numpy)
        return server, qss.DataSource(server.callback_address)

    @contextlib.contextmanager
    def thread(self, target):
        """Runs target on a thread of its own, joined when the block ends."""
        worker = threading.Thread(target=target, daemon=True)
        worker.start()
        try:
            yield worker
        finally:
            worker.join()

    @contextlib.contextmanager
    def allocations(self, kind="_doubles"):
        """The size of every double array the client allocates meanwhile, or
        with kind="_sample_array", of every array for a read's samples."""
        allocated = []
        allocate = getattr(self.server, kind)
        setattr(self.server, kind, lambda n: allocated.append(n) or allocate(n))
        try:
            yield allocated
        finally:
            delattr(self.server, kind)

    def assert_owns_its_data(self, values):
        if hasattr(values, "base"):  # numpy: no view that keeps a larger array alive
            self.assertIsNone(values.base)

    def test_read_sizes_the_arrays_exactly_and_returns_every_value(self):
        self.send_records(20)
        self.assertEqual(self.server.buffer_count(), 20)
        expected = [s for n in range(20) for s in packet_for(n)[2]]
        self.assertEqual(self.server.buffer_sample_count(), len(expected))

        batch = self.server.read()
        self.assertEqual(list(batch.tags), [1000 + n for n in range(20)])
        self.assertEqual(list(batch.header_a), [float(n) for n in range(20)])
        self.assertEqual(list(batch.header_b), [float(0xFFFFFFFF - n) for n in range(20)])
        self.assertEqual(list(batch.samples), [as_float(s) for s in expected])
        self.assertEqual(self.server.buffer_count(), 0)
        self.assertEqual(self.server.buffer_sample_count(), 0)
        self.assertEqual(self.server.dropped_count(), 0)

    def test_records_yields_one_record_with_its_own_samples(self):
        self.send_records(12)
        seen = 0
        for n, record in enumerate(self.server.records()):
            tag, blocks, samples = packet_for(n)
            self.assertEqual(record.tag, tag)
            self.assertEqual(record.header_a, float(blocks[0][0]))
            self.assertEqual(record.header_b, float(blocks[0][1]))
            self.assertEqual(list(record.samples), [as_float(s) for s in samples])
            seen += 1
        self.assertEqual(seen, 12)

    def test_a_small_capacity_drops_samples_but_takes_the_records(self):
        self.send_records(3)
        batch = self.server.read(max_records=2, sample_capacity=4)
        self.assertEqual(len(batch.tags), 2)
        first_two = packet_for(0)[2] + packet_for(1)[2]
        self.assertEqual(list(batch.samples), [as_float(s) for s in first_two[:4]])
        self.assertEqual(self.server.buffer_count(), 1)

    def test_records_share_one_array_sized_for_what_waits(self):
        # Each record's samples are a view of its part of one array, sized
        # for the samples waiting: one allocation for the lot, none per record.
        count, largest = 300, 40
        sizes = [n % largest + 1 for n in range(count)]
        for n, size in enumerate(sizes):
            self.send(n, [(n, 0, [float(i) for i in range(size)])])
        with self.allocations("_sample_array") as allocated:
            records = list(self.server.records())
        self.assertEqual(allocated, [sum(sizes)])
        self.assertEqual(len(records), count)
        for n, (record, size) in enumerate(zip(records, sizes)):
            self.assertEqual((record.tag, record.header_a), (n, float(n)))
            self.assertEqual(list(record.samples), [float(i) for i in range(size)])
        self.assertEqual(self.server.next_record_sample_count(), 0)

    def test_records_never_allocate_beyond_a_block_or_the_record_that_needs_more(self):
        block = qss._RECORDS_BLOCK
        sizes = [10, block + 5, 10, 7]
        for n, size in enumerate(sizes):
            self.send(n, [(n, 0, [float(i % 1000) for i in range(size)])])
        with self.allocations("_sample_array") as allocated:
            records = list(self.server.records())
        self.assertLessEqual(max(allocated), block + 5)
        self.assertLessEqual(sum(allocated), 2 * block + 5 + 17)
        for record, size in zip(records, sizes):
            self.assertEqual(list(record.samples), [float(i % 1000) for i in range(size)])

    def test_records_reads_each_record_only_when_it_is_asked_for(self):
        # Leaving the loop leaves the rest queued: nothing is read ahead.
        self.send_records(10)
        for n, record in enumerate(self.server.records()):
            if n == 2:
                break
        self.assertEqual(self.server.buffer_count(), 7)
        self.assert_records_in_order(list(self.server.records()), first=3)

    def test_read_into_buffers_reuses_them_and_drops_no_sample(self):
        self.send_records(20)
        samples = [len(packet_for(n)[2]) for n in range(20)]
        buffers = self.server.buffers(records=8, samples=sum(samples[:5]))
        taken = []
        with self.allocations() as allocated:
            while True:
                batch = self.server.read(into=buffers)
                if len(batch.tags) == 0:
                    break
                # Whole records only: the samples are exactly theirs.
                tags = [int(t) for t in batch.tags]
                expected = [as_float(v) for t in tags for v in packet_for(t - 1000)[2]]
                self.assertEqual(list(batch.samples), expected)
                self.assertEqual(list(batch.header_a), [float(t - 1000) for t in tags])
                self.assertLessEqual(len(tags), 8)
                taken += tags
        self.assertEqual(allocated, [])
        self.assertEqual(taken, [1000 + n for n in range(20)])

    def test_read_into_buffers_refuses_a_record_larger_than_them(self):
        self.send(1, [(1, 2, [0.5] * 10)])
        buffers = self.server.buffers(records=4, samples=9)
        with self.assertRaisesRegex(qss.StreamingServerError, "10 samples, more than the 9"):
            self.server.read(into=buffers)
        self.assertEqual(self.server.buffer_count(), 1)
        # A capacity the caller chooses drops the rest, as the C call does.
        batch = self.server.read(into=buffers, sample_capacity=4)
        self.assertEqual((list(batch.tags), list(batch.samples)), ([1], [0.5] * 4))

    def test_buffers_need_room_for_a_record(self):
        for records, samples in ((0, 1), (1, 0), (-1, 5), (1.5, 5)):
            with self.subTest(records=records, samples=samples):
                with self.assertRaises(ValueError):
                    self.server.buffers(records=records, samples=samples)
        with self.assertRaises(ValueError):
            self.server.read(into=[1, 2])

    def test_reading_an_empty_queue_gives_empty_arrays(self):
        batch = self.server.read(max_records=5, sample_capacity=5)
        self.assertEqual((len(batch.tags), len(batch.samples)), (0, 0))

    def test_read_allocates_for_what_waits_not_for_its_limits(self):
        # Limits far beyond the queue must not size the arrays (10**8 records
        # once meant gigabytes for an empty queue), nor may a result be a view
        # that keeps a larger array alive. The limits here stay small enough
        # that a client that gets this wrong fails rather than swaps.
        big = [(7, 8, [float(i) for i in range(1000)])]
        cases = [  # (records waiting, read's arguments, records taken, samples returned)
            (0, dict(max_records=10**6), 0, 0),
            (0, dict(max_records=10**6, sample_capacity=10**6), 0, 0),
            (3, dict(max_records=10**6), 3, 3000),
            (3, dict(max_records=10**6, sample_capacity=2**40), 3, 3000),
            (3, dict(max_records=1), 1, 1000),
            (3, dict(max_records=2, sample_capacity=10**9), 2, 2000),
            (3, dict(max_records=2, sample_capacity=1500), 2, 1500),
        ]
        for waiting, arguments, taken, returned in cases:
            with self.subTest(waiting=waiting, **arguments):
                self.server.read()
                for n in range(waiting):
                    self.send(n, big)
                with self.allocations() as allocated:
                    batch = self.server.read(**arguments)
                self.assertEqual((len(batch.tags), len(batch.samples)), (taken, returned))
                self.assertLessEqual(max(allocated), max(1000 * waiting, waiting))
                if arguments.get("max_records") == 1:
                    self.assertLessEqual(max(allocated), 1000)
                for values in batch:
                    self.assert_owns_its_data(values)
                self.assertEqual(self.server.buffer_count(), waiting - taken)

    def test_invalid_limits_raise_value_error_and_leave_the_queue_alone(self):
        self.send_records(3)
        cases = [dict(max_records=-1), dict(max_records=1.5), dict(max_records="2"),
                 dict(max_records=True), dict(sample_capacity=-5), dict(sample_capacity=2.0),
                 dict(timeout_seconds=-1), dict(timeout_seconds=0.5)]
        for arguments in cases:
            with self.subTest(**arguments):
                with self.assertRaises(ValueError):
                    self.server.read(**arguments)
                self.assertEqual(self.server.buffer_count(), 3)

    def test_an_error_status_reads_as_the_header_spells_it(self):
        self.server._functions["ReadStreamingData"] = lambda *args: qss.ERR_NULL_ARGUMENT
        with self.assertRaisesRegex(qss.StreamingServerError, r"0xBFFC0001 \(ERR_NULL_ARGUMENT\)"):
            self.server.read(max_records=0)

    def test_a_null_packet_queues_nothing(self):
        self.assertEqual(self.source.send(5, None), 0)
        self.assertEqual(self.server.buffer_count(), 0)

    def test_a_function_the_module_lacks_fails_only_where_it_is_called(self):
        del self.server._functions["GetDroppedCount"]
        self.send_records(2)
        self.assertEqual(len(self.server.read().tags), 2)
        with self.assertRaisesRegex(qss.StreamingServerError, "GetDroppedCount"):
            self.server.dropped_count()

    def test_wait_returns_once_its_minimum_has_arrived_from_a_data_source_thread(self):
        # The source sends until the wait returns, so a wait that returned
        # short of its minimum, or never blocked, shows in the count; every
        # record sent must then read back, in order.
        minimum, done, sent = 2000, threading.Event(), []

        def source():
            n = 0
            while not done.is_set():
                tag, blocks, _ = packet_for(n)
                self.send(tag, blocks)
                n += 1
            sent.append(n)

        with self.thread(source):
            try:
                count = self.server.wait(minimum)
            finally:
                done.set()
        self.assertGreaterEqual(count, minimum)
        self.assertEqual(self.server.buffer_count(), sent[0])
        self.assert_records_in_order(list(self.server.records()))
        self.assertEqual(self.server.buffer_count(), 0)

    def test_wait_returns_at_once_when_it_can_and_never_before_its_timeout(self):
        cases = [  # (records waiting, minimum, timeout in seconds, count returned)
            (3, 0, None, 3), (3, 3, None, 3), (3, 2, 10.0, 3), (3, 1, 0, 3), (3, 4, 0, 3),
            (3, 4, 0.02, 3), (3, 4, 1 / 64, 3), (0, 1, 0.0, 0), (0, 1, 0.01, 0), (0, 0, None, 0)]
        for waiting, minimum, timeout, returned in cases:
            with self.subTest(waiting=waiting, minimum=minimum, timeout=timeout):
                self.server.read()
                self.send_records(waiting)
                started = time.monotonic()
                self.assertEqual(self.server.wait(minimum, timeout), returned)
                if returned < minimum:  # the time ran out: all of it
                    self.assertGreaterEqual(time.monotonic() - started, timeout)
                self.assertEqual(self.server.buffer_count(), waiting)

    def test_wait_blocks_in_the_module_for_slices_signals_can_run_between(self):
        # Python runs signal handlers only between foreign calls: a wait
        # handed whole to the module would hold off Ctrl+C until records came.
        int_max = 2**31 - 1
        cases = [  # (the module's successive counts, wait's arguments)
            ([0, 0, 4, 5], dict(minimum=5)),
            ([1, 5], dict(minimum=5, timeout=10**9)),  # far beyond an int of milliseconds
            ([0, 7], dict(minimum=5, timeout=math.inf)),
            ([int_max], dict(minimum=2**40)),  # more than an int: as many as one can say
        ]
        for counts, arguments in cases:
            with self.subTest(**arguments):
                calls, results = [], list(counts)

                def module_wait(minimum, milliseconds):
                    calls.append((minimum, milliseconds))
                    if not results:
                        raise AssertionError(f"called again after {calls}")
                    return results.pop(0)

                self.server._functions["WaitForBufferCount"] = module_wait
                self.assertEqual(self.server.wait(**arguments), counts[-1])
                self.assertEqual(len(calls), len(counts))
                for minimum, milliseconds in calls:
                    self.assertEqual(minimum, min(arguments["minimum"], int_max))
                    self.assertGreater(milliseconds, 0)
                    self.assertLessEqual(milliseconds, 200)

    def test_ctrl_c_interrupts_a_wait_without_limit(self):
        real = self.server._functions["WaitForBufferCount"]
        entered, done, released = threading.Event(), threading.Event(), []

        def module_wait(minimum, milliseconds):
            entered.set()
            return real(minimum, milliseconds)

        def interrupter():
            if not entered.wait(10) or done.is_set():
                return  # the wait failed before it reached the module
            _thread.interrupt_main()
            # Only if the wait never let the interrupt in: a record ends it,
            # so that the test fails instead of hanging.
            if not done.wait(10):
                released.append(True)
                self.send(1, [(1, 2, [])])

        self.server._functions["WaitForBufferCount"] = module_wait
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        try:
            with self.thread(interrupter):
                try:
                    with self.assertRaises(KeyboardInterrupt):
                        self.server.wait(1)
                finally:
                    done.set()
        finally:
            signal.signal(signal.SIGINT, previous)
        self.assertEqual(released, [])

    def test_records_waits_for_the_next_record_until_its_timeout(self):
        # The source sends its second half only once the first has been read:
        # the queue is then empty, and only a waiting records() sees the rest.
        half, first_half_read = 40, threading.Event()

        def source():
            self.send_records(half)
            if first_half_read.wait(10):
                self.send_records(half, first=half)

        records = []
        with self.thread(source):
            try:
                for record in self.server.records(wait=True, timeout=10):
                    records.append(record)
                    if len(records) == half:
                        first_half_read.set()
                    if len(records) == 2 * half:
                        break
            finally:
                first_half_read.set()
        self.assertEqual(len(records), 2 * half)
        self.assert_records_in_order(records)

        # With nothing more to come, it ends once its timeout has passed.
        self.send_records(2)
        started = time.monotonic()
        records = list(self.server.records(wait=True, timeout=0.05))
        self.assertGreaterEqual(time.monotonic() - started, 0.05)
        self.assert_records_in_order(records)
        self.assertEqual(len(records), 2)

    def test_invalid_waits_raise_value_error_when_called(self):
        self.send_records(3)
        wait, records = self.server.wait, self.server.records
        cases = [(wait, dict(minimum=-1)), (wait, dict(minimum=1.5)), (wait, dict(minimum="2")),
                 (wait, dict(minimum=True)), (wait, dict(timeout=-0.001)),
                 (wait, dict(timeout=math.nan)), (wait, dict(timeout="1")),
                 (wait, dict(timeout=True)), (records, dict(timeout=1.0)), (records, dict(wait=1)),
                 (records, dict(wait=True, timeout=-1)), (records, dict(wait=True, timeout="1"))]
        for method, arguments in cases:
            with self.subTest(method=method.__name__, **arguments):
                with self.assertRaises(ValueError):
                    method(**arguments)  # records(): before the first record is asked for
                self.assertEqual(self.server.buffer_count(), 3)

    def test_buffer_limit_is_read_and_set_in_mib(self):
        self.assertEqual(self.server.buffer_limit, 0)
        for megabytes in (1, 4096, 0, 2**31 - 1, 0):
            with self.subTest(megabytes=megabytes):
                self.server.buffer_limit = megabytes
                self.assertEqual(self.server.buffer_limit, megabytes)
        self.server.buffer_limit = 7
        for bad in (-1, 1.5, "2", True, None):
            with self.subTest(bad=bad):
                with self.assertRaises(ValueError):
                    self.server.buffer_limit = bad
                self.assertEqual(self.server.buffer_limit, 7)

    def test_buffer_limit_counts_each_record_by_its_allocation_and_drops_packets_whole(self):
        # 50,000 samples copy into about 200,100 bytes, allocated as 224 KiB:
        # four of those fit in 1 MiB where five copies would. The drops go to
        # a copy of the module, whose count is its own: the other tests see
        # none.
        server, source = self.private_server()
        samples = [float(i % 1000) for i in range(50_000)]
        packet = qss.make_packet([(9, 10, samples)])
        before_limit = 3
        for n in range(before_limit):
            self.assertEqual(source.send(n, packet), 0)
        dropped = server.dropped_count()
        server.buffer_limit = 1
        for n in range(before_limit, before_limit + 8):
            self.assertEqual(source.send(n, packet), 0)  # a dropped packet returns 0 too
        # The records queued before the limit count against none of it.
        self.assertEqual(server.buffer_count(), before_limit + 4)
        self.assertEqual(server.dropped_count() - dropped, 4)
        records = list(server.records())
        self.assertEqual([r.tag for r in records], list(range(before_limit + 4)))
        for record in records:
            self.assertEqual(list(record.samples), samples)

        # Read, they make room again. A limit lowered below what is queued
        # drops none of it, only the packets that come until reads make room;
        # with no limit, nothing is dropped.
        server.buffer_limit = 2
        for n in range(12):
            source.send(n, packet)
        self.assertEqual(server.buffer_count(), 9)
        server.buffer_limit = 1
        for n in range(12, 14):
            source.send(n, packet)
        self.assertEqual(server.buffer_count(), 9)
        self.assertEqual(server.dropped_count() - dropped, 4 + 3 + 2)
        self.assertEqual([r.tag for r in server.records()], list(range(9)))
        for n in range(8):
            source.send(n, packet)
        self.assertEqual(server.buffer_count(), 4)
        server.buffer_limit = 0
        for n in range(8):
            source.send(n, packet)
        self.assertEqual(server.buffer_count(), 12)
        self.assertEqual(server.dropped_count() - dropped, 4 + 3 + 2 + 4)

    def test_arrays_are_numpy_exactly_when_numpy_is_there_and_wanted(self):
        expected = os.environ.get("QSS_TEST_NUMPY")  # "present" or "absent", from the suite
        if expected:
            self.assertEqual(qss._np is not None, expected == "present")
        self.send_records(2)
        batch = self.server.read()
        numpy_used = qss._np is not None and self.use_numpy
        for values in batch:
            self.assertEqual(type(values).__name__, "ndarray" if numpy_used else "array")
        # The server says which, without numpy as well as with it.
        said = ("arrays: numpy" if numpy_used
                else "arrays: array.array (use_numpy=False)" if qss._np is not None
                else "arrays: array.array (numpy not found)")
        self.assertIn(said, repr(self.server))


    # Whole records: every block, every boundary, every drop.

    def expected_blocks(self, blocks):
        """(headerA, headerB, samples or None) as a read gives a packet's blocks back."""
        return [None if block is None else (float(block[0]), float(block[1]),
                                              [as_float(s) for s in block[2]])
                for block in blocks]

    def assert_record(self, record, tag, blocks, dropped=0):
        """A record from records() against the packet it came from."""
        expected = self.expected_blocks(blocks)
        first = expected[0] if expected and expected[0] is not None else (0.0, 0.0, [])
        self.assertEqual((record.tag, record.header_a, record.header_b, record.dropped_before),
                         (tag, first[0], first[1], dropped))
        self.assertEqual(len(record.blocks), len(blocks))
        got = [None if b.samples is None else (b.header_a, b.header_b, b.samples.tolist())
               for b in record.blocks]
        self.assertEqual(got, expected)
        null_headers = [(b.header_a, b.header_b) for b in record.blocks if b.samples is None]
        self.assertEqual(null_headers, [(0.0, 0.0)] * len(null_headers))
        self.assertEqual(record.samples.tolist(),
                         [s for e in expected if e is not None for s in e[2]])

    def assert_batch(self, batch, packets, dropped=None):
        """A read_batch() result against the (tag, blocks) packets it took, in order."""
        n = len(packets)
        dropped = dropped or [0] * n
        self.assertEqual((list(batch.tags), list(batch.block_counts), list(batch.dropped_before)),
                         ([t for t, _ in packets], [len(b) for _, b in packets], dropped))
        blocks = [e for _, b in packets for e in self.expected_blocks(b)]
        self.assertEqual(list(batch.header_a), [0.0 if e is None else e[0] for e in blocks])
        self.assertEqual(list(batch.header_b), [0.0 if e is None else e[1] for e in blocks])
        self.assertEqual(list(batch.sample_counts),
                         [-1 if e is None else len(e[2]) for e in blocks])
        samples = [s for e in blocks if e is not None for s in e[2]]
        self.assertEqual(batch.samples.tolist(), samples)
        # The offsets: each record's blocks and samples, each block's samples.
        record_blocks = [0]
        for _, b in packets:
            record_blocks.append(record_blocks[-1] + len(b))
        block_samples = [0]
        for e in blocks:
            block_samples.append(block_samples[-1] + (0 if e is None else len(e[2])))
        self.assertEqual(list(batch.record_blocks), record_blocks)
        self.assertEqual(list(batch.block_samples), block_samples)
        self.assertEqual(list(batch.record_samples), [block_samples[i] for i in record_blocks])

    # Packets whose every block differs: headers, sizes, null and empty blocks.
    SHAPES = [
        [(7, 6, [1.5, 2.5]), (9, 8, [3.5])],
        [None, (9, 8, [0.25, 0.5, 0.75])],  # the first block null: the record's headers 0
        [(1, 2, [4.0]), None, (3, 4, []), (5, 6, [-1.0, -2.0])],
        [],  # no blocks at all
        [(2**32 - 1, 2**31, [1e30, -1e-30])],  # headers 2^31 and up stay positive
        [(11, 12, [])],
        [None],
        [(13, 14, [float(i) for i in range(700)])] + [(15 + j, 16 + j, [float(-j)] * j)
                                                      for j in range(9)],
    ]

    def test_every_block_comes_back_with_its_headers_and_samples_and_its_place(self):
        packets = [(100 + i, blocks) for i, blocks in enumerate(self.SHAPES)]
        for read in ("records", "read_batch", "read_batch into"):
            with self.subTest(read=read):
                for tag, blocks in packets:
                    self.send(tag, blocks)
                if read == "records":
                    records = list(self.server.records())
                    self.assertEqual(len(records), len(packets))
                    for record, (tag, blocks) in zip(records, packets):
                        self.assert_record(record, tag, blocks)
                else:
                    into = self.server.buffers(records=64, samples=4096) if "into" in read \
                        else None
                    self.assert_batch(self.server.read_batch(into=into), packets)
                self.assertEqual(self.server.buffer_count(), 0)

    def test_records_of_one_shape_each_come_back_as_their_own(self):
        # Records alike in blocks and sizes are cut from the batch another
        # way than records that differ: each must still be its own, with
        # its own headers, samples and blocks, in order. Beside each, a
        # shape that differs from it in one place only.
        shapes = {
            "1 block of 3": [3],
            "4 blocks of 5": [5, 5, 5, 5],
            "2 blocks of 2 and 3": [2, 3],  # records of one size, blocks not
            "2 blocks of 4, the last null": [4, None],
            "3 empty blocks": [0, 0, 0],
        }
        for name, sizes in shapes.items():
            with self.subTest(shape=name):
                packets = [(500 + n, [None if size is None else
                                      (n * 10 + j, 2**32 - 1 - n - j,
                                       [n * 100.0 + j * 10 + i for i in range(size)])
                                      for j, size in enumerate(sizes)])
                           for n in range(40)]
                for tag, blocks in packets:
                    self.send(tag, blocks)
                records = list(self.server.records())
                self.assertEqual(len(records), len(packets))
                # Blocks looked at last to first: each record finds its own.
                for record, (tag, blocks) in reversed(list(zip(records, packets))):
                    self.assert_record(record, tag, blocks)

    def test_read_batch_takes_whole_records_up_to_its_limits_and_grows_for_larger_ones(self):
        # Buffers of 2 records, 3 blocks and 10 samples: a read stops at the
        # first record that does not fit; one alone larger than them grows
        # them to its needs, and nothing is split or skipped.
        packets = [(1, [(1, 1, [1.0] * 4)]), (2, [(2, 2, [2.0] * 4), (3, 3, [3.0] * 2)]),
                   (3, [(4, 4, [4.0] * 30)]), (4, [(5, 5, [5.0])] * 7), (5, [(6, 6, [])]),
                   (6, [(7, 7, [7.0])]), (7, [(8, 8, [8.0])])]
        for tag, blocks in packets:
            self.send(tag, blocks)
        taken = []
        with self.allocations() as allocated:
            buffers = self.server.buffers(records=2, samples=10, blocks=3)
            while True:
                batch = self.server.read_batch(into=buffers)
                if len(batch.tags) == 0:
                    break
                got = list(batch.tags)
                self.assert_batch(batch, [p for p in packets if p[0] in got])
                taken.append(got)
        self.assertEqual(taken, [[1, 2], [3], [4], [5, 6], [7]])
        self.assertEqual((buffers.sample_capacity, buffers.blocks), (30, 7))
        # Made (two per-record headers, samples, two per-block headers), then
        # grown once for samples and once for blocks; nothing per read.
        self.assertEqual(allocated, [2, 2, 10, 3, 3, 30, 7, 7])
        # Limits: max_records, and 1 at least.
        self.send_records(5)
        self.assertEqual(len(self.server.read_batch(max_records=2).tags), 2)
        with self.assertRaises(ValueError):
            self.server.read_batch(max_records=0)
        self.assertEqual(len(self.server.read_batch().tags), 3)

    def test_records_grow_their_arrays_for_records_larger_than_them(self):
        # Larger than the sample block and with more blocks than any read
        # had room for: each comes whole, in its place.
        big = [(1, 2, [float(i % 977) for i in range(qss._RECORDS_BLOCK + 3)])]
        many = [(j, j + 1, [float(j)]) for j in range(40)]
        packets = [(1, [(1, 1, [1.0])]), (2, big), (3, many), (4, many + big), (5, [])]
        for tag, blocks in packets:
            self.send(tag, blocks)
        records = list(self.server.records())
        self.assertEqual([r.tag for r in records], [1, 2, 3, 4, 5])
        for record, (tag, blocks) in zip(records, packets):
            self.assert_record(record, tag, blocks)

    def test_dropped_before_says_where_each_drop_happened(self):
        # With a 1 MiB limit, a packet of 300,000 samples (1.2 MB) is dropped
        # whole; each drop is given once, to the next record queued. A copy
        # of the module keeps the drops from the other tests.
        server, source = self.private_server()
        big = qss.make_packet([(1, 1, [0.5] * 300_000)])
        small = qss.make_packet([(2, 3, [1.0, 2.0])])
        server.buffer_limit = 1
        # s queued, b dropped; the last drop has no record after it.
        plan = "s b b s s b s b b b s b"
        for n, kind in enumerate(plan.split()):
            source.send(n, small if kind == "s" else big)
        expected = [(0, 0), (3, 2), (4, 0), (6, 1), (10, 3)]
        self.assertEqual(server.dropped_count(), 7)
        records = list(server.records())
        self.assertEqual([(r.tag, r.dropped_before) for r in records], expected)
        # The last drop goes to the next record, in either read.
        source.send(20, small)
        batch = server.read_batch()
        self.assertEqual((list(batch.tags), list(batch.dropped_before)), ([20], [1]))
        self.assertEqual(sum(d for _, d in expected) + 1, server.dropped_count())

    def test_records_left_early_come_first_from_the_next_read_of_any_kind(self):
        def records():
            return [(r.tag, r.samples.tolist()) for r in self.server.records()]

        def read():
            batch = self.server.read()
            return self.split(batch.tags, batch.samples)

        def read_into():
            batch = self.server.read(into=self.server.buffers(records=3, samples=10))
            return self.split(batch.tags, batch.samples)

        def read_batch():
            batch = self.server.read_batch(max_records=4)
            return [(t, batch.samples[batch.record_samples[i]:batch.record_samples[i + 1]]
                     .tolist()) for i, t in enumerate(batch.tags)]

        expected = [(1000 + n, [as_float(s) for s in packet_for(n)[2]]) for n in range(10)]
        for name, reader in (("records", records), ("read", read), ("read into", read_into),
                             ("read_batch", read_batch)):
            with self.subTest(reader=name):
                self.send_records(10)
                for n, record in enumerate(self.server.records()):
                    if n == 2:
                        break
                self.assertEqual(self.server.buffer_count(), 7)
                self.assertEqual(self.server.next_record_sample_count(), len(expected[3][1]))
                self.assertEqual(self.server.buffer_sample_count(),
                                 sum(len(s) for _, s in expected[3:]))
                self.assertEqual(self.server.wait(7, 0), 7)
                got = reader()
                self.assertGreater(len(got), 0)
                got += records()
                self.assertEqual(got, expected[3:])
                self.assertEqual(self.server.buffer_count(), 0)

    def split(self, tags, samples):
        """A read()'s flat samples cut by what each tag's packet carried."""
        out, at = [], 0
        for tag in tags:
            size = len(packet_for(tag - 1000)[2])
            out.append((tag, samples[at:at + size].tolist()))
            at += size
        self.assertEqual(at, len(samples))
        return out

    def test_read_batch_waits_for_a_first_record_only_when_none_waits(self):
        self.assertEqual(len(self.server.read_batch(timeout=0).tags), 0)
        started = time.monotonic()
        self.assertEqual(len(self.server.read_batch(timeout=0.05).tags), 0)
        self.assertGreaterEqual(time.monotonic() - started, 0.05)
        into = self.server.buffers(records=8, samples=64)
        for buffers in (None, into):
            with self.subTest(into=buffers is not None):
                sent = threading.Event()

                def source():
                    # Waits for the read to be waiting: it then sees none.
                    while self.server._call("GetBufferCount") == 0 and not sent.is_set():
                        self.send(5, [(1, 2, [0.5])])
                        sent.set()

                # A bound, not None: a module that loses the record must fail
                # the test, not hang it.
                with self.thread(source):
                    batch = self.server.read_batch(timeout=10, into=buffers)
                self.assertEqual(list(batch.tags), [5])
        for bad in (-1, "1", math.nan):
            with self.assertRaises(ValueError):
                self.server.read_batch(timeout=bad)

    def test_read_batch_into_buffers_grown_while_it_waited_returns_what_they_hold(self):
        # The record comes only once the read waits, and is larger than the
        # buffers: the batch must be read from the arrays grown for it.
        packet = (9, [(1, 2, [0.25 * i for i in range(20)]), (3, 4, [7.5] * 6)])
        buffers = self.server.buffers(records=2, samples=4, blocks=1)
        read = self.server._read_into_buffers
        calls = []

        def read_then_send(into, records, timeout_ms):
            taken = read(into, records, timeout_ms)
            if not calls:
                self.send(*packet)  # after the first read found none
            calls.append(timeout_ms)
            return taken

        with unittest.mock.patch.object(self.server, "_read_into_buffers", read_then_send):
            batch = self.server.read_batch(into=buffers, timeout=10)
        self.assertEqual(len(calls), 2)
        self.assertGreater(calls[1], 0)
        self.assert_batch(batch, [packet])
        self.assertEqual((buffers.sample_capacity, buffers.blocks), (26, 2))

    def test_read_batch_arrays_are_numpy_exactly_when_numpy_is_there_and_wanted(self):
        self.send_records(3)
        numpy_used = qss._np is not None and self.use_numpy
        for values in self.server.read_batch():
            self.assertEqual(type(values).__name__ in ("ndarray",), numpy_used)

    def test_buffers_refuse_counts_no_read_can_say(self):
        # 2^40 records once became INT_MAX of them, and 16 GiB of address space.
        for arguments in (dict(records=1 << 40, samples=1), dict(records=1, samples=2**31),
                          dict(records=1, samples=1, blocks=2**31),
                          dict(records=1, samples=1, blocks=0)):
            with self.subTest(**arguments):
                with self.assertRaises(ValueError):
                    self.server.buffers(**arguments)

    def test_version_is_one_number_for_the_projects_version(self):
        major, minor, patch = (int(p) for p in
                               (os.environ.get("QSS_VERSION") or qss.__version__).split("."))
        self.assertEqual(self.server.version, major * 10000 + minor * 100 + patch)

    def test_the_first_read_takes_only_the_records_it_counted(self):
        # A driver's thread may append at any instant: here, between the
        # count of the samples waiting and the read. A read of more records
        # than it counted would drop the new record's samples.
        waiting = [(1, [(1, 2, [0.5] * 10)]), (2, [(3, 4, [1.5] * 6)])]
        late = (3, [(5, 6, [2.5] * 5000)])
        readers = [("read", dict()), ("read into", dict(records=8, samples=5016))]
        for name, room in readers:
            with self.subTest(read=name):
                for tag, blocks in waiting:
                    self.send(tag, blocks)
                real = self.server._functions["GetBufferSampleCount"]

                def counted_then_appended():
                    count = real()
                    self.send(*late)
                    return count

                self.server._functions["GetBufferSampleCount"] = counted_then_appended
                try:
                    into = self.server.buffers(**room) if room else None
                    first = self.server.read(into=into)
                    first = (list(first.tags), first.samples.tolist())
                finally:
                    self.server._functions["GetBufferSampleCount"] = real
                rest = self.server.read()
                self.assertEqual(first, ([1, 2], [0.5] * 10 + [1.5] * 6))
                self.assertEqual((list(rest.tags), list(rest.samples)), ([3], [2.5] * 5000))

    # A live stream: a driver that keeps sending from threads of its own.

    def test_every_read_loop_keeps_every_sample_of_a_live_stream(self):
        for loop in ("records", "read_batch into", "read_batch", "read", "read into"):
            with self.subTest(loop=loop):
                while self.server.buffer_count():  # what a failed loop before left
                    self.server.read()
                LiveStream(self, loop).run()


class LiveStream:
    """Two driver threads send packets of varying blocks and sizes (null
    blocks, empty ones, some larger than the host's arrays) while one host
    loop reads; every record is checked, header for header and sample for
    sample, and each thread's records in the order it sent them."""
    THREADS, PER_THREAD, SHAPES = 2, 1500, 37

    def __init__(self, test, loop):
        self.test, self.loop, self.server = test, loop, test.server
        self.shapes = [[self.shape(thread, s) for s in range(self.SHAPES)]
                       for thread in range(self.THREADS)]
        self.packets = [[qss.make_packet(blocks) for blocks in shapes] for shapes in self.shapes]

    @staticmethod
    def shape(thread, s):
        """Shape s of a thread's packets: block counts 0..11, sizes 0..4,999."""
        blocks = []
        for j in range((s * 5) % 12):
            if (s + j) % 7 == 3:
                blocks.append(None)
                continue
            size = (s * 131 + j * 977) % (5000 if s % 9 == 0 else 300)
            blocks.append((thread * 100000 + s * 100 + j, 2**32 - 1 - s * 100 - j,
                           [thread + s * 0.5 + j * 0.25 + i for i in range(size)]))
        return blocks

    def expected(self, tag):
        thread, n = divmod(tag, 1_000_000)
        blocks = self.shapes[thread][n % self.SHAPES]
        return thread, n, blocks

    def send(self, thread):
        for n in range(self.PER_THREAD):
            self.test.assertEqual(
                self.source.send(thread * 1_000_000 + n, self.packets[thread][n % self.SHAPES]), 0)

    def run(self):
        self.source = qss.DataSource(self.server.callback_address)
        seen = [0] * self.THREADS

        def check(tag, blocks, samples, dropped):
            thread, n, sent = self.expected(tag)
            self.test.assertEqual(n, seen[thread], "a thread's records out of order or lost")
            seen[thread] += 1
            want = self.test.expected_blocks(sent)
            if blocks is not None:
                self.test.assertEqual(blocks, want)
            else:  # read(): only the first block's headers
                first = want[0] if want and want[0] is not None else (0.0, 0.0, [])
                self.test.assertEqual(dropped, (first[0], first[1]))
            self.test.assertEqual(samples, [s for e in want if e is not None for s in e[2]])
            if blocks is not None:
                self.test.assertEqual(dropped, 0)

        total = self.THREADS * self.PER_THREAD
        threads = [threading.Thread(target=self.send, args=(t,), daemon=True)
                   for t in range(self.THREADS)]
        # Arrays far smaller than the largest records: they must grow.
        with unittest.mock.patch.object(qss, "_RECORDS_BLOCK", 3000):
            for worker in threads:
                worker.start()
            try:
                done = 0
                buffers = self.server.buffers(records=16, samples=2000, blocks=8)
                if self.loop == "read into":
                    # The first read refuses a record larger than its buffers:
                    # room for the largest, and no more, so that a read of
                    # records it did not count would drop samples.
                    largest = max(sum(len(b[2]) for b in blocks if b is not None)
                                  for shapes in self.shapes for blocks in shapes)
                    buffers = self.server.buffers(records=16, samples=largest)
                while done < total:
                    taken = self.read_once(check, buffers)
                    self.test.assertGreater(taken, 0, "a pass took nothing while records came")
                    done += taken
            finally:
                for worker in threads:
                    worker.join()
        self.test.assertEqual(seen, [self.PER_THREAD] * self.THREADS)
        self.test.assertEqual(self.server.buffer_count(), 0)

    def read_once(self, check, buffers):
        """One pass of the loop under test; returns the records it took."""
        loop, server = self.loop, self.server
        if loop == "records":
            count = 0
            for record in server.records(wait=True, timeout=10):
                blocks = [None if b.samples is None else (b.header_a, b.header_b,
                                                          b.samples.tolist())
                          for b in record.blocks]
                check(record.tag, blocks, record.samples.tolist(), record.dropped_before)
                count += 1
                if count == 500:
                    break  # leave early now and then: the rest comes next time
            return count
        if loop.startswith("read_batch"):
            batch = server.read_batch(timeout=10, into=buffers if "into" in loop else None)
            for i, tag in enumerate(batch.tags):
                blocks = []
                for j in range(batch.record_blocks[i], batch.record_blocks[i + 1]):
                    if batch.sample_counts[j] < 0:
                        blocks.append(None)
                        continue
                    at = batch.block_samples[j]
                    blocks.append((batch.header_a[j], batch.header_b[j],
                                   batch.samples[at:at + batch.sample_counts[j]].tolist()))
                at, end = batch.record_samples[i], batch.record_samples[i + 1]
                check(int(tag), blocks, batch.samples[at:end].tolist(),
                      int(batch.dropped_before[i]))
            return len(batch.tags)
        # The first read: records counted, and room for all their samples.
        if server.wait(1, 10) == 0:
            raise AssertionError("the stream stopped short")
        batch = server.read(into=buffers if "into" in loop else None)
        at = 0
        for tag, a, b in zip(batch.tags, batch.header_a, batch.header_b):
            _, _, sent = self.expected(int(tag))
            size = sum(len(e[2]) for e in sent if e is not None)
            check(int(tag), None, batch.samples[at:at + size].tolist(), (a, b))
            at += size
        self.test.assertEqual(at, len(batch.samples))
        return len(batch.tags)


class ClientWithoutNumpyTest(ClientTest):
    use_numpy = False


class LoadingTest(unittest.TestCase):
    def test_a_module_without_the_later_functions_loads_and_fails_only_where_they_are_called(self):
        # As a module built before them: their names are not found.
        names = dict(qss._NAMES, WaitForBufferCount="_Z99NotExportedv",
                     SetBufferLimit="_Z98NotExportedv")
        saved, qss._NAMES = qss._NAMES, names
        try:
            server = qss.Server(os.environ.get("QSS_MODULE"))
        finally:
            qss._NAMES = saved
        server.read()
        qss.DataSource(server.callback_address).send(1, qss.make_packet([(1, 2, [0.5])]))
        self.assertEqual([r.tag for r in server.records()], [1])

        def set_limit():
            server.buffer_limit = 1

        calls = [("WaitForBufferCount", lambda: server.wait()),
                 ("WaitForBufferCount", lambda: server.wait(0, 0)),
                 ("WaitForBufferCount", lambda: server.records(wait=True, timeout=1)),
                 ("SetBufferLimit", lambda: server.buffer_limit), ("SetBufferLimit", set_limit)]
        for name, call in calls:
            with self.subTest(name=name):
                with self.assertRaisesRegex(qss.StreamingServerError, name):
                    call()

    def test_a_module_without_the_whole_record_read_loads_and_only_its_calls_fail(self):
        # As a 0.2.0 module: no ReadStreamingRecords, no GetServerVersion.
        names = dict(qss._NAMES, ReadStreamingRecords="_Z97NotExportedv",
                     GetServerVersion="_Z96NotExportedv")
        saved, qss._NAMES = qss._NAMES, names
        try:
            server = qss.Server(os.environ.get("QSS_MODULE"))
        finally:
            qss._NAMES = saved
        server.read()
        qss.DataSource(server.callback_address).send(1, qss.make_packet([(1, 2, [0.5])]))
        calls = [("ReadStreamingRecords", lambda: server.records()),
                 ("ReadStreamingRecords", lambda: server.records(wait=True, timeout=1)),
                 ("ReadStreamingRecords", lambda: server.read_batch()),
                 ("GetServerVersion", lambda: server.version)]
        for name, call in calls:
            with self.subTest(name=name):
                with self.assertRaisesRegex(qss.StreamingServerError, name):
                    call()
        self.assertEqual(list(server.read().tags), [1])

    def test_no_path_and_no_qss_module_says_how_to_name_the_module(self):
        # In a fresh process: here the module is loaded already, and the
        # loader would hand it out again by its bare name.
        env = dict(os.environ, QSS_MODULE="",
                   PYTHONPATH=os.path.dirname(os.path.abspath(qss.__file__)))
        run = subprocess.run([sys.executable, "-c", "import quorlan_streaming_server as q; q.Server()"],
                             env=env, capture_output=True, text=True)
        self.assertNotEqual(run.returncode, 0)
        self.assertRegex(run.stderr.strip().splitlines()[-1], r"^OSError: .*QSS_MODULE")

    def test_a_library_that_is_not_the_module_is_named_as_such(self):
        other = ctypes.util.find_library("m") or ctypes.util.find_library("c")
        if not other:
            self.skipTest("no system library to load in its place")
        with self.assertRaisesRegex(OSError, r"not the Quorlan Streaming Server module: .*StartServer"):
            qss.Server(other)


class BundledModuleTest(unittest.TestCase):
    """A wheel built with the module puts it in a folder beside the client."""

    def test_the_module_beside_the_client_comes_after_a_path_and_qss_module(self):
        module = os.environ.get("QSS_MODULE")
        if not module:
            self.skipTest("QSS_MODULE not given")
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        shutil.copyfile(qss.__file__, os.path.join(folder, "quorlan_streaming_server.py"))
        bundled = os.path.join(folder, qss._BUNDLED_DIR, qss._DEFAULT_NAME)
        os.makedirs(os.path.dirname(bundled))
        copies = [bundled] + [os.path.join(folder, f"{n}-{qss._DEFAULT_NAME}") for n in (1, 2)]
        for copy in copies:
            shutil.copyfile(module, copy)
        # In fresh processes: each loads one copy, found the way a host's would be.
        script = ("import sys, quorlan_streaming_server as q; s = q.Server(*sys.argv[1:]); "
                  "print(q.__file__); print(s._path); print(s.version)")
        cases = [("", [], bundled), (copies[1], [], copies[1]), ("", [copies[2]], copies[2]),
                 (copies[1], [copies[2]], copies[2])]
        for qss_module, arguments, loaded in cases:
            with self.subTest(qss_module=qss_module, arguments=arguments):
                env = dict(os.environ, QSS_MODULE=qss_module, PYTHONPATH=folder)
                run = subprocess.run([sys.executable, "-c", script, *arguments], env=env,
                                     capture_output=True, text=True)
                self.assertEqual(run.returncode, 0, run.stderr)
                client, path, version = run.stdout.splitlines()
                self.assertEqual(os.path.dirname(os.path.abspath(client)), folder)
                self.assertEqual(path, loaded)
                self.assertEqual(int(version), qss.Server(module).version)


def load_backend():
    path = os.path.join(SOURCE, "_build", "wheel_backend.py")
    # Loaded from its file, not imported: the backend is no package of ours.
    backend = types.ModuleType("wheel_backend")
    backend.__file__ = path
    sys.modules["wheel_backend"] = backend
    with open(path, encoding="utf-8") as source:
        exec(compile(source.read(), path, "exec"), backend.__dict__)
    return backend


def elf_header(machine, bits=64):
    return (b"\x7fELF" + bytes([bits // 32, 1, 1]) + bytes(9) + struct.pack("<HH", 3, machine)
            + bytes(44))


def pe_header(machine, characteristics=0x2102):  # executable image, 32-bit words, DLL
    data = bytearray(0x200)
    data[0:2] = b"MZ"
    struct.pack_into("<I", data, 0x3C, 0x80)
    data[0x80:0x84] = b"PE\0\0"
    struct.pack_into("<H", data, 0x84, machine)
    struct.pack_into("<H", data, 0x80 + 22, characteristics)
    return bytes(data)


class WheelBackendTest(unittest.TestCase):
    def setUp(self):
        self.backend = load_backend()

    def test_the_platform_comes_from_the_modules_header(self):
        cases = [(elf_header(62), "linux_x86_64"), (elf_header(3, bits=32), "linux_i686"),
                 (elf_header(183), "linux_aarch64"), (pe_header(0x14C), "win32"),
                 (pe_header(0x8664), "win_amd64")]
        for data, platform in cases:
            with self.subTest(platform=platform):
                self.assertEqual(self.backend.platform_tag(data), platform)

    def test_what_no_wheel_can_carry_is_refused(self):
        cases = [(pe_header(0x14C, characteristics=0x0102), "not a DLL"),
                 (pe_header(0x1C0), "machine 0x1c0"), (elf_header(0x1234), "machine 4660"),
                 (b"MZ" + bytes(10), "neither"), (b"#!/bin/sh\n" + bytes(100), "neither"), (b"", "neither")]
        for data, message in cases:
            with self.subTest(message=message):
                with self.assertRaisesRegex(ValueError, message):
                    self.backend.platform_tag(data)

    def test_the_module_under_test_makes_a_wheel_this_python_takes(self):
        # pip takes a wheel whose platform is this interpreter's.
        module = os.environ.get("QSS_MODULE")
        if not module:
            self.skipTest("QSS_MODULE not given")
        expected = sysconfig.get_platform().replace("-", "_").replace(".", "_")
        with open(module, "rb") as f:
            data = f.read()
        self.assertEqual(self.backend.platform_tag(data), expected)
        with self.assertRaisesRegex(ValueError, "not win_arm64"):
            self.backend.build_module_wheel(tempfile.gettempdir(), module, "win_arm64")

    def test_a_module_wheel_holds_the_client_and_the_module_each_as_its_record_says(self):
        module = os.environ.get("QSS_MODULE")
        if not module:
            self.skipTest("QSS_MODULE not given")
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        name = self.backend.build_module_wheel(folder, module)
        with open(module, "rb") as f:
            data = f.read()
        platform = self.backend.platform_tag(data)
        self.assertTrue(name.endswith(f"-py3-none-{platform}.whl"), name)
        dist_info = f"quorlan_streaming_server-{qss.__version__}.dist-info"
        with zipfile.ZipFile(os.path.join(folder, name)) as wheel:
            files = {entry: wheel.read(entry) for entry in wheel.namelist()}
        with open(os.path.join(SOURCE, "quorlan_streaming_server.py"), "rb") as f:
            self.assertEqual(files["quorlan_streaming_server.py"], f.read())
        self.assertEqual(files[f"{qss._BUNDLED_DIR}/{qss._DEFAULT_NAME}"], data)
        wheel_file = files[f"{dist_info}/WHEEL"].decode()
        self.assertIn(f"Tag: py3-none-{platform}\n", wheel_file)
        self.assertIn("Root-Is-Purelib: false\n", wheel_file)
        record = list(csv.reader(io.StringIO(files[f"{dist_info}/RECORD"].decode())))
        self.assertEqual(sorted(row[0] for row in record), sorted(files))
        for path, digest, size in record:
            if path.endswith("/RECORD"):
                continue
            with self.subTest(path=path):
                expected = base64.urlsafe_b64encode(hashlib.sha256(files[path]).digest())
                self.assertEqual(digest, "sha256=" + expected.rstrip(b"=").decode())
                self.assertEqual(int(size), len(files[path]))


class LayoutTest(unittest.TestCase):
    def test_packet_structures_match_the_data_sources_layout(self):
        bits = struct.calcsize("P") * 8
        samples_at, blocks_at = (20, 4) if bits == 32 else (24, 8)
        self.assertEqual(
            [qss.StreamBlock.headerA.offset, qss.StreamBlock.headerB.offset,
             qss.StreamBlock.sampleCount.offset, qss.StreamBlock.samples.offset,
             qss.StreamPacket.blocks.offset],
            [4, 8, 16, samples_at, blocks_at])
        if bits == 32:
            self.assertEqual((ctypes.sizeof(qss.StreamPacket), ctypes.sizeof(qss.StreamBlock)),
                             (20, 44))

    def test_batch_and_record_fields_are_typed(self):
        for kind in (qss.Batch, qss.Record, qss.Block, qss.RecordBatch):
            for field, hint in kind.__annotations__.items():
                with self.subTest(kind=kind.__name__, field=field):
                    self.assertIsNot(hint, typing.Any)


class PackageTest(unittest.TestCase):
    def test_the_module_under_test_is_the_one_asked_for(self):
        installed = os.path.dirname(os.path.abspath(qss.__file__)) != SOURCE
        self.assertEqual(installed, bool(os.environ.get("QSS_TEST_INSTALLED")))

    def test_version_is_the_projects(self):
        expected = os.environ.get("QSS_VERSION")
        if not expected:
            self.skipTest("QSS_VERSION not given")
        self.assertEqual(qss.__version__, expected)

    def test_decorated_names_agree_with_the_export_table(self):
        # cmake/Exports.cmake is the names' one source; the module may export
        # more than the client calls, but never under other names.
        table = os.environ.get("QSS_EXPORTS_TABLE") or os.path.join(
            SOURCE, "..", "cmake", "Exports.cmake")
        if not os.path.exists(table):
            self.skipTest(f"no export table at {table}")
        with open(table, encoding="utf-8") as f:
            rows = re.findall(r'^\s*"([^"|]+)\|([^"|]+)\|([^"|]+)\|([^"|]+)\|', f.read(),
                              re.MULTILINE)
        exported = {row[0]: row[1:] for row in rows}
        self.assertIn("ReadStreamingData", exported)
        for name, names in qss._EXPORTS.items():
            with self.subTest(name=name):
                self.assertEqual(names, exported.get(name))


if __name__ == "__main__":
    unittest.main()
