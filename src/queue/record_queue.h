// The process-wide first-in, first-out queue of records between the data
// callback and the reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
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

    // Whether the queue has closed for good (unload, exit).
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

    // Charges the bytes of a record about to be made against the buffer
    // limit, and sets `charged` to what it charged (0 while no limit is
    // set); false, with nothing charged, when they would take the queue over
    // the limit. While no limit is set it only reads the limit.
    bool charge(std::size_t bytes, std::size_t& charged) noexcept {
        charged = 0;
        const std::uint64_t limit = shared_.limitBytes.load(std::memory_order_relaxed);
        return limit == 0 || chargeWithin(bytes, limit, charged);
    }
    // Takes back a charge for a record that was not appended after all.
    void discharge(std::uint64_t bytes) noexcept {
        if (bytes != 0) queuedBytes_.fetch_sub(bytes, std::memory_order_relaxed);
    }

    // The most bytes queued records may hold, in MiB: 0 for no limit, a
    // negative value to leave it as it is. Returns the limit before.
    int setLimit(int megabytes) noexcept;

    // How the close lets time pass while it gives an append its grace:
    // pauseThread, or for tests a pause that moves their clock on.
    using Pause = void (*)() noexcept;
    void setPause(Pause pause) noexcept { pause_ = pause; }
    // The two halves of an append, apart so that tests can hold an append
    // between them. swapIn returns the record to link from, or null when the
    // queue is closed.
    QueueEntry* swapIn(QueueEntry* entry) noexcept;
    static void link(QueueEntry* before, QueueEntry* entry) noexcept {
        before->next.store(entry, std::memory_order_release);
    }

    // Records read and out of the queue, on their way back to the spares,
    // with the runs of their size classes. take() adds them as it walks past
    // them, while their first lines are still in the cache: handing them
    // back then touches no record again, where a walk along their links
    // later would wait on memory for each one in turn. A class is written
    // once per run, not per record: in a read of small records the list's
    // stores are a fair part of each record's cost.
    struct Retired {
        // A few of a reader's batches: they go back to the spares together,
        // so that the spares' lock is not taken for every batch.
        static constexpr int kCapacity = 320;
        // Never the class of a run: the class a list with no runs ends in.
        static constexpr std::uint32_t kNoRun = kNoSizeClass - 1;
        int count = 0;
        int runCount = 0;
        QueueEntry* records[kCapacity];
        ClassRun runs[kCapacity];

        int room() const noexcept { return kCapacity - count; }
        std::uint32_t lastClass() const noexcept {
            return runCount != 0 ? runs[runCount - 1].sizeClass : kNoRun;
        }
        void add(QueueEntry* record) noexcept {
            if (record->sizeClass != lastClass()) {
                runs[runCount++] = {record->sizeClass, static_cast<std::uint32_t>(count)};
            }
            records[count++] = record;
        }
        // The class of the record at `index`, from the runs.
        std::uint32_t classOf(int index) const noexcept {
            int run = runCount - 1;
            while (run > 0 && runs[run].start > static_cast<std::uint32_t>(index)) --run;
            return run >= 0 ? runs[run].sizeClass : kNoRun;
        }
    };

    // What one take() took, oldest first. `first` and `last` may be read
    // once ReadLock is let go only while no other read runs, or while
    // `last` is pinned (pinHead): they may have stayed as the head, which
    // the next take lists as retired.
    struct Batch {
        QueueEntry* first = nullptr;
        QueueEntry* last = nullptr;
        int count = 0;
        std::uint64_t samples = 0;
    };

    // A record a reader converts after letting ReadLock go: the last of its
    // batch, which stays in the queue as the head. While it is pinned, a
    // take that moves past it, or the close, leaves it to the pinning
    // reader (`passed`) instead of listing it as retired or freeing it;
    // unless the close gave up at it, waiting for a held append's link:
    // then the reader does not hand it back, and it stays allocated.
    // The pin lives on the reader's stack; the queue points at it, under
    // ReadLock, while the record is the head.
    struct HeadPin {
        QueueEntry* record = nullptr;
        bool passed = false;
    };
    // Pins `record`, the last record of the caller's take, if it stayed as
    // the head; one that restoreStub took out is the caller's already, on
    // its retired list. Needs ReadLock.
    void pinHead(HeadPin& pin, QueueEntry* record) noexcept;
    // Ends a pin, and adds the record to `retired` when a take or the close
    // passed it meanwhile. Needs ReadLock.
    void unpinHead(HeadPin& pin, Retired& retired) noexcept;
    // The head a reader converts outside ReadLock now, if any. Needs ReadLock.
    const QueueEntry* pinnedHead() const noexcept {
        QSS_ASSERT_HELD(ReadLock);
        return pin_ != nullptr ? pin_->record : nullptr;
    }

    // Takes up to `maxRecords` of the oldest records visible, stopping after
    // the one that brings the samples to `maxSamples` or more, and before
    // the first that `admit` refuses. `admit` is called with each record
    // before it is taken, and may read it. The records that leave the queue
    // go to `retired`: the head before them, and all of them but the last,
    // which stays as the head unless the queue is empty after it. Takes no
    // more than `retired` has room for. The caller holds ReadLock.
    template <class Admit>
    Batch take(int maxRecords, std::uint64_t maxSamples, Admit admit, Retired& retired) noexcept;

    // Hands retired records to the spares, or to the heap, and empties the
    // list. Takes no lock of the queue's; call it without ReadLock, since it
    // may free.
    static void recycle(Retired& retired) noexcept;

    // Records visible, capped at INT_MAX. Takes ReadLock. Exact whenever no
    // append is under way; otherwise true of some moment during the call.
    int count() noexcept;
    // The same, and whether more records are on their way: appended (swapped
    // in) but not visible yet, behind an append that has not linked, or
    // linked since the count. A waiter then knows the stream is live.
    int count(bool& arriving) noexcept;

    // Samples in all visible records, capped at INT_MAX. Takes ReadLock.
    int sampleCount() noexcept;

    // Whether fewer than `records` records, holding fewer than `samples`
    // samples, are visible, counting ahead no further than that: what a
    // read asks once it has taken all it was asked for, to tell a reader
    // that has caught up with the stream from one that is behind. The
    // records it counts are not counted again. Needs ReadLock.
    bool fewerWaitingThan(std::size_t records, std::uint64_t samples) noexcept;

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
    // Counts on from the last record counted, at most `steps` records, up to
    // `end` (the newest record appended when the count began), or until the
    // records counted and not taken reach `maxRecords` or their samples
    // `maxSamples`. True when it stopped for any reason but `steps`.
    // Needs ReadLock.
    bool countLinked(const QueueEntry* end, std::size_t steps, std::size_t maxRecords = SIZE_MAX,
                     std::uint64_t maxSamples = UINT64_MAX) noexcept;
    // Counts every visible record in walks of kCountSteps records, each
    // under a hold of ReadLock of its own, and returns the records (or the
    // samples) counted then. Takes ReadLock.
    std::uint64_t countInSteps(bool samples, bool* arriving = nullptr) noexcept;
    // Accounts for records leaving the queue, the newest of them `last`.
    // Needs ReadLock.
    void removed(int count, std::uint64_t samples, QueueEntry* last) noexcept;
    // When the head is the newest record, makes the stub head and tail
    // again, so that the record can be freed; unless an append has swapped
    // in behind it, which then links onto it as usual. Needs ReadLock.
    bool restoreStub() noexcept;
    bool chargeWithin(std::size_t bytes, std::uint64_t limit, std::size_t& charged) noexcept;

    // The head the queue starts with, never a record.
    QueueEntry stub_{};
    // Where the tail points once the queue is closed; never a record.
    QueueEntry closedMark_{};

    // Written by data sources: the newest record, and whether the queue is
    // closed (by the reader, once).
    alignas(kCacheLine) std::atomic<QueueEntry*> tail_;
    std::atomic<bool> closed_{false};

    // Read by every append, written only when a limit is set: a line of its
    // own, which appends never write.
    struct alignas(kCacheLine) ReadMostly {
        std::atomic<std::uint64_t> limitBytes{0};
    } shared_;
    // Bytes charged by records queued under a limit and not yet taken.
    alignas(kCacheLine) std::atomic<std::uint64_t> queuedBytes_{0};
    Pause pause_ = &pauseThread;

    // The reader's, under ReadLock, on lines of their own. The last record
    // taken (or the stub): the records after it are waiting.
    alignas(kCacheLine) QueueEntry* head_;
    // The newest record counted, or the head when no waiting one is.
    QueueEntry* counted_;
    // Records and samples counted and not yet taken.
    std::size_t records_ = 0;
    std::uint64_t samples_ = 0;
    // Takes that took every record counted, and perhaps more: the end a
    // count in steps aims for may be gone, and its memory in use again.
    std::uint64_t countsOvertaken_ = 0;
    // The aims counts in steps took, in order, and the newest of them that
    // a count walked to its end.
    std::uint64_t countAims_ = 0;
    std::uint64_t newestAimReached_ = 0;
    // The pin of the head, if a reader converts it outside ReadLock.
    HeadPin* pin_ = nullptr;

public:
    // Records a count walks in one hold of ReadLock: a tenth of a
    // millisecond or so with every record's link a cache miss, so that a
    // reader waiting for the lock never waits long behind a count, however
    // long the backlog.
    static constexpr std::size_t kCountSteps = 1024;
};

template <class Admit>
RecordQueue::Batch RecordQueue::take(int maxRecords, std::uint64_t maxSamples, Admit admit,
                                     Retired& retired) noexcept {
    QSS_ASSERT_HELD(ReadLock);
    Batch batch;
    if (closed()) return batch;
    // Room for the records and for the head before them.
    if (maxRecords > retired.room() - 1) maxRecords = retired.room() - 1;
    // Locals rather than the batch's or the list's fields while the walk
    // goes on: `admit` writes through pointers the compiler cannot tell
    // from them.
    QueueEntry* at = head_;
    int count = 0;
    int freed = retired.count;
    int runs = retired.runCount;
    std::uint32_t runClass = retired.lastClass();
    std::uint64_t samples = 0;
    std::uint64_t charged = 0;
    // Only the first record the walk passes, the head, may be one not to
    // retire: the stub, or a head pinned by a reader converting it, which
    // is that reader's to retire. A pinned head is never the stub, and the
    // stub is never past the head: one compare per record covers both.
    const QueueEntry* const notRetired = pin_ != nullptr ? pin_->record : &stub_;
    while (count < maxRecords && samples < maxSamples) {
        // Pairs with the release in link(): the record's contents are seen.
        QueueEntry* next = at->next.load(std::memory_order_acquire);
        if (next == nullptr || !admit(static_cast<const QueueEntry&>(*next))) break;
        // Linked onward, `at` is written by no append again: once the head
        // moves past it, it is free.
        if (at != notRetired) {
            const std::uint32_t sizeClass = at->sizeClass;
            if (sizeClass != runClass) {
                retired.runs[runs++] = {sizeClass, static_cast<std::uint32_t>(freed)};
                runClass = sizeClass;
            }
            retired.records[freed++] = at;
        }
        at = next;
        if (count == 0) batch.first = at;
        ++count;
        samples += at->sampleCount;
        charged += at->charged;
    }
    retired.count = freed;
    retired.runCount = runs;
    if (count == 0) return batch;
    if (pin_ != nullptr) {
        // Only the head can be pinned, and the head was passed.
        pin_->passed = true;
        pin_ = nullptr;
    }
    batch.count = count;
    batch.last = at;
    batch.samples = samples;
    removed(count, samples, at);
    discharge(charged);
    head_ = at;
    if (restoreStub()) retired.add(at);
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
