"""Python client for the Quorlan Streaming Server module.

Standard library only (ctypes); returns numpy arrays when numpy is installed,
array.array('d') / array.array('i') otherwise, with no warning: repr(server)
says which ("arrays: numpy", or "arrays: array.array (numpy not found)").

    from quorlan_streaming_server import Server
    server = Server("build/Quorlan Streaming Server.so")   # or $QSS_MODULE; no path
                                                 # from a wheel that carries the module
    driver.register(server.callback_address)     # what the data source calls
    for record in server.records(wait=True, timeout=2.0):   # whole records as they come,
        print(record.tag, record.dropped_before, len(record.samples))  # until 2 s bring none
        for block in record.blocks:              # every block's headers and samples
            print(block.header_a, block.header_b, block.samples)   # samples None: a null block
    buffers = server.buffers(records=256, samples=1 << 20)   # arrays sized once
    batch = server.read_batch(into=buffers, timeout=0.1)   # per-record and per-block arrays,
    print(batch.tags, batch.record_samples)                # no object per record
    print(server.version)                        # 300 for 0.3.0

Without the instrument, `DataSource` calls the callback as a driver would,
with packets that `make_packet` builds from plain sequences.
"""
import array
import ctypes
import itertools
import math
import numbers
import operator
import os
import struct
import sys
import threading
import time
from typing import (TYPE_CHECKING, Iterator, List, NamedTuple, Optional, Sequence, Tuple,
                    Union)

try:  # numpy is optional
    import numpy as _np
except ImportError:  # pragma: no cover - depends on the machine
    _np = None

if TYPE_CHECKING:  # pragma: no cover
    import numpy

ERR_NULL_ARGUMENT = -1074003967  # 0xBFFC0001 as the int the module returns
ERR_RECORD_TOO_LARGE = -1074003966  # 0xBFFC0002

_STATUS_NAMES = {ERR_NULL_ARGUMENT: "ERR_NULL_ARGUMENT",
                 ERR_RECORD_TOO_LARGE: "ERR_RECORD_TOO_LARGE"}

__version__ = "0.3.0"

# What the reads return: numpy arrays (float64 and intc) when numpy is there
# and wanted, array.array('d') and array.array('i') otherwise; views into
# arrays the client reuses are numpy views or memoryviews.
DoubleArray = Union["numpy.ndarray", "array.array[float]", memoryview]
IntArray = Union["numpy.ndarray", "array.array[int]", memoryview]


class Batch(NamedTuple):
    """The records one read() took: per-record arrays (the first block's
    headers) and all their samples, one record's after another."""
    header_a: DoubleArray
    header_b: DoubleArray
    tags: IntArray
    samples: DoubleArray


class Block(NamedTuple):
    """One block of a record. samples is None for a block pointer the packet
    left null (whose headers read 0), an empty view for a block of none."""
    header_a: float
    header_b: float
    samples: Optional[DoubleArray]


class Record(NamedTuple):
    """One whole record. header_a and header_b are its first block's (0 when
    it has none, or that block is null); samples are all its blocks' samples,
    one after another, as a view of its part of a larger array; blocks gives
    each block's headers and samples, made when looked at; dropped_before is
    how many packets the data callback dropped after the record queued
    before this one and before this one."""
    tag: int
    header_a: float
    header_b: float
    samples: DoubleArray
    dropped_before: int
    blocks: Sequence[Block]


class RecordBatch(NamedTuple):
    """Whole records one read_batch() took, with no object per record.

    Per record i (n of them): tags[i], block_counts[i], dropped_before[i];
    its blocks are record_blocks[i] up to record_blocks[i + 1] and its
    samples record_samples[i] up to record_samples[i + 1] (both n + 1 long).
    Per block j, running on from record to record: header_a[j],
    header_b[j], sample_counts[j] (-1 for a null block, whose headers are
    0), and its samples from block_samples[j] (n blocks + 1 long).
    """
    tags: IntArray
    block_counts: IntArray
    dropped_before: IntArray
    header_a: DoubleArray
    header_b: DoubleArray
    sample_counts: IntArray
    samples: DoubleArray
    record_blocks: IntArray
    record_samples: IntArray
    block_samples: IntArray


_BITS = struct.calcsize("P") * 8

# The decorated names of the functions the client calls: Itanium (Linux),
# 32-bit and 64-bit Visual C++ (Windows). cmake/Exports.cmake is the one table
# of the module's exports; a test holds these rows to it. Exports the client
# does not call are not listed, and the module may have more.
_EXPORTS = {
    "StartServer": ("_Z11StartServerv", "?StartServer@@YAHXZ", "?StartServer@@YA_JXZ"),
    "GetBufferCount": ("_Z14GetBufferCountv", "?GetBufferCount@@YAHXZ",
                       "?GetBufferCount@@YAHXZ"),
    "GetBufferSampleCount": ("_Z20GetBufferSampleCountv", "?GetBufferSampleCount@@YAHXZ",
                             "?GetBufferSampleCount@@YAHXZ"),
    "GetDroppedCount": ("_Z15GetDroppedCountv", "?GetDroppedCount@@YAHXZ",
                        "?GetDroppedCount@@YAHXZ"),
    "GetNextRecordSampleCount": ("_Z24GetNextRecordSampleCountv",
                                 "?GetNextRecordSampleCount@@YAHXZ",
                                 "?GetNextRecordSampleCount@@YAHXZ"),
    "ReadStreamingData": ("_Z17ReadStreamingDataiPdS_PiS0_iS_S0_i",
                          "?ReadStreamingData@@YAHHPAN0PAH1H01H@Z",
                          "?ReadStreamingData@@YAHHPEAN0PEAH1H01H@Z"),
    "ReadStreamingRecords": ("_Z20ReadStreamingRecordsiPiS_S_S_iPdS0_S_S_iS0_S_i",
                             "?ReadStreamingRecords@@YAHHPAH000HPAN100H10H@Z",
                             "?ReadStreamingRecords@@YAHHPEAH000HPEAN100H10H@Z"),
    "WaitForBufferCount": ("_Z18WaitForBufferCountii", "?WaitForBufferCount@@YAHHH@Z",
                           "?WaitForBufferCount@@YAHHH@Z"),
    "SetBufferLimit": ("_Z14SetBufferLimiti", "?SetBufferLimit@@YAHH@Z", "?SetBufferLimit@@YAHH@Z"),
    "GetServerVersion": ("_Z16GetServerVersionv", "?GetServerVersion@@YAHXZ",
                         "?GetServerVersion@@YAHXZ"),
}
if sys.platform == "win32":
    _COLUMN = 2 if _BITS == 64 else 1
    _DEFAULT_NAME = "Quorlan Streaming Server.dll"
else:
    _COLUMN = 0
    _DEFAULT_NAME = "Quorlan Streaming Server.so"
_NAMES = {name: names[_COLUMN] for name, names in _EXPORTS.items()}
# Where a wheel built with the module puts it: a folder beside this file,
# named so that nothing imports it.
_BUNDLED_DIR = "quorlan_streaming_server.libs"


def _bundled_module() -> Optional[str]:
    """The module a wheel installed beside the client, or None."""
    here = os.path.dirname(os.path.abspath(__file__))
    candidate = os.path.join(here, _BUNDLED_DIR, _DEFAULT_NAME)
    return candidate if os.path.isfile(candidate) else None

# Without these the library is not the module at all; the others only
# disable the methods that call them.
_REQUIRED = ("StartServer", "GetBufferCount", "ReadStreamingData")

_INT_MAX = 2**31 - 1

# Samples in each array records() and read_batch() read into, unless fewer
# wait or the oldest record needs more: 2 MiB, which holds a few hundred
# records of a typical stream, so that the call and the arrays are paid for
# once per hundreds of records, and which a read fills while it is still in
# the cache. Every record's samples are a view into one.
_RECORDS_BLOCK = 1 << 18

# The most records one whole-record read of records() or read_batch() takes
# (and the per-record arrays it allocates), whatever waits.
_RECORDS_PER_READ = 1024

# Blocks to make room for per record until a read has shown what the stream
# carries; a record with more is taken by a later read, or grows the arrays.
_FIRST_BLOCKS_PER_RECORD = 4

_pd, _pi = ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_int)
_SIGNATURES = {
    "StartServer": (ctypes.c_ssize_t, []),
    "GetBufferCount": (ctypes.c_int, []),
    "GetBufferSampleCount": (ctypes.c_int, []),
    "GetDroppedCount": (ctypes.c_int, []),
    "GetNextRecordSampleCount": (ctypes.c_int, []),
    "ReadStreamingData": (ctypes.c_int, [ctypes.c_int, _pd, _pd, _pi, _pi, ctypes.c_int, _pd, _pi,
                                         ctypes.c_int]),
    "ReadStreamingRecords": (ctypes.c_int, [ctypes.c_int, _pi, _pi, _pi, _pi, ctypes.c_int, _pd,
                                            _pd, _pi, _pi, ctypes.c_int, _pd, _pi,
                                            ctypes.c_int]),
    "WaitForBufferCount": (ctypes.c_int, [ctypes.c_int, ctypes.c_int]),
    "SetBufferLimit": (ctypes.c_int, [ctypes.c_int]),
    "GetServerVersion": (ctypes.c_int, []),
}

# The longest the client lets one waiting call block, in milliseconds. A
# thread blocked inside a foreign call runs no Python code: Ctrl+C's
# KeyboardInterrupt and other signal handlers would wait for the records.
# Between slices they run; each slice costs the module a fresh wait, which
# is nothing beside 200 ms.
_WAIT_SLICE_MS = 200


def _address(values) -> int:
    """Where an array's first element is: numpy or array.array."""
    if hasattr(values, "ctypes"):
        return values.ctypes.data
    return values.buffer_info()[0]


def _views(values):
    """What slices of an array are views of: numpy arrays slice as views
    already; an array.array's slices are copies, a memoryview's are not."""
    return values if hasattr(values, "ctypes") else memoryview(values)


def _count(name: str, value) -> int:
    """A count of elements to allocate: a whole number from 1 up that the
    module's int can say, in bytes this process can address."""
    number = _limit(name, value, top=None)
    if number == 0:
        raise ValueError("buffers need room for 1 record, 1 block and 1 sample at least")
    if number > _INT_MAX or 8 * number > sys.maxsize:
        raise ValueError(f"{name} must be at most {_INT_MAX:,} (what one read can say) and fit "
                         f"this process's memory, not {number:,}")
    return number


class Buffers:
    """Arrays sized once, for Server.read(into=...) and Server.read_batch(into=...):
    per-record arrays of `records` elements, per-block arrays of `blocks`
    and a sample array of `samples`. Make them with Server.buffers(), which
    picks numpy as the server does.

    read(into=...) fills header_a, header_b (the first block's headers),
    tags and samples. read_batch(into=...) fills tags, block_counts,
    dropped_before, block_header_a, block_header_b, sample_counts and
    samples, and grows the block and sample arrays (new ones in place of the
    old) when the oldest record alone needs more than they hold."""

    def __init__(self, records: int, samples: int, doubles, ints, blocks: Optional[int] = None
                 ) -> None:
        self._doubles, self._ints = doubles, ints
        self.header_a, self.header_b = doubles(records), doubles(records)
        self.tags, self.block_counts = ints(records), ints(records)
        self.dropped_before = ints(records)
        self._samples = 0
        self._blocks = 0
        self._size(samples, blocks if blocks is not None else
                   min(_INT_MAX, _FIRST_BLOCKS_PER_RECORD * records))

    def _size(self, samples: int, blocks: int) -> None:
        if samples != self._samples:
            self.samples, self._samples = self._doubles(max(samples, 1)), samples
        if blocks != self._blocks:
            self.block_header_a, self.block_header_b = self._doubles(blocks), self._doubles(blocks)
            self.sample_counts, self._blocks = self._ints(blocks), blocks
        self._addresses = [_address(v) for v in (self.header_a, self.header_b, self.tags,
                                                 self.samples)]
        self._views = [_views(v) for v in (self.header_a, self.header_b, self.tags, self.samples)]
        self._whole = _WholeArrays(self.tags, self.block_counts, self.dropped_before,
                                   self.block_header_a, self.block_header_b, self.sample_counts,
                                   self.samples)

    @property
    def records(self) -> int:
        return len(self.tags)

    @property
    def blocks(self) -> int:
        return self._blocks

    @property
    def sample_capacity(self) -> int:
        return self._samples


class _WholeArrays:
    """The seven arrays of one whole-record read, with their addresses as
    the module takes them."""
    __slots__ = ("arrays", "pointers", "records", "blocks", "samples")

    def __init__(self, tags, block_counts, dropped, header_a, header_b, sample_counts, samples,
                 pointers=None):
        self.arrays = (tags, block_counts, dropped, header_a, header_b, sample_counts, samples)
        self.pointers = pointers or [ctypes.c_void_p(_address(v)) for v in self.arrays]
        self.records, self.blocks, self.samples = len(tags), len(header_a), len(samples)

    @classmethod
    def packed(cls, records, blocks, samples, ints, doubles, sample_array):
        """New arrays for a read whose records keep them: the int arrays in
        one allocation, the headers in another, so that a read pays for
        three allocations and three addresses, not seven."""
        whole_ints, whole_doubles = ints(3 * records + blocks), doubles(2 * blocks)
        values = sample_array(samples)
        views_i, views_d = _views(whole_ints), _views(whole_doubles)
        at_i, at_d = _address(whole_ints), _address(whole_doubles)
        cuts = (0, records, 2 * records, 3 * records)
        pointer = ctypes.c_void_p
        return cls(views_i[:records], views_i[records:2 * records],
                   views_i[2 * records:3 * records], views_d[:blocks], views_d[blocks:],
                   views_i[3 * records:], values,
                   [pointer(at_i + 4 * cuts[0]), pointer(at_i + 4 * cuts[1]),
                    pointer(at_i + 4 * cuts[2]), pointer(at_d), pointer(at_d + 8 * blocks),
                    pointer(at_i + 4 * cuts[3]), pointer(_address(values))])


class _ReusedArrays:
    """The per-record and per-block arrays of a records() loop, kept from
    read to read (its records copy out what they keep), grown when a read
    needs more; only the sample array, which the records' views share, is
    new for every read."""

    def __init__(self, ints, doubles, sample_array) -> None:
        self._ints, self._doubles, self._sample_array = ints, doubles, sample_array
        self._records = self._blocks = 0

    def for_read(self, records: int, blocks: int, samples: int) -> _WholeArrays:
        if records > self._records or blocks > self._blocks:
            self._records, self._blocks = max(records, self._records), max(blocks, self._blocks)
            self._kept = _WholeArrays.packed(self._records, self._blocks, 1, self._ints,
                                             self._doubles, self._doubles)
        kept = self._kept
        values = self._sample_array(samples)
        whole = _WholeArrays(*kept.arrays[:6], values,
                             pointers=kept.pointers[:6] + [ctypes.c_void_p(_address(values))])
        return whole


class StreamingServerError(RuntimeError):
    """A call into the module returned an error status, or the module lacks a function."""


def status_text(status: int) -> str:
    """A status as the header spells it: 0xBFFC0001 (ERR_NULL_ARGUMENT)."""
    text = f"0x{status & 0xFFFFFFFF:08X}"
    name = _STATUS_NAMES.get(status)
    return f"{text} ({name})" if name else text


def _limit(name: str, value, top: Optional[int] = _INT_MAX) -> int:
    """A whole number from 0 up, capped at top; anything else is the caller's mistake."""
    if isinstance(value, bool):
        raise ValueError(f"{name} must be a whole number, not {value!r}")
    try:
        number = operator.index(value)
    except TypeError:
        raise ValueError(f"{name} must be a whole number, not {value!r}") from None
    if number < 0:
        raise ValueError(f"{name} must be 0 or more, not {number}")
    return number if top is None else min(number, top)


def _milliseconds(name, seconds) -> Optional[int]:
    """Seconds from 0 up as whole milliseconds, rounded up so that a wait is
    never shorter than asked; None (or infinity) for no limit."""
    if seconds is None:
        return None
    if isinstance(seconds, bool) or not isinstance(seconds, numbers.Real):
        raise ValueError(f"{name} must be a number of seconds or None, not {seconds!r}")
    value = float(seconds)
    if math.isnan(value) or value < 0:
        raise ValueError(f"{name} must be 0 or more seconds, or None, not {seconds!r}")
    if math.isinf(value):
        return None
    return math.ceil(value * 1000)


# The data source's packet layout (include/quorlan/stream_packet.h). ctypes
# lays the fields out as the platform's C compiler does, so these match a
# 32-bit process (20 and 44 bytes) and a 64-bit one alike.
class StreamBlock(ctypes.Structure):
    _fields_ = [("reserved0", ctypes.c_uint32), ("headerA", ctypes.c_uint32),
                ("headerB", ctypes.c_uint32), ("reserved1", ctypes.c_uint32),
                ("sampleCount", ctypes.c_uint32), ("samples", ctypes.POINTER(ctypes.c_float)),
                ("reserved2", ctypes.c_uint32), ("clearedOnCopy", ctypes.c_uint32 * 2),
                ("reserved3", ctypes.c_uint32 * 2)]


class StreamPacket(ctypes.Structure):
    _fields_ = [("blockCount", ctypes.c_uint32),
                ("blocks", ctypes.POINTER(ctypes.POINTER(StreamBlock))),
                ("reserved", ctypes.c_uint32 * 3)]


# The data callback's type: int __cdecl (int tag, const StreamPacket* packet).
StreamDataCallback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.POINTER(StreamPacket))

BlockSpec = Tuple[int, int, Sequence[float]]


def make_packet(blocks: Sequence[Optional[BlockSpec]]) -> StreamPacket:
    """A packet in the data source's layout from (headerA, headerB, samples)
    triples; None for a block whose pointer the packet leaves null.

    The packet keeps its blocks and sample arrays alive for as long as it
    lives, so it can be sent any number of times.
    """
    keep: List[object] = []
    pointers = (ctypes.POINTER(StreamBlock) * max(1, len(blocks)))()
    for i, wanted in enumerate(blocks):
        if wanted is None:
            continue  # the array's pointers start null
        header_a, header_b, samples = wanted
        data = (ctypes.c_float * max(1, len(samples)))(*samples)
        block = StreamBlock(headerA=header_a, headerB=header_b, sampleCount=len(samples),
                            samples=ctypes.cast(data, ctypes.POINTER(ctypes.c_float)))
        keep += [data, block]
        pointers[i] = ctypes.pointer(block)
    packet = StreamPacket(blockCount=len(blocks),
                          blocks=ctypes.cast(pointers, ctypes.POINTER(ctypes.POINTER(StreamBlock))))
    packet._keep = (pointers, keep)
    return packet


class DataSource:
    """Calls a data callback as the instrument's driver does, to try a host without one.

        source = DataSource(server.callback_address)
        source.send(7, make_packet([(1, 2, [0.5, 1.5])]))

    send() may be called from any number of threads at once: the call into
    the callback lets other Python threads run while it copies.
    """

    def __init__(self, callback_address: int) -> None:
        self._callback = StreamDataCallback(callback_address)

    def send(self, tag: int, packet: Optional[StreamPacket]) -> int:
        """Delivers one packet (None for a null packet); returns the callback's result."""
        return self._callback(tag, ctypes.byref(packet) if packet is not None else None)


class _Taken:
    """What one whole-record read took, shared by its records, which find
    their blocks here when asked for them: the lists are made on the first
    look at any block, once per read."""
    __slots__ = ("header_a", "header_b", "sample_counts", "views", "block_starts",
                 "record_blocks", "_lists")

    def __init__(self, header_a, header_b, sample_counts, views, block_starts, record_blocks):
        self.header_a, self.header_b, self.sample_counts = header_a, header_b, sample_counts
        self.views, self.block_starts, self.record_blocks = views, block_starts, record_blocks
        self._lists = None

    def blocks(self, index: int) -> List[Block]:
        if self._lists is None:
            self._lists = tuple(v if isinstance(v, (list, range)) else v.tolist() for v in (
                self.header_a, self.header_b, self.sample_counts, self.block_starts,
                self.record_blocks))
        a, b, counts, starts, record_blocks = self._lists
        views = self.views
        return [Block(a[j], b[j], None if counts[j] < 0 else views[starts[j]:starts[j + 1]])
                for j in range(record_blocks[index], record_blocks[index + 1])]

    def block_count(self, index: int) -> int:
        record_blocks = self.record_blocks if self._lists is None else self._lists[4]
        return int(record_blocks[index + 1] - record_blocks[index])


class RecordBlocks(tuple):
    """A record's blocks, a sequence of Block made when it is looked at, so
    that a record costs no more to hand out for the blocks it carries."""
    __slots__ = ()

    # Held as (what the read took, the record's index in it).
    def _list(self) -> List[Block]:
        return tuple.__getitem__(self, 0).blocks(tuple.__getitem__(self, 1))

    def __len__(self) -> int:
        taken, index = tuple.__iter__(self)
        return taken.block_count(index)

    def __getitem__(self, index):
        return self._list()[index]

    def __iter__(self):
        return iter(self._list())

    def __reversed__(self):
        return reversed(self._list())

    def __contains__(self, block) -> bool:
        return block in self._list()

    def __eq__(self, other) -> bool:
        return self is other or (isinstance(other, RecordBlocks) and
                                 tuple.__eq__(self, other))

    def __ne__(self, other) -> bool:
        return not self == other

    __hash__ = tuple.__hash__

    def __repr__(self) -> str:
        return repr(self._list())


Sequence.register(RecordBlocks)


def _made_records(tags, header_a, header_b, views, dropped, taken, n) -> Iterator[Record]:
    """n records from per-record sequences, made in C by map() over zip(),
    with no Python frame per record. tuple.__new__(Record, fields) skips the
    generated __new__, which would check the fields again; RecordBlocks,
    which defines no __new__ of its own, is called as tuple is, which costs
    less than tuple.__new__ through a partial."""
    blocks = map(RecordBlocks, zip(itertools.repeat(taken, n), range(n)))
    return map(tuple.__new__, itertools.repeat(Record, n),
               zip(tags, header_a, header_b, views, dropped, blocks))


def _all_first(values) -> bool:
    """Whether every element of a numpy int array is its first."""
    raw = values.tobytes()
    return raw == raw[:values.itemsize] * len(values)


def _offsets(counts: List[int]) -> List[int]:
    """0 and the running sums of counts."""
    return [0, *itertools.accumulate(counts)]


class Server:
    """The loaded module. `use_numpy=False` returns array.array even where numpy exists."""

    def __init__(self, path: Optional[str] = None, use_numpy: bool = True) -> None:
        # A path given, then QSS_MODULE, then the module a wheel brought,
        # and last the bare name, which the system's loader searches for.
        given = path or os.environ.get("QSS_MODULE") or _bundled_module()
        path = given or _DEFAULT_NAME
        try:
            self._lib = ctypes.CDLL(path)  # the exports are __cdecl everywhere
        except OSError as e:
            hint = "" if given else " (no path given, QSS_MODULE is not set and this " \
                "installation carries no module: pass the module's path to Server() or set " \
                "QSS_MODULE)"
            raise OSError(f"cannot load the module {path!r}: {e}{hint}") from None
        self._path = path
        self._numpy = _np if use_numpy else None
        self._functions = {}
        for name, decorated in _NAMES.items():
            try:
                function = self._lib[decorated]
            except AttributeError:
                if name in _REQUIRED:
                    raise OSError(f"{path!r} is not the Quorlan Streaming Server module: it "
                                  f"exports no {decorated} ({name})") from None
                continue
            function.restype, argtypes = _SIGNATURES[name]
            function.argtypes = list(argtypes)
            self._functions[name] = function
        # The same reads without argument types, for reads into parts of
        # arrays: each argument is passed as built (Python ints as C ints,
        # pointers as ctypes.c_void_p or byref), with no per-call conversion,
        # which would cost more than the read of a small record.
        self._read_at = self._untyped("ReadStreamingData")
        self._read_records_at = self._untyped("ReadStreamingRecords")
        # Records that records() read and did not hand out before its loop
        # was left: they come first out of the next read, of any kind.
        self._held: List[Record] = []
        self._held_lock = threading.Lock()
        self._blocks_per_record = _FIRST_BLOCKS_PER_RECORD

    def _untyped(self, name):
        if name not in self._functions:
            return None
        function = self._lib[_NAMES[name]]
        function.restype = ctypes.c_int
        return function

    def _function(self, name):
        function = self._functions.get(name)
        if function is None:
            raise StreamingServerError(f"the module {self._path!r} has no {name} "
                                       f"({_NAMES[name]})")
        return function

    def _call(self, name, *args):
        return self._function(name)(*args)

    @property
    def callback_address(self) -> int:
        """The data callback's address, for the host to hand to the data source."""
        return self._call("StartServer")

    @property
    def version(self) -> int:
        """The module's version as major * 10000 + minor * 100 + patch: 300 for 0.3.0."""
        return self._call("GetServerVersion")

    def __repr__(self) -> str:
        # A client without numpy works on, with other arrays: say so where
        # a user looking at the server sees it, not only in a type later.
        if self._numpy is not None:
            arrays = "numpy"
        elif _np is not None:
            arrays = "array.array (use_numpy=False)"
        else:
            arrays = "array.array (numpy not found)"
        return f"<Server {self._path!r}, arrays: {arrays}>"

    # The held records, which the counts include and every read takes first.
    def _take_held(self, most: Optional[int] = None) -> List[Record]:
        if not self._held:
            return []
        with self._held_lock:
            taken = self._held[:most] if most is not None else self._held[:]
            del self._held[:len(taken)]
        return taken

    def _hold(self, records: List[Record]) -> None:
        with self._held_lock:
            self._held[:0] = records

    def buffer_count(self) -> int:
        """Records waiting (with any that a records() loop left early had read)."""
        return self._call("GetBufferCount") + len(self._held)

    def buffer_sample_count(self) -> int:
        """Samples in all waiting records (at most INT_MAX)."""
        held = sum(len(r.samples) for r in self._held)
        return min(_INT_MAX, self._call("GetBufferSampleCount") + held)

    def next_record_sample_count(self) -> int:
        """Samples in the oldest waiting record, the next one read (0 when none wait)."""
        held = self._held[:1]
        return len(held[0].samples) if held else self._call("GetNextRecordSampleCount")

    def dropped_count(self) -> int:
        """Packets the callback could not queue since the module was loaded."""
        return self._call("GetDroppedCount")

    def wait(self, minimum: int = 1, timeout: Optional[float] = None) -> int:
        """Blocks until at least `minimum` records wait, and returns the count then.

        With `timeout` seconds (an int or a float), returns once they have
        passed with the count then, which may be below the minimum; never
        before, unless the minimum has arrived. None (or infinity) waits
        without limit. Returns at once when minimum is 0 or enough records
        wait. minimum must be a whole number, 0 or more, and timeout 0 or
        more (ValueError otherwise). Signal handlers, Ctrl+C's
        KeyboardInterrupt among them, run while it waits.
        """
        wanted = _limit("minimum", minimum)
        limit = _milliseconds("timeout", timeout)
        function = self._function("WaitForBufferCount")
        held = len(self._held)
        wanted = max(0, wanted - held)
        deadline = None if limit is None else time.monotonic() + limit / 1000
        while True:
            if deadline is None:
                part = _WAIT_SLICE_MS
            else:
                left = math.ceil((deadline - time.monotonic()) * 1000)
                part = max(0, min(_WAIT_SLICE_MS, left))
            count = function(wanted, part)
            # The module's clock and this one may differ by a tick: the
            # deadline is this client's, so it never returns short of it.
            if count >= wanted or (deadline is not None and time.monotonic() >= deadline):
                return count + held

    @property
    def buffer_limit(self) -> int:
        """The most memory records queued from now on may hold, in MiB; 0 for no limit.

        A packet that would take the queue over it is dropped whole and
        counted in dropped_count(); records already queued stay. Setting it
        takes a whole number of MiB, 0 or more (ValueError otherwise).
        """
        return self._call("SetBufferLimit", -1)  # a negative limit only reports it

    @buffer_limit.setter
    def buffer_limit(self, megabytes: int) -> None:
        self._call("SetBufferLimit", _limit("buffer_limit", megabytes))

    def _doubles(self, n):
        if self._numpy is not None:
            return self._numpy.empty(n, dtype=self._numpy.float64)
        return array.array("d", bytes(8 * n))

    def _sample_array(self, n):
        """An array for a read's samples: the one array whose size follows
        the samples waiting, the others the records and blocks."""
        return self._doubles(n)

    def _ints(self, n):
        if self._numpy is not None:
            return self._numpy.empty(n, dtype=self._numpy.intc)
        return array.array("i", bytes(4 * n))

    def _ints_of(self, values):
        if self._numpy is not None:
            return self._numpy.array(values, dtype=self._numpy.intc)
        return array.array("i", values)

    def _doubles_of(self, values):
        if self._numpy is not None:
            return self._numpy.array(values, dtype=self._numpy.float64)
        return array.array("d", values)

    def _joined(self, views, total):
        """The samples of several views in one array of their own."""
        if self._numpy is not None:
            return self._numpy.concatenate(views) if views else self._doubles(0)
        joined = array.array("d")
        for view in views:
            joined.frombytes(view.cast("B"))
        return joined

    @staticmethod
    def _pointer(buffer, ctype):
        if hasattr(buffer, "ctypes"):  # numpy
            return buffer.ctypes.data_as(ctypes.POINTER(ctype))
        if len(buffer) == 0:
            return ctypes.cast(ctypes.pointer(ctype()), ctypes.POINTER(ctype))
        return ctypes.cast((ctype * len(buffer)).from_buffer(buffer), ctypes.POINTER(ctype))

    @staticmethod
    def _exact(values, n):
        """The first n values in an array of their own: never a view that keeps a larger one alive."""
        if len(values) == n:
            return values
        part = values[:n]  # array.array slices are copies already; numpy's are views
        return part.copy() if hasattr(part, "base") else part

    def buffers(self, records: int, samples: int, blocks: Optional[int] = None) -> Buffers:
        """Arrays for read(into=...) and read_batch(into=...), sized once:
        `records` per-record elements, `samples` samples and `blocks` block
        headers (default: four per record), each a whole number from 1 up to
        INT_MAX, the most one read can take (ValueError otherwise)."""
        records = _count("records", records)
        samples = _count("samples", samples)
        blocks = None if blocks is None else _count("blocks", blocks)
        return Buffers(records, samples, self._doubles, self._ints, blocks)

    def read(self, max_records: Optional[int] = None, sample_capacity: Optional[int] = None,
             timeout_seconds: int = 0, into: Optional[Buffers] = None) -> Batch:
        """Takes up to max_records records (default: every one waiting), oldest first,
        with their first block's headers and all their samples in one array.

        With `into` (see buffers()) it reads into those arrays instead of new
        ones, and returns views of what it took, valid until the next read
        into them: at most as many records as they hold, and, unless
        sample_capacity is given, only records whose samples all fit (it asks
        GetNextRecordSampleCount record by record when the samples waiting
        do not all fit). A next record larger than the whole sample array
        raises StreamingServerError and leaves the queue as it was.

        Allocates for what is waiting, however large the limits: max_records
        and sample_capacity only ever lower what is taken. sample_capacity
        (default: room for every sample of the records taken) drops the samples
        beyond it for good; their records are still taken. timeout_seconds > 0
        stops taking records once that many seconds plus 30 have passed; 0 sets
        no deadline. Each limit must be a whole number, 0 or more (ValueError
        otherwise). The arrays returned hold exactly what was taken.

        It takes only records it has counted, with room for all their
        samples: what the module counted just before the read, which holds
        while this is the only thread reading the module (another reader in
        between may leave this one later, larger records). Records that a
        records() loop left early had read come first, on their own.
        """
        wanted = None if max_records is None else _limit("max_records", max_records)
        cap = None if sample_capacity is None else _limit("sample_capacity", sample_capacity)
        timeout = _limit("timeout_seconds", timeout_seconds)
        if into is not None and not isinstance(into, Buffers):
            raise ValueError(f"into must be what buffers() returns, not {into!r}")
        if self._held and wanted != 0:
            most = wanted if into is None else min(wanted or into.records, into.records)
            held = self._take_held(most)
            if held:
                return self._read_held(held, cap, into)
        if into is not None:
            return self._read_buffers(into, wanted, cap, timeout)
        # Only reads remove records, so with one reading thread what the counts
        # report is still there when the read runs; later records only add.
        waiting = self._call("GetBufferCount")
        records = waiting if wanted is None else min(wanted, waiting)
        if records == 0:
            return self._read_into(0, 0, timeout)
        if records == 1:
            room = self._call("GetNextRecordSampleCount")
        else:
            room = self._call("GetBufferSampleCount")
        if room == _INT_MAX and cap is None:
            raise StreamingServerError("more samples waiting than one read can take; "
                                       "pass max_records or sample_capacity")
        return self._read_into(records, room if cap is None else min(cap, room), timeout)

    def _read_held(self, held, cap, into):
        """read() of the records held back, as the module's read would give them."""
        room = cap
        if into is not None:
            room = into.sample_capacity if cap is None else min(cap, into.sample_capacity)
        taken, stored = [], 0
        for record in held:
            size = len(record.samples)
            if cap is None and room is not None and size > room - stored:
                break  # whole records only, unless the caller chose to drop samples
            taken.append(record)
            stored += size
        self._hold(held[len(taken):])
        if not taken:
            raise StreamingServerError(f"the next record holds {len(held[0].samples)} samples, "
                                       f"more than the {room} the buffers hold")
        samples = self._joined([r.samples for r in taken], stored)
        if room is not None:
            samples = samples[:room]
        a = self._doubles_of([r.header_a for r in taken])
        b = self._doubles_of([r.header_b for r in taken])
        tags = self._ints_of([r.tag for r in taken])
        if into is None:
            return Batch(a, b, tags, samples)
        n, m = len(taken), len(samples)
        views = into._views
        for view, values in zip(views, (a, b, tags, samples)):
            view[:len(values)] = values
        return Batch(views[0][:n], views[1][:n], views[2][:n], views[3][:m])

    def _read_into(self, records, capacity, timeout_seconds):
        a, b, tags = self._doubles(records), self._doubles(records), self._ints(records)
        samples = self._sample_array(capacity)
        taken, written = ctypes.c_int(0), ctypes.c_int(0)
        status = self._call("ReadStreamingData", records, self._pointer(a, ctypes.c_double),
                            self._pointer(b, ctypes.c_double), self._pointer(tags, ctypes.c_int),
                            ctypes.byref(taken), capacity, self._pointer(samples, ctypes.c_double),
                            ctypes.byref(written), timeout_seconds)
        if status != 0:
            raise StreamingServerError(f"ReadStreamingData returned {status_text(status)}")
        n, m = taken.value, written.value
        return Batch(self._exact(a, n), self._exact(b, n), self._exact(tags, n),
                     self._exact(samples, m))

    def _read_buffers(self, into, wanted, cap, timeout):
        records = into.records if wanted is None else min(wanted, into.records)
        room = into.sample_capacity if cap is None else min(cap, into.sample_capacity)
        taken, written = ctypes.c_int(0), ctypes.c_int(0)
        a, b, tags, samples = into._addresses
        done, stored = 0, 0

        def read(count, capacity):
            at = ctypes.c_void_p
            status = self._read_at(count, at(a + 8 * done), at(b + 8 * done),
                                   at(tags + 4 * done), ctypes.byref(taken), capacity,
                                   at(samples + 8 * stored), ctypes.byref(written), timeout)
            if status != 0:
                raise StreamingServerError(f"ReadStreamingData returned {status_text(status)}")
            return taken.value, written.value

        if cap is not None:  # the caller chose to drop what does not fit
            done, stored = read(records, room)
        else:
            # The records counted, then the samples: those records' samples
            # are among the ones counted, and the read takes no others.
            records = min(records, self._call("GetBufferCount"))
            if records > 0 and self._call("GetBufferSampleCount") <= room:
                done, stored = read(records, room)  # every sample counted fits
            else:
                while done < records:
                    size = self.next_record_sample_count()
                    if size > room - stored:
                        if done == 0 and size > room:
                            raise StreamingServerError(
                                f"the next record holds {size} samples, more than the "
                                f"{room} the buffers hold")
                        break
                    one, more = read(1, room - stored)
                    if one == 0:  # another reader took it
                        break
                    done, stored = done + one, stored + more
        views = into._views
        return Batch(views[0][:done], views[1][:done], views[2][:done], views[3][:stored])

    # The whole-record read.

    def _whole_read(self, arrays: _WholeArrays, records: int, timeout_ms: int):
        """One ReadStreamingRecords call into arrays: (status, records, blocks, samples)."""
        taken, blocks, written = ctypes.c_int(0), ctypes.c_int(0), ctypes.c_int(0)
        p = arrays.pointers
        status = self._read_records_at(records, p[0], p[1], p[2], ctypes.byref(taken),
                                       arrays.blocks, p[3], p[4], p[5], ctypes.byref(blocks),
                                       arrays.samples, p[6], ctypes.byref(written), timeout_ms)
        if status not in (0, ERR_RECORD_TOO_LARGE):
            raise StreamingServerError(f"ReadStreamingRecords returned {status_text(status)}")
        return status, taken.value, blocks.value, written.value

    def _new_whole_arrays(self, records, blocks, samples) -> _WholeArrays:
        # At least one element each: the module takes no null pointer.
        return _WholeArrays.packed(max(records, 1), max(blocks, 1), max(samples, 1), self._ints,
                                   self._doubles, self._sample_array)

    def _sized_read(self, most: int, reused: Optional[_ReusedArrays] = None):
        """One whole-record read into new arrays sized for what waits: at
        most `most` records of those counted, and _RECORDS_BLOCK samples or
        the oldest record's, if more. Returns (arrays, records, blocks,
        samples), with 0 records when none waited (or another reader took
        them). With `reused`, only the sample array is new."""
        records = min(most, _RECORDS_PER_READ, self._call("GetBufferCount"))
        if records == 0:
            return None, 0, 0, 0
        waiting = self._call("GetBufferSampleCount")
        room = min(waiting, _RECORDS_BLOCK)
        if waiting > room:  # not all fit: the oldest may need more than the block
            room = max(room, self._call("GetNextRecordSampleCount"))
        blocks = min(_INT_MAX, records * self._blocks_per_record)
        while True:
            if reused is not None:
                arrays = reused.for_read(records, max(blocks, 1), max(room, 1))
            else:
                arrays = self._new_whole_arrays(records, blocks, room)
            status, n, nb, ns = self._whole_read(arrays, records, 0)
            if status == 0:
                if n:
                    # The stream's blocks per record, for the next read's arrays.
                    self._blocks_per_record = max(1, -(-nb // n))
                return arrays, n, nb, ns
            # The oldest record alone needs more: room for it, and again.
            blocks, room = max(blocks, nb), max(room, ns)

    def _records_of(self, arrays: _WholeArrays, n: int, nb: int, ns: int) -> Iterator[Record]:
        """The records a whole-record read took, as an iterator made in C.

        Per read, not per record: the offsets of the records' samples, the
        first block's headers, and what the views are cut from; each record
        is then its view and two tuples, made by map() as it is handed out.
        The blocks' own offsets wait for a look at them."""
        tags, block_counts, dropped, header_a, header_b, sample_counts, samples = arrays.arrays
        if self._numpy is None:
            return self._plain_records_of(arrays, n, nb)
        sizes = sample_counts[:nb]
        # Every small numpy call costs about a microsecond, as much as
        # handing out five records: a stream whose records all carry k
        # blocks of one size, as most do, is told by comparing bytes, and
        # cut with no call per record.
        if _all_first(block_counts[:n]) and nb:
            k, width = nb // n, int(sizes[0])
            if width > 0 and _all_first(sizes):
                a, b = header_a[:nb:k].tolist(), header_b[:nb:k].tolist()
                # Rows of one view, each made as its record is.
                views = samples[:nb * width].reshape(n, k * width)
                taken = _Taken(header_a[:nb].copy(), header_b[:nb].copy(), sizes.copy(), samples,
                               range(0, nb * width + 1, width), range(0, nb + 1, k))
                return _made_records(tags[:n].tolist(), a, b, views, dropped[:n].tolist(),
                                     taken, n)
        np = self._numpy
        counts = block_counts[:n]
        starts = np.empty(nb + 1, dtype=np.intc)
        starts[0] = 0
        np.cumsum(np.maximum(sizes, 0), dtype=np.intc, out=starts[1:])
        record_blocks = np.empty(n + 1, dtype=np.intc)
        record_blocks[0] = 0
        np.cumsum(counts, dtype=np.intc, out=record_blocks[1:])
        record_samples = starts[record_blocks].tolist()
        # 0 for a record without blocks, whose index is the next record's.
        first = np.minimum(record_blocks[:-1], max(nb - 1, 0))
        some = counts > 0
        a = np.where(some, header_a[first], 0.0).tolist()
        b = np.where(some, header_b[first], 0.0).tolist()
        size = record_samples[1]
        if size and record_samples[-1] == n * size and \
                record_samples == list(range(0, n * size + 1, size)):
            # Records all of one size, their blocks not: rows of one view.
            views = samples[:n * size].reshape(n, size)
        else:
            views = [samples[i:j] for i, j in
                     zip(record_samples, itertools.islice(record_samples, 1, None))]
        # The block arrays are the loop's, reused by its next read: copies.
        taken = _Taken(header_a[:nb].copy(), header_b[:nb].copy(), sizes.copy(), samples,
                       starts, record_blocks)
        return _made_records(tags[:n].tolist(), a, b, views, dropped[:n].tolist(), taken, n)

    def _plain_records_of(self, arrays: _WholeArrays, n: int, nb: int) -> Iterator[Record]:
        """_records_of() with array.array: memoryview slices, lists for the rest."""
        tags, block_counts, dropped, header_a, header_b, sample_counts, samples = arrays.arrays
        record_blocks = _offsets(block_counts[:n].tolist())
        starts = _offsets(max(c, 0) for c in sample_counts[:nb].tolist())
        record_samples = [starts[i] for i in record_blocks]
        block_a, block_b = header_a[:nb].tolist(), header_b[:nb].tolist()
        a = [block_a[i] if i < j else 0.0 for i, j in zip(record_blocks, record_blocks[1:])]
        b = [block_b[i] if i < j else 0.0 for i, j in zip(record_blocks, record_blocks[1:])]
        views = _views(samples)
        record_views = [views[i:j] for i, j in zip(record_samples, record_samples[1:])]
        # The block arrays are the loop's, reused by its next read: copies.
        taken = _Taken(block_a, block_b, sample_counts[:nb].tolist(), views, starts,
                       record_blocks)
        return _made_records(tags[:n].tolist(), a, b, record_views, dropped[:n].tolist(), taken,
                             n)

    def records(self, wait: bool = False, timeout: Optional[float] = None) -> Iterator[Record]:
        """Yields the waiting records one at a time, each whole, oldest first.

        It reads them a batch at a time, with one ReadStreamingRecords call
        for as many whole records as fit arrays sized for what waits (up to
        2 MiB of samples, or the oldest record's size when larger): no record
        is split, no sample or header dropped. Each record's samples are a
        view of its part of the batch's array: no allocation per record. A
        record kept keeps that array alive; copy its samples to keep them
        alone. Its blocks are made when looked at.

        Stops when the queue is empty; with wait=True, it waits for each
        next record instead (see wait()) and stops once `timeout` seconds
        pass without one, or never with timeout None.

        Records read and not yet handed out stay with the iterator while it
        lives; once it is closed or dropped (a loop left with break), they
        go back to this Server and come first out of its next read, of any
        kind, and count as waiting.

        The arguments are checked when it is called (ValueError; a timeout
        without wait=True is one), and a module without ReadStreamingRecords
        (or, with wait=True, WaitForBufferCount) raises StreamingServerError
        then, not at the first record.
        """
        if not isinstance(wait, bool):
            raise ValueError(f"wait must be True or False, not {wait!r}")
        if wait:
            _milliseconds("timeout", timeout)
            self._function("WaitForBufferCount")
        elif timeout is not None:
            raise ValueError("a timeout applies only to records(wait=True)")
        self._function("ReadStreamingRecords")
        # The records are handed out by C iterators alone: a generator
        # between them and the loop would cost a Python frame per record.
        return itertools.chain.from_iterable(self._record_batches(wait, timeout))

    def _record_batches(self, wait, timeout):
        reused = _ReusedArrays(self._ints, self._doubles, self._sample_array)
        pending = iter(())
        try:
            while True:
                held = self._take_held()
                if held:
                    pending = iter(held)
                    yield pending
                    continue
                arrays, n, nb, ns = self._sized_read(_INT_MAX, reused)
                if n == 0:
                    if self._call("GetBufferCount") == 0 and \
                            (not wait or self.wait(1, timeout) == 0):
                        return
                    continue
                pending = self._records_of(arrays, n, nb, ns)
                yield pending
        finally:
            # Closed or dropped before the end: what was read and not handed
            # out goes back, to come first next time.
            rest = list(pending)
            if rest:
                self._hold(rest)

    def read_batch(self, max_records: int = 256, timeout: Optional[float] = 0,
                   into: Optional[Buffers] = None) -> RecordBatch:
        """Takes whole records, oldest first, in one ReadStreamingRecords
        call, as per-record and per-block arrays with no object per record
        (see RecordBatch).

        At most max_records records (a whole number, 1 or more), and only as
        many as fit whole: into new arrays sized for what waits (up to 2 MiB
        of samples, or the oldest record's size when larger), or, with
        `into` (see buffers()), into those, returning views of what it took,
        valid until the next read into them. When the oldest record alone
        needs more blocks or samples than they hold, their block and sample
        arrays grow (new ones in their place) to what it needs, and it is
        read.

        timeout: 0 takes what waits; more (seconds) first waits that long
        for a record when none waits; None waits without limit. Then it takes
        what is there without waiting for more; a timeout with nothing taken
        gives empty arrays. Signal handlers run while it waits.
        """
        most = _limit("max_records", max_records)
        if most == 0:
            raise ValueError("max_records must be 1 or more")
        limit = _milliseconds("timeout", timeout)
        if into is not None and not isinstance(into, Buffers):
            raise ValueError(f"into must be what buffers() returns, not {into!r}")
        self._function("ReadStreamingRecords")
        held = self._take_held(min(most, into.records) if into is not None else most)
        if held:
            return self._batch_of_held(held, into)
        deadline = None if limit is None else time.monotonic() + limit / 1000
        if into is not None:
            n, nb, ns = self._read_into_buffers(into, min(most, into.records), 0)
            arrays = into._whole
        else:
            arrays, n, nb, ns = self._sized_read(most)
        while n == 0 and limit != 0:
            # Nothing waited: wait in the read itself for the first record, in
            # slices, and take what is there when it comes.
            if deadline is None:
                part = _WAIT_SLICE_MS
            else:
                part = min(_WAIT_SLICE_MS, math.ceil((deadline - time.monotonic()) * 1000))
                if part <= 0:
                    break
            if into is None:
                records = min(most, _RECORDS_PER_READ)
                into_now = Buffers(records, _RECORDS_BLOCK, self._doubles, self._ints,
                                   min(_INT_MAX, records * self._blocks_per_record))
                n, nb, ns = self._read_into_buffers(into_now, records, part)
                arrays = into_now._whole
            else:
                n, nb, ns = self._read_into_buffers(into, min(most, into.records), part)
                arrays = into._whole  # new arrays, if the record that came grew them
        if arrays is None:
            arrays = self._new_whole_arrays(0, 0, 0)
        return self._batch(arrays, n, nb, ns, into is not None)

    def _read_into_buffers(self, into: Buffers, records: int, timeout_ms: int):
        while True:
            status, n, nb, ns = self._whole_read(into._whole, records, timeout_ms)
            if status == 0:
                return n, nb, ns
            # The oldest record alone needs more: arrays with room for it.
            into._size(max(into.sample_capacity, ns), max(into.blocks, nb))
            timeout_ms = 0

    def _batch(self, arrays: _WholeArrays, n: int, nb: int, ns: int, views: bool
               ) -> RecordBatch:
        tags, block_counts, dropped, header_a, header_b, sample_counts, samples = arrays.arrays
        np = self._numpy
        if np is not None:
            block_samples = np.zeros(nb + 1, dtype=np.intc)
            np.cumsum(np.maximum(sample_counts[:nb], 0), out=block_samples[1:])
            record_blocks = np.zeros(n + 1, dtype=np.intc)
            np.cumsum(block_counts[:n], out=record_blocks[1:])
            record_samples = block_samples[record_blocks]
        else:
            block_samples = self._ints_of(_offsets(max(c, 0) for c in sample_counts[:nb]))
            record_blocks = self._ints_of(_offsets(block_counts[:n]))
            record_samples = self._ints_of([block_samples[i] for i in record_blocks])
        if views:
            cut = lambda values, k: _views(values)[:k]  # noqa: E731
        else:  # numpy's slices are views already, array.array's copies
            cut = lambda values, k: values[:k]  # noqa: E731
        return RecordBatch(cut(tags, n), cut(block_counts, n), cut(dropped, n),
                           cut(header_a, nb), cut(header_b, nb), cut(sample_counts, nb),
                           cut(samples, ns), record_blocks, record_samples, block_samples)

    def _batch_of_held(self, held: List[Record], into: Optional[Buffers]) -> RecordBatch:
        """read_batch() of the records held back, as the module would give them."""
        blocks = [block for record in held for block in record.blocks]
        samples = [record.samples for record in held]
        ns = sum(len(s) for s in samples)
        if into is not None:
            into._size(max(into.sample_capacity, ns), max(into.blocks, len(blocks)))
            arrays = into._whole
        else:
            arrays = self._new_whole_arrays(len(held), len(blocks), ns)
        tags, block_counts, dropped, header_a, header_b, sample_counts, out = (
            _views(v) for v in arrays.arrays)
        for i, record in enumerate(held):
            tags[i], block_counts[i], dropped[i] = record.tag, len(record.blocks), \
                record.dropped_before
        for j, block in enumerate(blocks):
            header_a[j], header_b[j] = block.header_a, block.header_b
            sample_counts[j] = -1 if block.samples is None else len(block.samples)
        at = 0
        for values in samples:
            out[at:at + len(values)] = values
            at += len(values)
        return self._batch(arrays, len(held), len(blocks), ns, into is not None)
