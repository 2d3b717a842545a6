"""Tests of the Python client against the built module, fed by a data source
written with ctypes that calls the callback address as a driver would."""
import ctypes
import os
import struct
import sys
import unittest

# The client next to these tests, unless they check an installed one.
SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
if not os.environ.get("QSS_TEST_INSTALLED"):
    sys.path.insert(0, SOURCE)
import quorlan_streaming_server as qss  # noqa: E402

u32 = ctypes.c_uint32


class StreamBlock(ctypes.Structure):
    _fields_ = [("reserved0", u32), ("headerA", u32), ("headerB", u32), ("reserved1", u32),
                ("sampleCount", u32), ("samples", ctypes.POINTER(ctypes.c_float)),
                ("reserved2", u32), ("clearedOnCopy", u32 * 2), ("reserved3", u32 * 2)]


class StreamPacket(ctypes.Structure):
    _fields_ = [("blockCount", u32), ("blocks", ctypes.POINTER(ctypes.POINTER(StreamBlock))),
                ("reserved", u32 * 3)]


CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.POINTER(StreamPacket))


def as_float(value):
    """The value as the library hands it back: a float widened to double."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


class DataSource:
    """Builds packets in the driver's layout and delivers them through the callback."""

    def __init__(self, server):
        self.callback = CALLBACK(server.callback_address)

    def send(self, tag, blocks):
        """blocks: list of (headerA, headerB, [samples])"""
        keep = []
        pointers = (ctypes.POINTER(StreamBlock) * max(1, len(blocks)))()
        for i, (a, b, samples) in enumerate(blocks):
            data = (ctypes.c_float * max(1, len(samples)))(*samples)
            block = StreamBlock(headerA=a, headerB=b, sampleCount=len(samples),
                                samples=ctypes.cast(data, ctypes.POINTER(ctypes.c_float)))
            keep += [data, block]
            pointers[i] = ctypes.pointer(block)
        packet = StreamPacket(blockCount=len(blocks),
                              blocks=ctypes.cast(pointers, ctypes.POINTER(ctypes.POINTER(StreamBlock))))
        self.assert_ok(self.callback(tag, ctypes.byref(packet)))

    @staticmethod
    def assert_ok(result):
        if result != 0:
            raise AssertionError(f"callback returned {result}")


def packet_for(n):
    """Record n: its tag, its blocks, and the samples it carries in order."""
    blocks = [(n, 0xFFFFFFFF - n, [n + 0.5 * i for i in range(n % 5)]),
              (7, 8, [-1.25 * i for i in range(3)])]
    return 1000 + n, blocks, [s for _, _, ss in blocks for s in ss]


class ClientTest(unittest.TestCase):
    use_numpy = True

    def setUp(self):
        self.server = qss.Server(os.environ.get("QSS_MODULE"), use_numpy=self.use_numpy)
        self.source = DataSource(self.server)
        self.server.read()  # start from an empty queue

    def send(self, count):
        for n in range(count):
            tag, blocks, _ = packet_for(n)
            self.source.send(tag, blocks)

    def test_read_sizes_the_arrays_exactly_and_returns_every_value(self):
        self.send(20)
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
        self.send(12)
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
        self.send(3)
        batch = self.server.read(max_records=2, sample_capacity=4)
        self.assertEqual(len(batch.tags), 2)
        first_two = packet_for(0)[2] + packet_for(1)[2]
        self.assertEqual(list(batch.samples), [as_float(s) for s in first_two[:4]])
        self.assertEqual(self.server.buffer_count(), 1)

    def test_records_allocate_no_more_than_each_record_holds(self):
        # Each record's read used to allocate room for every sample waiting:
        # quadratic in the records, and bounded by the whole queue. Count what
        # the reads allocate instead.
        count, largest = 300, 40
        sizes = [n % largest + 1 for n in range(count)]
        for n, size in enumerate(sizes):
            self.source.send(n, [(n, 0, [float(i) for i in range(size)])])
        self.assertEqual(self.server.next_record_sample_count(), sizes[0])
        allocated = []
        doubles = self.server._doubles
        self.server._doubles = lambda n: allocated.append(n) or doubles(n)
        try:
            records = list(self.server.records())
        finally:
            del self.server._doubles
        self.assertEqual(len(records), count)
        self.assertLessEqual(max(allocated), largest)
        self.assertEqual(sum(n for n in allocated if n > 1), sum(s for s in sizes if s > 1))
        for record, size in zip(records, sizes):
            self.assertEqual(list(record.samples), [float(i) for i in range(size)])
            if hasattr(record.samples, "base"):  # numpy: owns its data, no view of a buffer
                self.assertIsNone(record.samples.base)
        self.assertEqual(self.server.next_record_sample_count(), 0)

    def test_reading_an_empty_queue_gives_empty_arrays(self):
        batch = self.server.read(max_records=5, sample_capacity=5)
        self.assertEqual((len(batch.tags), len(batch.samples)), (0, 0))


class ClientWithoutNumpyTest(ClientTest):
    use_numpy = False


class PackageTest(unittest.TestCase):
    def test_the_module_under_test_is_the_one_asked_for(self):
        installed = os.path.dirname(os.path.abspath(qss.__file__)) != SOURCE
        self.assertEqual(installed, bool(os.environ.get("QSS_TEST_INSTALLED")))

    def test_version_is_the_projects(self):
        expected = os.environ.get("QSS_VERSION")
        if not expected:
            self.skipTest("QSS_VERSION not given")
        self.assertEqual(qss.__version__, expected)


if __name__ == "__main__":
    unittest.main()
