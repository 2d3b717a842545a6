"""Python client for the Quorlan Streaming Server module.

Standard library only (ctypes); returns numpy arrays when numpy is installed,
array.array('d') / array.array('i') otherwise.

    from quorlan_streaming_server import Server
    server = Server("build/Quorlan Streaming Server.so")
    driver.register(server.callback_address)     # what the data source calls
    batch = server.read()                         # every record waiting, arrays sized exactly
    for record in server.records():               # or one record at a time, with its own samples
        print(record.tag, record.header_a, len(record.samples))
"""
import array
import ctypes
import os
import struct
import sys
from typing import Any, Iterator, NamedTuple, Optional

try:  # numpy is optional
    import numpy as _np
except ImportError:  # pragma: no cover - depends on the machine
    _np = None

ERR_NULL_ARGUMENT = -1074003967

__version__ = "0.1.0"


class Batch(NamedTuple):
    """The records one read took: per-record arrays and all their samples."""
    header_a: Any  # numpy.ndarray of float64, or array.array('d')
    header_b: Any
    tags: Any  # numpy.ndarray of intc, or array.array('i')
    samples: Any


class Record(NamedTuple):
    """One record, with an array of its own samples."""
    tag: int
    header_a: float
    header_b: float
    samples: Any

_BITS = struct.calcsize("P") * 8

# Functions are found by the names the platform's C++ toolchain gives them.
if sys.platform == "win32":
    _NAMES = {
        "StartServer": "?StartServer@@YA_JXZ" if _BITS == 64 else "?StartServer@@YAHXZ",
        "GetBufferCount": "?GetBufferCount@@YAHXZ",
        "GetBufferSampleCount": "?GetBufferSampleCount@@YAHXZ",
        "GetDroppedCount": "?GetDroppedCount@@YAHXZ",
        "GetNextRecordSampleCount": "?GetNextRecordSampleCount@@YAHXZ",
        "ReadStreamingData": "?ReadStreamingData@@YAHHPEAN0PEAH1H01H@Z" if _BITS == 64
        else "?ReadStreamingData@@YAHHPAN0PAH1H01H@Z",
    }
    _DEFAULT_NAME = "Quorlan Streaming Server.dll"
else:
    _NAMES = {
        "StartServer": "_Z11StartServerv",
        "GetBufferCount": "_Z14GetBufferCountv",
        "GetBufferSampleCount": "_Z20GetBufferSampleCountv",
        "GetDroppedCount": "_Z15GetDroppedCountv",
        "GetNextRecordSampleCount": "_Z24GetNextRecordSampleCountv",
        "ReadStreamingData": "_Z17ReadStreamingDataiPdS_PiS0_iS_S0_i",
    }
    _DEFAULT_NAME = "Quorlan Streaming Server.so"

_INT_MAX = 2**31 - 1


class StreamingServerError(RuntimeError):
    """A call into the module returned an error status."""


class Server:
    """The loaded module. `use_numpy=False` returns array.array even where numpy exists."""

    def __init__(self, path: Optional[str] = None, use_numpy: bool = True) -> None:
        path = path or os.environ.get("QSS_MODULE") or _DEFAULT_NAME
        self._lib = ctypes.CDLL(path)  # the exports are __cdecl everywhere
        self._numpy = _np if use_numpy else None

        def bind(name, restype, argtypes=()):
            function = self._lib[_NAMES[name]]
            function.restype = restype
            function.argtypes = list(argtypes)
            return function

        self._start = bind("StartServer", ctypes.c_ssize_t)
        self._count = bind("GetBufferCount", ctypes.c_int)
        self._samples = bind("GetBufferSampleCount", ctypes.c_int)
        self._dropped = bind("GetDroppedCount", ctypes.c_int)
        self._next_samples = bind("GetNextRecordSampleCount", ctypes.c_int)
        pd, pi = ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_int)
        self._read = bind("ReadStreamingData", ctypes.c_int,
                          [ctypes.c_int, pd, pd, pi, pi, ctypes.c_int, pd, pi, ctypes.c_int])

    @property
    def callback_address(self) -> int:
        """The data callback's address, for the host to hand to the data source."""
        return self._start()

    def buffer_count(self) -> int:
        """Records waiting."""
        return self._count()

    def buffer_sample_count(self) -> int:
        """Samples in all waiting records (at most INT_MAX)."""
        return self._samples()

    def next_record_sample_count(self) -> int:
        """Samples in the oldest waiting record, the next one read (0 when none wait)."""
        return self._next_samples()

    def dropped_count(self) -> int:
        """Packets the callback could not queue since the module was loaded."""
        return self._dropped()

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

    def read(self, max_records: Optional[int] = None, sample_capacity: Optional[int] = None,
             timeout_seconds: int = 0) -> Batch:
        """Takes up to max_records records (default: all waiting) into new arrays.

        sample_capacity defaults to the samples waiting, so that nothing is
        dropped; a smaller capacity drops the samples beyond it for good.
        """
        records = self.buffer_count() if max_records is None else max(0, int(max_records))
        if sample_capacity is None:
            capacity = self.buffer_sample_count()
            if capacity == _INT_MAX:
                raise StreamingServerError("more samples waiting than one read can take; "
                                           "pass max_records")
        else:
            capacity = max(0, int(sample_capacity))
        return self._read_into(records, capacity, timeout_seconds)

    def _read_into(self, records, capacity, timeout_seconds, samples=None):
        a, b, tags = self._doubles(records), self._doubles(records), self._ints(records)
        if samples is None:
            samples = self._doubles(capacity)
        taken, written = ctypes.c_int(0), ctypes.c_int(0)
        status = self._read(records, self._pointer(a, ctypes.c_double),
                            self._pointer(b, ctypes.c_double), self._pointer(tags, ctypes.c_int),
                            ctypes.byref(taken), capacity, self._pointer(samples, ctypes.c_double),
                            ctypes.byref(written), int(timeout_seconds))
        if status != 0:
            raise StreamingServerError(f"ReadStreamingData returned {status:#x}")
        n, m = taken.value, written.value
        return Batch(a[:n], b[:n], tags[:n], samples[:m])

    def records(self) -> Iterator[Record]:
        """Yields the waiting records one at a time, each with its own samples.

        Each record is read on its own straight into a new array of exactly
        its size, which the module reports for the next record: the time is
        linear in the samples read, and nothing beyond the record being read
        is allocated. The sizes hold while this is the only reader of the
        module. Stops when the queue is empty.
        """
        while self.buffer_count() > 0:
            size = self.next_record_sample_count()
            if size == _INT_MAX:
                raise StreamingServerError("a record holds more samples than one read can take")
            samples = self._doubles(size)
            batch = self._read_into(1, size, 0, samples)
            if len(batch.tags) == 0:
                return
            # The whole array when it is full, so that a numpy record owns its data.
            own = samples if len(batch.samples) == size else batch.samples
            yield Record(int(batch.tags[0]), float(batch.header_a[0]), float(batch.header_b[0]), own)
