// The process-wide first-in, first-out queue of records between the data
// callback and the reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "queue/process_lock.h"
#include "queue/queue_entry.h"

namespace qss {

// Frees a record that never entered the queue. Null is accepted and ignored.
void releaseEntry(QueueEntry* entry) noexcept;

// Milliseconds on a clock that never goes back and never wraps, such as
// monotonicMilliseconds.
using MonotonicClock = std::int64_t (*)() noexcept;

// A linked queue with many appending data sources and one reader at a time;
// the contract, operation by operation, opens record_queue.cpp.
//
// An append takes no lock and counts nothing: it swaps itself in as the tail
// and then links the record before it to itself. The reading side (ReadLock,
// which no data source takes) never waits for a link: a record whose link is
// not written yet ends what it can see, and the last record it took stays in
// place as the head, read already, until a later record is linked behind it.
// Only when that record is also the tail does the reader try, with one
// compare-and-swap, to put a stub back in its place and free it.
//
// Visibility: a record can be counted and read once every append that began
// before it has linked. An append between its swap and its link (a few
// instructions, unless its thread is preempted there) hides the records
// behind it until it links.
class RecordQueue {
public:
    constexpr RecordQueue() noexcept : tail_{&stub_}, head_{&stub_}, counted_{&stub_} {}
    RecordQueue(const RecordQueue&) = delete;
    RecordQueue& operator=(const RecordQueue&) = delete;

    // Adds a record at the back. False once the queue is closed: the record
    // then still belongs to the caller.
    bool append(QueueEntry* entry) noexcept {
        QueueEntry* before = swapIn(entry);
        if (before == nullptr) return false;
        link(before, entry);
        return true;
    }
    // The two halves of an append, apart so that tests can hold an append
    // between them. swapIn returns the record to link from, or null when the
    // queue is closed.
    QueueEntry* swapIn(QueueEntry* entry) noexcept;
    static void link(QueueEntry* before, QueueEntry* entry) noexcept {
        before->next.store(entry, std::memory_order_release);
    }

    // Records taken from the front in one go: first..last in queue order.
    // They are the caller's to read until it hands the batch back; `last`
    // stays in the queue as its head until a later take.
    struct Batch {
        QueueEntry* first = nullptr;
        QueueEntry* last = nullptr;
        int count = 0;
        std::uint64_t samples = 0;
        std::size_t bytes = 0;
        // The head the batch replaced, freed with it.
        QueueEntry* retired = nullptr;
        // Whether the stub took over as head, so that `last` is freed with
        // the batch too rather than kept.
        bool lastIsFree = false;

        template <class Visit>
        void forEach(Visit visit) const noexcept {
            for (QueueEntry* entry = first; entry != nullptr;) {
                visit(*entry);
                if (entry == last) break;
                entry = entry->next.load(std::memory_order_relaxed);
            }
        }
    };

    // Takes up to `maxRecords` of the oldest records visible, stopping after
    // the one that brings the samples to `maxSamples` or more, and before
    // the first that `admit` refuses. `admit` is called with each record
    // before it is taken, and may read it. The caller holds ReadLock.
    template <class Admit>
    Batch take(int maxRecords, std::uint64_t maxSamples, Admit admit) noexcept;

    // Hands a batch back once its records have been read: their memory goes
    // to the spares or to the heap. Takes no lock of the queue's; call it
    // without ReadLock, since it may free.
    void recycle(const Batch& batch) noexcept;

    // Records visible, capped at INT_MAX. Takes ReadLock. Exact whenever no
    // append is under way; otherwise true of some moment during the call.
    int count() noexcept;

    // Samples in all visible records, capped at INT_MAX. Takes ReadLock.
    int sampleCount() noexcept;

    // Samples in the oldest visible record, capped at INT_MAX; 0 when none
    // is. Takes ReadLock.
    int frontSampleCount() noexcept;

    // Empties the queue for good and frees what it held.
    // Later appends are refused, and later reads find nothing, so data-source
    // threads still calling in at unload or exit are turned away safely. An
    // append still unlinked after kCloseGraceMs is not waited for: the
    // records from it on are left where they are.
    void close(MonotonicClock now) noexcept;
    static constexpr std::int64_t kCloseGraceMs = 20;

private:
    // Counts the records linked since the last count, up to the newest
    // record appended when the count began. Needs ReadLock.
    void countLinked() noexcept;
    // Accounts for a batch leaving the queue. Needs ReadLock.
    void removed(const Batch& batch) noexcept;
    // When the head is the newest record, makes the stub head and tail
    // again, so that the record can be freed; unless an append has swapped
    // in behind it, which then links onto it as usual. Needs ReadLock.
    bool restoreStub() noexcept;
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

    // The head the queue starts with, never a record.
    QueueEntry stub_{};
    // Where the tail points once the queue is closed; never a record.
    QueueEntry closedMark_{};

    // Written by data sources: the newest record, and whether the queue is
    // closed (by the reader, once).
    alignas(kCacheLine) std::atomic<QueueEntry*> tail_;
    std::atomic<bool> closed_{false};

    // The reader's, under ReadLock, on lines of their own. The last record
    // taken (or the stub): the records after it are waiting.
    alignas(kCacheLine) QueueEntry* head_;
    // The newest record counted, or the head when no waiting one is.
    QueueEntry* counted_;
    // Records and samples counted and not yet taken.
    std::size_t records_ = 0;
    std::uint64_t samples_ = 0;
};

template <class Admit>
RecordQueue::Batch RecordQueue::take(int maxRecords, std::uint64_t maxSamples,
                                     Admit admit) noexcept {
    QSS_ASSERT_HELD(ReadLock);
    Batch batch;
    if (closed()) return batch;
    QueueEntry* at = head_;
    while (batch.count < maxRecords && batch.samples < maxSamples) {
        // Pairs with the release in link(): the record's contents are seen.
        QueueEntry* next = at->next.load(std::memory_order_acquire);
        if (next == nullptr || !admit(static_cast<const QueueEntry&>(*next))) break;
        at = next;
        if (batch.first == nullptr) batch.first = at;
        ++batch.count;
        batch.samples += at->sampleCount;
        batch.bytes += at->capacity;
    }
    if (batch.first == nullptr) return batch;
    batch.last = at;
    batch.retired = head_ != &stub_ ? head_ : nullptr;
    removed(batch);
    head_ = at;
    batch.lastIsFree = restoreStub();
    return batch;
}

// The one queue of the process. It is constant-initialised and needs no
// destructor, so it is there before any code of the library runs and stays
// there, closed, until the module's memory goes away.
RecordQueue& recordQueue() noexcept;

// Packets the data callback could not queue since load.
void countDroppedPacket() noexcept;
int droppedPacketCount() noexcept;

}  // namespace qss
