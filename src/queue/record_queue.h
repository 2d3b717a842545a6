// The process-wide first-in, first-out queue of records between the data
// callback and the reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "queue/queue_entry.h"
#include "spares/buffer_limit.h"
#include "spares/spare_pool.h"

namespace qss {

namespace test {
struct RecordQueueProbe;
}  // namespace test

// Frees a record to the heap, not to the spares: one the queue refused, or
// one the close frees. Null is accepted and ignored.
void releaseEntry(QueueEntry* entry) noexcept;

// How the close tells the time, and lets it pass while it gives a held
// append its grace. Tests hand in a clock that moves when the close pauses.
struct CloseClock {
    using Pause = void (*)() noexcept;
    constexpr CloseClock(MonotonicClock clock = &monotonicMilliseconds,
                         Pause pauseFor = &pauseThread) noexcept
        : now(clock), pause(pauseFor) {}
    MonotonicClock now;
    Pause pause;
};

// A linked queue with many appending data sources and one reader at a time;
// the contract, operation by operation, opens record_queue.cpp.
//
// An append takes no lock: it swaps itself in as the tail, then links the
// record before it to itself. The reader (under ReadLock, which no data
// source takes) never waits for a link: an unwritten link ends what it sees,
// so an append between its swap and its link hides the records behind it
// until it links. The last record taken stays as the head, read already,
// until a record is linked behind it, or a take puts the stub back in its
// place with one compare-and-swap on the tail.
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

    // The limit on the bytes queued records hold: charged by the data
    // callback, discharged by take, forgotten by the close.
    BufferLimit& limit() noexcept { return limit_; }

    // What one take() took, oldest first. `first` and `last` may be read
    // once ReadLock is let go only while no other read runs, or while
    // `last` is pinned (pinHead): they may have stayed as the head, which
    // the next take retires.
    struct Batch {
        QueueEntry* first = nullptr;
        QueueEntry* last = nullptr;
        int count = 0;
        std::uint64_t samples = 0;
    };

    // A batch's last record, which a reader converts after letting ReadLock
    // go, while it stays as the head. A take that moves past a pinned head,
    // or the close, leaves it to the reader and marks it `passed`; unless
    // the close gave up at it waiting for a held append's link: then it
    // stays allocated. The pin lives on the reader's stack.
    struct HeadPin {
        QueueEntry* record = nullptr;
        bool passed = false;
    };
    // Pins `record`, the last of the caller's take, if it stayed as the
    // head; one that the take retired is the caller's already. Needs ReadLock.
    void pinHead(HeadPin& pin, QueueEntry* record) noexcept;
    // Ends a pin, and retires the record when a take or the close passed it
    // meanwhile. Needs ReadLock.
    void unpinHead(HeadPin& pin, Retired& retired) noexcept;

    // Takes up to `maxRecords` of the oldest records visible, stopping after
    // the one that brings the samples to `maxSamples` or more, and before
    // the first that `admit` refuses (it is handed each record before it is
    // taken, and may read it). The records that leave the queue are retired:
    // the head before them, and all of them but the last, which stays as the
    // head unless the queue is empty after it. Takes no more than `retired`
    // has room for. Needs ReadLock.
    template <class Admit>
    Batch take(int maxRecords, std::uint64_t maxSamples, Admit admit, Retired& retired) noexcept;

    // Records visible, capped at INT_MAX. Takes ReadLock. Exact whenever no
    // append is under way; otherwise true of some moment during the call.
    int count() noexcept;
    // The same, and whether more records are on their way (swapped in but
    // not visible yet, or linked since the count): the stream is live.
    int count(bool& arriving) noexcept;
    // Samples in all visible records, capped at INT_MAX. Takes ReadLock.
    int sampleCount() noexcept;
    // Samples in the oldest visible record, capped at INT_MAX; 0 when none
    // is. Takes ReadLock.
    int frontSampleCount() noexcept;

    // Whether fewer than `records` records, holding fewer than `samples`
    // samples, are visible, counting no further ahead than that: a read that
    // took all it asked for tells a reader that has caught up from one that
    // is behind. What it counts is not counted again. Needs ReadLock.
    bool fewerWaitingThan(std::size_t records, std::uint64_t samples) noexcept;

    // Empties the queue for good and frees what it held: later appends are
    // refused and later reads find nothing, so data sources still calling in
    // at unload or exit are turned away safely. An append still unlinked
    // after kCloseGraceMs is not waited for: the records from it on stay.
    void close(const CloseClock& clock = CloseClock()) noexcept;
    static constexpr std::int64_t kCloseGraceMs = 20;

    // Records a count walks in one hold of ReadLock: a tenth of a
    // millisecond or so with every link a cache miss, so that a reader never
    // waits long behind a count, however long the backlog.
    static constexpr std::size_t kCountSteps = 1024;

private:
    friend struct test::RecordQueueProbe;

    // The two halves of an append. swapIn returns the record to link from,
    // or null when the queue is closed.
    QueueEntry* swapIn(QueueEntry* entry) noexcept;
    static void link(QueueEntry* before, QueueEntry* entry) noexcept {
        before->next.store(entry, std::memory_order_release);
    }
    // Counts on from the last record counted, at most `steps` records, up to
    // `end` (the tail when the count began), or until the records counted
    // and not taken reach `maxRecords` or their samples `maxSamples`. True
    // when it stopped for any reason but `steps`. Needs ReadLock.
    bool countLinked(const QueueEntry* end, std::size_t steps, std::size_t maxRecords = SIZE_MAX,
                     std::uint64_t maxSamples = UINT64_MAX) noexcept;
    // Counts every visible record in walks of kCountSteps records, each in a
    // hold of ReadLock of its own; returns the records (or the samples).
    std::uint64_t countInSteps(bool samples, bool* arriving = nullptr) noexcept;
    // Takes the records of a take, the newest `last`, off the count. Needs
    // ReadLock.
    void uncountTaken(int count, std::uint64_t samples, QueueEntry* last) noexcept;
    // When the head is the newest record, makes the stub head and tail
    // again, so that the record can be retired; unless an append has swapped
    // in behind it, which then links onto it as usual. Needs ReadLock.
    bool restoreStub() noexcept;
    // The close's walk, under ReadLock: what it frees after letting it go.
    struct CloseWalk;
    void walkAtClose(QueueEntry* last, const CloseClock& clock, CloseWalk& walk) noexcept;

    // The head the queue starts with, never a record.
    QueueEntry stub_{};
    // Where the tail points once the queue is closed; never a record.
    QueueEntry closedMark_{};

    // Written by data sources: the newest record; and whether the queue is
    // closed (by the reader, once).
    alignas(kCacheLine) std::atomic<QueueEntry*> tail_;
    std::atomic<bool> closed_{false};

    // On lines of its own.
    BufferLimit limit_;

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
    RetiredAppender retiring(retired);
    QueueEntry* at = head_;
    int count = 0;
    std::uint64_t samples = 0;
    std::uint64_t charged = 0;
    // Only the first record the walk passes, the head, may be one not to
    // retire: the stub, or a head pinned by a reader, which is that reader's
    // to retire. One compare per record covers both.
    const QueueEntry* const notRetired = pin_ != nullptr ? pin_->record : &stub_;
    while (count < maxRecords && samples < maxSamples) {
        // Pairs with the release in link(): the record's contents are seen.
        QueueEntry* next = at->next.load(std::memory_order_acquire);
        if (next == nullptr || !admit(static_cast<const QueueEntry&>(*next))) break;
        // Linked onward, `at` is written by no append again: once the head
        // moves past it, it is free.
        if (at != notRetired) retiring.add(at);
        at = next;
        if (count == 0) batch.first = at;
        ++count;
        samples += at->sampleCount;
        charged += at->charged;
    }
    retiring.finish();
    if (count == 0) return batch;
    if (pin_ != nullptr) {
        // Only the head can be pinned, and the head was passed.
        pin_->passed = true;
        pin_ = nullptr;
    }
    batch.count = count;
    batch.last = at;
    batch.samples = samples;
    uncountTaken(count, samples, at);
    limit_.discharge(charged);
    head_ = at;
    if (restoreStub()) retired.add(at);
    return batch;
}

// The one queue of the process. It is constant-initialised and needs no
// destructor, so it is there before any code of the library runs and stays
// there, closed, until the module's memory goes away.
RecordQueue& recordQueue() noexcept;

}  // namespace qss
