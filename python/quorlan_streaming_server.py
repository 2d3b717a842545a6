"""Python client for the Quorlan Streaming Server module.

Standard library only (ctypes); returns numpy arrays when numpy is installed,
array.array('d') / array.array('i') otherwise.

    from quorlan_streaming_server import Server
    server = Server("build/Quorlan Streaming Server.so")   # or $QSS_MODULE
    driver.register(server.callback_address)     # what the data source calls
    buffers = server.buffers(records=256, samples=1 << 20)   # arrays sized once
    batch = server.read(into=buffers)             # views of what it took; drops no sample
    for record in server.records():               # or one record at a time, samples a view
        print(record.tag, record.header_a, len(record.samples))
    server.wait(minimum=100, timeout=0.5)         # until 100 records wait, or half a second
    for record in server.records(wait=True, timeout=2.0):   # each record as it comes,
        ...                                                 # until 2 s pass without one

Without the instrument, `DataSource` calls the callback as a driver would,
with packets that `make_packet` builds from plain sequences.
"""
import array
import ctypes
import math
import numbers
import operator
import os
import struct
import sys
import time
from typing import TYPE_CHECKING, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

try:  # numpy is optional
    import numpy as _np
except ImportError:  # pragma: no cover - depends on the machine
    _np = None

if TYPE_CHECKING:  # pragma: no cover
    import numpy

ERR_NULL_ARGUMENT = -1074003967  # 0xBFFC0001 as the int the module returns

_STATUS_NAMES = {ERR_NULL_ARGUMENT: "ERR_NULL_ARGUMENT"}

__version__ = "0.2.0"

# What read() and records() return: numpy arrays (float64 and intc) when
# numpy is there and wanted, array.array('d') and array.array('i') otherwise;
# views into arrays the client reuses are numpy views or memoryviews.
DoubleArray = Union["numpy.ndarray", "array.array[float]", memoryview]
IntArray = Union["numpy.ndarray", "array.array[int]", memoryview]


class Batch(NamedTuple):
    """The records one read took: per-record arrays and all their samples."""
    header_a: DoubleArray
    header_b: DoubleArray
    tags: IntArray
    samples: DoubleArray


class Record(NamedTuple):
    """One record; its samples are a view of its own part of a larger array."""
    tag: int
    header_a: float
    header_b: float
    samples: DoubleArray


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
    "WaitForBufferCount": ("_Z18WaitForBufferCountii", "?WaitForBufferCount@@YAHHH@Z",
                           "?WaitForBufferCount@@YAHHH@Z"),
    "SetBufferLimit": ("_Z14SetBufferLimiti", "?SetBufferLimit@@YAHH@Z", "?SetBufferLimit@@YAHH@Z"),
}
if sys.platform == "win32":
    _COLUMN = 2 if _BITS == 64 else 1
    _DEFAULT_NAME = "Quorlan Streaming Server.dll"
else:
    _COLUMN = 0
    _DEFAULT_NAME = "Quorlan Streaming Server.so"
_NAMES = {name: names[_COLUMN] for name, names in _EXPORTS.items()}

# Without these the library is not the module at all; the others only
# disable the methods that call them.
_REQUIRED = ("StartServer", "GetBufferCount", "ReadStreamingData")

_INT_MAX = 2**31 - 1

# Samples in each array records() reads into, unless fewer wait or a record
# needs more: every record's samples are a view into one, so that iterating
# allocates once per so many samples, not once per record.
_RECORDS_BLOCK = 1 << 15

_pd, _pi = ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_int)
_SIGNATURES = {
    "StartServer": (ctypes.c_ssize_t, []),
    "GetBufferCount": (ctypes.c_int, []),
    "GetBufferSampleCount": (ctypes.c_int, []),
    "GetDroppedCount": (ctypes.c_int, []),
    "GetNextRecordSampleCount": (ctypes.c_int, []),
    "ReadStreamingData": (ctypes.c_int, [ctypes.c_int, _pd, _pd, _pi, _pi, ctypes.c_int, _pd, _pi,
                                         ctypes.c_int]),
    "WaitForBufferCount": (ctypes.c_int, [ctypes.c_int, ctypes.c_int]),
    "SetBufferLimit": (ctypes.c_int, [ctypes.c_int]),
}

# The longest the client lets one WaitForBufferCount call block, in
# milliseconds. A thread blocked inside a foreign call runs no Python code:
# Ctrl+C's KeyboardInterrupt and other signal handlers would wait for the
# records. Between slices they run; each slice costs the module a fresh
# wait, which is nothing beside 200 ms.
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


class Buffers:
    """Arrays sized once, for Server.read(into=...): per-record arrays of
    `records` elements and a sample array of `samples`. Make them with
    Server.buffers(), which picks numpy as the server does."""

    def __init__(self, records: int, samples: int, doubles, ints) -> None:
        self.header_a, self.header_b = doubles(records), doubles(records)
        self.tags, self.samples = ints(records), doubles(max(samples, 1))
        self._samples = samples
        self._addresses = [_address(v) for v in (self.header_a, self.header_b, self.tags,
                                                 self.samples)]
        self._views = [_views(v) for v in (self.header_a, self.header_b, self.tags, self.samples)]

    @property
    def records(self) -> int:
        return len(self.tags)

    @property
    def sample_capacity(self) -> int:
        return self._samples


class StreamingServerError(RuntimeError):
    """A call into the module returned an error status, or the module lacks a function."""


def status_text(status: int) -> str:
    """A status as the header spells it: 0xBFFC0001 (ERR_NULL_ARGUMENT)."""
    text = f"0x{status & 0xFFFFFFFF:08X}"
    name = _STATUS_NAMES.get(status)
    return f"{text} ({name})" if name else text


def _limit(name: str, value, top: int = _INT_MAX) -> int:
    """A whole number from 0 up, capped at top; anything else is the caller's mistake."""
    if isinstance(value, bool):
        raise ValueError(f"{name} must be a whole number, not {value!r}")
    try:
        number = operator.index(value)
    except TypeError:
        raise ValueError(f"{name} must be a whole number, not {value!r}") from None
    if number < 0:
        raise ValueError(f"{name} must be 0 or more, not {number}")
    return min(number, top)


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


def make_packet(blocks: Sequence[BlockSpec]) -> StreamPacket:
    """A packet in the data source's layout from (headerA, headerB, samples) triples.

    The packet keeps its blocks and sample arrays alive for as long as it
    lives, so it can be sent any number of times.
    """
    keep: List[object] = []
    pointers = (ctypes.POINTER(StreamBlock) * max(1, len(blocks)))()
    for i, (header_a, header_b, samples) in enumerate(blocks):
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
    """

    def __init__(self, callback_address: int) -> None:
        self._callback = StreamDataCallback(callback_address)

    def send(self, tag: int, packet: Optional[StreamPacket]) -> int:
        """Delivers one packet (None for a null packet); returns the callback's result."""
        return self._callback(tag, ctypes.byref(packet) if packet is not None else None)


class Server:
    """The loaded module. `use_numpy=False` returns array.array even where numpy exists."""

    def __init__(self, path: Optional[str] = None, use_numpy: bool = True) -> None:
        given = path or os.environ.get("QSS_MODULE")
        path = given or _DEFAULT_NAME
        try:
            self._lib = ctypes.CDLL(path)  # the exports are __cdecl everywhere
        except OSError as e:
            hint = "" if given else " (no path given and QSS_MODULE is not set: pass the " \
                "module's path to Server() or set QSS_MODULE)"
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
        # The same function without argument types, for reads into parts of
        # arrays: each argument is passed as built (Python ints as C ints,
        # pointers as ctypes.c_void_p or byref), with no per-call conversion,
        # which would cost more than the read of a small record.
        self._read_at = self._lib[_NAMES["ReadStreamingData"]]
        self._read_at.restype = ctypes.c_int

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

    def buffer_count(self) -> int:
        """Records waiting."""
        return self._call("GetBufferCount")

    def buffer_sample_count(self) -> int:
        """Samples in all waiting records (at most INT_MAX)."""
        return self._call("GetBufferSampleCount")

    def next_record_sample_count(self) -> int:
        """Samples in the oldest waiting record, the next one read (0 when none wait)."""
        return self._call("GetNextRecordSampleCount")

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
                return count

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

    def _ints(self, n):
        if self._numpy is not None:
            return self._numpy.empty(n, dtype=self._numpy.intc)
        return array.array("i", bytes(4 * n))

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

    def buffers(self, records: int, samples: int) -> Buffers:
        """Arrays for read(into=...), sized once: `records` per-record
        elements and `samples` samples, each a whole number, 1 or more."""
        records = _limit("records", records)
        samples = _limit("samples", samples)
        if records == 0 or samples == 0:
            raise ValueError("buffers need room for 1 record and 1 sample at least")
        return Buffers(records, samples, self._doubles, self._ints)

    def read(self, max_records: Optional[int] = None, sample_capacity: Optional[int] = None,
             timeout_seconds: int = 0, into: Optional[Buffers] = None) -> Batch:
        """Takes up to max_records records (default: every one waiting), oldest first.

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

        The room for samples is what the module counted just before the read,
        which holds while this is the only thread reading the module: another
        reader in between may leave this one later, larger records.
        """
        wanted = None if max_records is None else _limit("max_records", max_records)
        cap = None if sample_capacity is None else _limit("sample_capacity", sample_capacity)
        timeout = _limit("timeout_seconds", timeout_seconds)
        if into is not None:
            if not isinstance(into, Buffers):
                raise ValueError(f"into must be what buffers() returns, not {into!r}")
            return self._read_buffers(into, wanted, cap, timeout)
        # Only reads remove records, so with one reading thread what the counts
        # report is still there when the read runs; later records only add.
        waiting = self.buffer_count()
        records = waiting if wanted is None else min(wanted, waiting)
        if records == 0:
            return self._read_into(0, 0, timeout)
        if records == 1:
            room = self.next_record_sample_count()
        else:
            room = self.buffer_sample_count()
        if room == _INT_MAX and cap is None:
            raise StreamingServerError("more samples waiting than one read can take; "
                                       "pass max_records or sample_capacity")
        return self._read_into(records, room if cap is None else min(cap, room), timeout)

    def _read_into(self, records, capacity, timeout_seconds):
        a, b, tags = self._doubles(records), self._doubles(records), self._ints(records)
        samples = self._doubles(capacity)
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
            records = min(records, self.buffer_count())
            if records > 0 and self.buffer_sample_count() <= room:
                done, stored = read(records, room)  # every sample waiting fits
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

    def records(self, wait: bool = False, timeout: Optional[float] = None) -> Iterator[Record]:
        """Yields the waiting records one at a time, each with its own samples.

        Each record is read on its own, when it is asked for, into the next
        part of an array shared with the records read around it (up to 256
        KiB, or the record's size when larger), and its samples are a view of
        that part: no allocation per record. A record kept keeps that array
        alive; copy its samples to keep them alone. It reads into an array
        with room for the record for certain: what the counts report waiting,
        or the next record's size (GetNextRecordSampleCount). The sizes hold
        while this is the only reader of the module. Stops when the queue is
        empty; with wait=True, it waits for each next record instead (see
        wait()) and stops once `timeout` seconds pass without one, or never
        with timeout None.

        The arguments are checked when it is called (ValueError; a timeout
        without wait=True is one), and a module without WaitForBufferCount
        raises StreamingServerError then, not at the first record.
        """
        if not isinstance(wait, bool):
            raise ValueError(f"wait must be True or False, not {wait!r}")
        if wait:
            _milliseconds("timeout", timeout)
            self._function("WaitForBufferCount")
        elif timeout is not None:
            raise ValueError("a timeout applies only to records(wait=True)")
        return self._records(wait, timeout)

    def _records(self, wait, timeout):
        count, read = self._function("GetBufferCount"), self._read_at
        a, b, tag = ctypes.c_double(), ctypes.c_double(), ctypes.c_int()
        taken, written = ctypes.c_int(), ctypes.c_int()
        at_a, at_b, at_tag, at_taken, at_written = map(ctypes.byref, (a, b, tag, taken, written))
        at = ctypes.c_void_p
        view, base, room, used = None, 0, 0, 0
        known = unseen = 0  # records and samples counted waiting and not yet read
        while True:
            if known <= 0:
                known = count()
                if known == 0:
                    if not wait or self.wait(1, timeout) == 0:
                        return
                    continue
                unseen = self.buffer_sample_count()
            if view is None or unseen > room - used:
                # The next record may not fit what is left: ask its size.
                size = self.next_record_sample_count()
                if size == _INT_MAX:
                    raise StreamingServerError("a record holds more samples than one read can "
                                               "take")
                if view is None or size > room - used:
                    room, used = max(size, min(_RECORDS_BLOCK, unseen)), 0
                    block = self._doubles(max(room, 1))
                    view, base = _views(block), _address(block)
            status = read(1, at_a, at_b, at_tag, at_taken, room - used, at(base + 8 * used),
                          at_written, 0)
            if status != 0:
                raise StreamingServerError(f"ReadStreamingData returned {status_text(status)}")
            if taken.value == 0:  # another reader took it first
                known = 0
                continue
            n = written.value
            known, unseen = known - 1, unseen - n
            yield Record(tag.value, a.value, b.value, view[used:used + n])
            used += n
