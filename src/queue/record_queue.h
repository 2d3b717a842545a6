// The process-wide first-in, first-out queue of records between the data
// callback and the reader.
#pragma once

#include <quorlan/stream_packet.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qss {

// One queued record. The entry and its packet copy (for small packets, the
// whole copy) live in one allocation made outside any lock, so that queueing
// a record is a few pointer writes and nothing under the lock ever allocates
// or frees.
struct QueueEntry {
    // The next record in the queue. Written under QueueLock by the append
    // that follows this one; stable once that append has released the lock.
    QueueEntry* next;
    // The copy, a StreamPacket tree inside this entry's allocation.
    StreamPacket* packet;
    // The data callback's tag, handed back unchanged.
    std::int32_t tag;
    // Non-zero when the copy's blocks (and their samples) are allocations of
    // their own rather than part of this entry's.
    std::uint32_t separateBlocks;
    // Samples in the copy, counted once when it was made.
    std::uint64_t sampleCount;
    // Bytes in this entry's own allocation, for reuse as a spare.
    std::size_t capacity;
};

// Frees a record's separate blocks and their samples, if it has any; the
// record's own allocation stays, holding an empty copy.
void releaseBlocks(QueueEntry* entry) noexcept;

// Frees a record: its separate blocks, then its own allocation. Null is
// accepted and ignored.
void releaseEntry(QueueEntry* entry) noexcept;

// Frees a chain of records linked through `next`, ending at a null link.
void releaseChain(QueueEntry* first) noexcept;

// The size an entry's allocation is rounded up to: steps of a quarter of a
// power of two, so that spares fit later records of about the same size.
std::size_t entryCapacity(std::size_t bytes) noexcept;

// Read records kept as spares at most, and their bytes at most.
inline constexpr std::size_t kSpareCount = 4096;
inline constexpr std::size_t kSpareBudget = std::size_t{8} << 20;
// Spares of a kind that this many copies in a row have not been of are freed
// by the next read: the stream has moved to the other layout.
inline constexpr std::uint64_t kSpareIdleCopies = kSpareCount;

// A linked queue guarded by QueueLock. Every hold of the lock is a few
// pointer and counter updates: constant time, no allocation, no free.
//
// Only a reader (holding ReadLock) removes records, so the records it has
// seen with `peek` stay linked and in place until it removes them: it reads
// them without the lock.
class RecordQueue {
public:
    constexpr RecordQueue() noexcept = default;
    RecordQueue(const RecordQueue&) = delete;
    RecordQueue& operator=(const RecordQueue&) = delete;

    // Adds a record at the back. False once the queue is closed: the record
    // then still belongs to the caller.
    bool append(QueueEntry* entry) noexcept;

    // The oldest records, at most `limit` of them (limit > 0): the first and
    // how many follow it through `next`. The caller must hold ReadLock. Of
    // these, only the last one's `next` may change under the caller: it is
    // the tail, and appends write it.
    struct Front {
        QueueEntry* first;
        int count;
    };
    Front peek(int limit) const noexcept;

    // Unlinks the `count` oldest records, the last of which is `last`, and
    // takes `samples` off the sample total. The caller must hold ReadLock and
    // have seen them with `peek`. Afterwards they belong to the caller, still
    // linked from the first to `last`, with `last->next` null.
    void removeFront(QueueEntry* last, int count, std::uint64_t samples) noexcept;

    // Records waiting, capped at INT_MAX.
    int count() const noexcept;

    // Samples in all waiting records, capped at INT_MAX.
    int sampleCount() const noexcept;

    // Samples in the oldest waiting record, capped at INT_MAX; 0 when empty.
    int frontSampleCount() const noexcept;

    // Spares: the allocations of records already read, kept (up to
    // kSpareBudget bytes) for the next copies instead of being freed, so that
    // a steady stream reuses the same memory and the C runtime neither
    // searches its heap nor returns memory to the system and faults it in
    // again.
    //
    // Spares are kept in two kinds, one for each layout of a copy.
    enum SpareKind { kCompact = 0, kLarge = 1, kSpareKinds = 2 };

    // Takes the spare of a kind kept longest ago, if there is one: the ones
    // kept last are still in the reader's cache, and a data-source thread
    // writing into one would wait for it to come over from the reader's
    // core. The caller checks that it fits and frees it (outside the lock)
    // if not.
    QueueEntry* takeSpare(SpareKind kind) noexcept;

    // Keeps the chain first..last of `count` read records of one kind, which
    // hold no separate blocks and `bytes` of allocations in all, as spares.
    // Returns what the caller (the reader, outside the lock) is to free: the
    // chain when it does not fit the budget (or the queue is closed), and the
    // spares of a kind the stream no longer copies (kSpareIdleCopies).
    QueueEntry* keepSpares(SpareKind kind, QueueEntry* first, QueueEntry* last, std::size_t count,
                           std::size_t bytes) noexcept;

    // Frees every spare.
    void dropSpares() noexcept;

    // Whether there may be spares of a kind: a hint, read without the lock.
    bool hasSpares(SpareKind kind) const noexcept {
        return spareHint_[kind].load(std::memory_order_relaxed);
    }

    // Empties the queue for good and frees what it held, outside the lock.
    // Later appends are refused and later reads find nothing, so data-source
    // threads still calling in at unload or exit are turned away safely.
    void close() noexcept;

private:
    QueueEntry* head_ = nullptr;
    QueueEntry* tail_ = nullptr;
    std::uint64_t count_ = 0;
    std::uint64_t samples_ = 0;
    // Records ever appended, and the number of the last one of each kind.
    std::uint64_t appended_ = 0;
    std::uint64_t lastAppended_[kSpareKinds] = {};
    // Unlinks a kind's spares for the caller, who holds QueueLock, to free.
    QueueEntry* detachSpares(SpareKind kind) noexcept;

    // Each kind's spares, oldest first; a tail is meaningful while its list
    // is not empty.
    QueueEntry* spares_[kSpareKinds] = {};
    QueueEntry* spareTails_[kSpareKinds] = {};
    std::size_t spareCount_[kSpareKinds] = {};
    std::size_t spareBytes_[kSpareKinds] = {};
    std::atomic<bool> spareHint_[kSpareKinds] = {};
    bool closed_ = false;
};

// The one queue of the process. It is constant-initialised and needs no
// destructor, so it is there before any code of the library runs and stays
// there, closed, until the module's memory goes away.
RecordQueue& recordQueue() noexcept;

// Packets the data callback could not queue since load.
void countDroppedPacket() noexcept;
int droppedPacketCount() noexcept;

}  // namespace qss
