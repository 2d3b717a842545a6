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
// a record is a few atomic writes and nothing on the data source's path ever
// waits for a reader.
struct QueueEntry {
    // The next record in the queue or in a chain of spares. An append writes
    // the link into the record before it; a reader that has counted a record
    // may find the link to it not yet written and waits for it.
    std::atomic<QueueEntry*> next;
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

// A linked queue with many appending data sources and one reader at a time.
// An append takes no lock and counts nothing: it swaps itself in as the tail
// and links the record before it to itself, so a data source never waits for
// a reader, however busy, and touches as few shared cache lines as it can.
// The reader's side, serialised by ReadLock (which no data source takes),
// counts records as it finds them linked: each is counted once, so the counts
// cost constant time per record, and they are exact whenever no append is
// under way.
//
// Only a reader removes records, so the records it has counted stay linked
// and in place until it removes them: it reads them without any lock.
class RecordQueue {
public:
    constexpr RecordQueue() noexcept = default;
    RecordQueue(const RecordQueue&) = delete;
    RecordQueue& operator=(const RecordQueue&) = delete;

    // Spares (below) are kept in two kinds, one for each layout of a copy.
    enum SpareKind { kCompact = 0, kLarge = 1, kSpareKinds = 2 };

    // Adds a record at the back. False once the queue is closed: the record
    // then still belongs to the caller.
    bool append(QueueEntry* entry) noexcept;

    // The oldest record, or null when none is waiting. The caller must hold
    // ReadLock, and goes on to the next records through their `next` links
    // (acquire), up to the first null one.
    QueueEntry* front() const noexcept;

    // Unlinks the `count` oldest records, the last of which is `last`, which
    // hold `samples` and are of the kinds set in `kinds` (bit 1 << SpareKind
    // for each). The caller must hold ReadLock and have them from `front`.
    // Afterwards they belong to the caller, still linked from the first to
    // `last`, with `last->next` null.
    void removeFront(QueueEntry* last, int count, std::uint64_t samples, unsigned kinds) noexcept;

    // The kind of spare a record's allocation makes, and its bit for `kinds`.
    static SpareKind kindOf(const QueueEntry& entry) noexcept {
        return entry.separateBlocks != 0 ? kLarge : kCompact;
    }
    static unsigned kindBit(const QueueEntry& entry) noexcept { return 1u << kindOf(entry); }

    // Records waiting, capped at INT_MAX. Takes ReadLock.
    int count() noexcept;

    // Samples in all waiting records, capped at INT_MAX. Takes ReadLock.
    int sampleCount() noexcept;

    // Samples in the oldest waiting record, capped at INT_MAX; 0 when empty.
    // Takes ReadLock.
    int frontSampleCount() noexcept;

    // Spares: the allocations of records already read, kept (up to
    // kSpareBudget bytes) for the next copies instead of being freed, so that
    // a steady stream reuses the same memory and the C runtime neither
    // searches its heap nor returns memory to the system and faults it in
    // again. Their kinds are declared above.

    // Takes the spare of a kind kept longest ago, if there is one: the ones
    // kept last are still in the reader's cache, and a data-source thread
    // writing into one would wait for it to come over from the reader's
    // core. Takes no lock. The caller checks that it fits and frees it if not.
    QueueEntry* takeSpare(SpareKind kind) noexcept;

    // Keeps the chain first..last of `count` read records of one kind, which
    // hold no separate blocks and `bytes` of allocations in all, as spares.
    // Returns what the caller (the reader, outside any lock) is to free: the
    // chain when it does not fit the budget (or the queue is closed), and the
    // spares of a kind the stream no longer copies (kSpareIdleCopies).
    QueueEntry* keepSpares(SpareKind kind, QueueEntry* first, QueueEntry* last, std::size_t count,
                           std::size_t bytes) noexcept;

    // Frees every spare.
    void dropSpares() noexcept;

    // Whether there are spares of a kind, as far as the caller can tell.
    bool hasSpares(SpareKind kind) const noexcept { return spares_[kind].waiting() != 0; }

    // Empties the queue for good and frees what it held, outside any lock.
    // Later appends are refused and later reads find nothing, so data-source
    // threads still calling in at unload or exit are turned away safely.
    void close() noexcept;

private:
    // Each kind's spares in a ring, oldest first. The reader (holding
    // ReadLock) fills slots and moves `kept` on; data sources claim the
    // oldest with one compare-and-swap on `taken`. A slot is read before it
    // is claimed: the claim succeeds only while `taken` still points at it,
    // and the reader refills a slot only once `taken` has passed it. The
    // positions only grow, 64 bits wide, so a stale one never matches again.
    struct SpareRing {
        alignas(64) std::atomic<std::uint64_t> taken{0};
        alignas(64) std::atomic<std::uint64_t> kept{0};
        // The reader's own: bytes ever kept, and for each slot the bytes kept
        // before it, so that the bytes still kept need no counting by the
        // data sources.
        std::uint64_t keptBytes = 0;
        std::uint64_t bytesBefore[kSpareCount] = {};
        std::atomic<QueueEntry*> slots[kSpareCount] = {};

        std::uint64_t waiting() const noexcept {
            const std::uint64_t claimed = taken.load(std::memory_order_acquire);
            return kept.load(std::memory_order_acquire) - claimed;
        }
        std::uint64_t bytes() const noexcept;
    };

    // Unlinks a kind's spares for the caller, who holds ReadLock, to free.
    QueueEntry* detachSpares(SpareKind kind) noexcept;
    // Counts the records linked since the last count. Needs ReadLock. A read
    // does not count: it takes what is linked, and the records no count has
    // reached yet are numbered as they are removed.
    void countLinked() noexcept;
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

    // Written by data sources: the newest record (null when the queue is
    // empty), and whether the queue is closed (by the reader, once).
    alignas(64) std::atomic<QueueEntry*> tail_{nullptr};
    std::atomic<bool> closed_{false};
    // The first record appended after the queue closed, kept reachable.
    std::atomic<QueueEntry*> late_{nullptr};

    // The reader's, on lines of their own. The oldest record: null when the
    // queue is empty, and set by the append that ends that.
    alignas(64) std::atomic<QueueEntry*> head_{nullptr};
    // The newest record counted; null when none waiting is.
    QueueEntry* counted_ = nullptr;
    // Records and samples counted and not yet removed.
    std::size_t records_ = 0;
    std::uint64_t samples_ = 0;
    // Records ever counted, and the number of the last of each kind.
    std::uint64_t numbered_ = 0;
    std::uint64_t lastNumbered_[kSpareKinds] = {};

    SpareRing spares_[kSpareKinds];
};

// The one queue of the process. It is constant-initialised and needs no
// destructor, so it is there before any code of the library runs and stays
// there, closed, until the module's memory goes away.
RecordQueue& recordQueue() noexcept;

// Packets the data callback could not queue since load.
void countDroppedPacket() noexcept;
int droppedPacketCount() noexcept;

}  // namespace qss
