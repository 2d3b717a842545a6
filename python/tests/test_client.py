"""Tests of the Python client against the built module, fed by the client's
own data source, which calls the callback address as a driver would."""
import contextlib
import ctypes
import ctypes.util
import os
import re
import struct
import subprocess
import sys
import typing
import unittest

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

    def send(self, tag, blocks):
        self.assertEqual(self.source.send(tag, qss.make_packet(blocks)), 0)

    def send_records(self, count):
        for n in range(count):
            tag, blocks, _ = packet_for(n)
            self.send(tag, blocks)

    @contextlib.contextmanager
    def allocations(self):
        """The size of every double array the client allocates meanwhile."""
        allocated = []
        doubles = self.server._doubles
        self.server._doubles = lambda n: allocated.append(n) or doubles(n)
        try:
            yield allocated
        finally:
            del self.server._doubles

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

    def test_records_allocate_no_more_than_each_record_holds(self):
        # Each record is read into an array of its own size: linear in the
        # records, and never bounded by the whole queue.
        count, largest = 300, 40
        sizes = [n % largest + 1 for n in range(count)]
        for n, size in enumerate(sizes):
            self.send(n, [(n, 0, [float(i) for i in range(size)])])
        self.assertEqual(self.server.next_record_sample_count(), sizes[0])
        with self.allocations() as allocated:
            records = list(self.server.records())
        self.assertEqual(len(records), count)
        self.assertLessEqual(max(allocated), largest)
        self.assertEqual(sum(n for n in allocated if n > 1), sum(s for s in sizes if s > 1))
        for record, size in zip(records, sizes):
            self.assertEqual(list(record.samples), [float(i) for i in range(size)])
            self.assert_owns_its_data(record.samples)
        self.assertEqual(self.server.next_record_sample_count(), 0)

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

    def test_arrays_are_numpy_exactly_when_numpy_is_there_and_wanted(self):
        expected = os.environ.get("QSS_TEST_NUMPY")  # "present" or "absent", from the suite
        if expected:
            self.assertEqual(qss._np is not None, expected == "present")
        self.send_records(2)
        batch = self.server.read()
        numpy_used = qss._np is not None and self.use_numpy
        for values in batch:
            self.assertEqual(type(values).__name__, "ndarray" if numpy_used else "array")


class ClientWithoutNumpyTest(ClientTest):
    use_numpy = False


class LoadingTest(unittest.TestCase):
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
        for kind in (qss.Batch, qss.Record):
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
