// The process-wide first-in, first-out queue of records between the data
// callback and the reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "queue/queue_entry.h"
#include "queue/segment.h"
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

// A queue of slots in segments, with many appending data sources and one
// reader at a time; the contract, operation by operation, opens
// record_queue.cpp.
//
// An append claims the next position with one atomic add, finds the
// segment that holds it, and stores its record into the slot there. The
// reader (under ReadLock, which no data source takes) walks the slots in
// order and never waits for a store: an empty slot ends what it sees, so an
// append between its claim and its store hides the records behind it until
// it stores. The reader recycles the segments it has passed and keeps
// spares linked ahead of the appends.
class RecordQueue {
public:
    constexpr RecordQueue() noexcept = default;
    RecordQueue(const RecordQueue&) = delete;
    RecordQueue& operator=(const RecordQueue&) = delete;

    // Adds a record at the back. False once the queue is closed: the record
    // then still belongs to the caller.
    bool append(QueueEntry* entry) noexcept { return publish(claim(), entry); }
    // The same in two halves, around the making of the record: claims the
    // next position, then stores into it what `make` returns. False, and
    // `make` not called, once the queue is closed.
    template <typename Make>
    bool appendMade(Make&& make) noexcept {
        const Claim slot = claim();
        return slot != nullptr && publish(slot, make());
    }

    // Whether the queue has closed for good (unload, exit).
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

    // The limit on the bytes queued records hold: charged by the data
    // callback, discharged by take, forgotten by the close.
    BufferLimit& limit() noexcept { return limit_; }

    // What one take() took, oldest first; every record of it is the
    // caller's, and listed in the caller's Retired list.
    struct Batch {
        QueueEntry* first = nullptr;
        QueueEntry* last = nullptr;
        int count = 0;
        std::uint64_t samples = 0;
        // Segments the take recycled beyond those it linked ahead wait for
        // the caller to free them with the lock let go (freeSurplus); and
        // how many more it wants made (makeSegments).
        bool surplus = false;
        int segmentsWanted = 0;
    };

    // Takes up to `maxRecords` of the oldest records visible, stopping after
    // the one that brings the samples to `maxSamples` or more, and before
    // the first that `admit` refuses (it is handed each record before it is
    // taken, and may read it). The records taken leave the queue at once and
    // are added to `retired`, which they are the caller's to hand back once
    // written; no more than `retired` has room for. Needs ReadLock.
    template <class Admit>
    Batch take(int maxRecords, std::uint64_t maxSamples, Admit admit, Retired& retired) noexcept;

    // Records visible, capped at INT_MAX. Takes ReadLock. Exact whenever no
    // append is under way; otherwise true of some moment during the call.
    int count() noexcept;
    // The same, and whether more records are on their way (claimed but not
    // stored yet, or stored since the count): the stream is live.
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

    // The segments a take recycled go ahead of the appends as spares, as
    // many as the appends filled since the take before that recycled any
    // and two more (kSparesAhead at least, kMostSparesAhead at most); what
    // is left over goes back to the heap after the take, with ReadLock let
    // go: freeSurplus frees what the takes left over, makeSegments makes the
    // spares it still wanted, kMostMadeAtOnce at most, for the next take to
    // link. tendSegments does what a take does for them, in a hold of its
    // own, and both of the rest.
    void freeSurplus() noexcept;
    void makeSegments(int wanted) noexcept;
    void tendSegments() noexcept;
    static constexpr int kSparesAhead = 2;
    static constexpr int kMostSparesAhead = 64;
    static constexpr int kMostMadeAtOnce = 4;

    // Empties the queue for good and frees what it held: later appends are
    // refused and later reads find nothing, so data sources still calling in
    // at unload or exit are turned away safely. An append that claimed a
    // position and has not stored its record after kCloseGraceMs is not
    // waited for: the segments then stay allocated, for it to store into.
    // An append refused after its claim lists its position for the close,
    // kRefusedListed of them at most; past that the close gives such a
    // position the grace as well.
    void close(const CloseClock& clock = CloseClock()) noexcept;
    static constexpr std::int64_t kCloseGraceMs = 20;
    static constexpr unsigned kRefusedListed = 64;

    // Records a count walks in one hold of ReadLock, so that a reader never
    // waits long behind a count, however long the backlog.
    static constexpr std::size_t kCountSteps = 1024;

private:
    friend struct test::RecordQueueProbe;
    struct Closing;

    // The two halves of an append: the slot of a position claimed, null
    // once the queue is closed; and the store into it.
    using Claim = std::atomic<QueueEntry*>*;
    Claim claim() noexcept;
    // What a refused append does with the position it claimed: lists it,
    // in the queue object and not in a segment, which it must not touch.
    void listRefused(Position at) noexcept;
    bool refusedAt(Position at) const noexcept;
    static bool publish(Claim slot, QueueEntry* entry) noexcept {
        if (slot == nullptr) return false;
        slot->store(entry, std::memory_order_release);
        return true;
    }
    // The segment that holds `at`, walking from `from`; makes the next
    // segment when none is linked yet.
    Segment* segmentOf(Position at, Segment* from) noexcept;
    Segment* nextSegment(Segment* at) noexcept;
    static Segment* newSegment() noexcept;
    static void freeSegment(Segment* segment) noexcept;
    static void freeList(Segment* list) noexcept;
    static void push(std::atomic<Segment*>& stack, Segment* segment) noexcept;
    static void noteSegmentCall(std::atomic<std::size_t>& calls) noexcept;
    // What tests watch of the segments' memory: segments made and freed,
    // those made by appends, and heap calls for segments under a lock.
    inline static std::atomic<std::size_t> segmentsMade_{0};
    inline static std::atomic<std::size_t> segmentsFreed_{0};
    inline static std::atomic<std::size_t> segmentsMadeByAppends_{0};
    inline static std::atomic<std::size_t> segmentCallsUnderLock_{0};

    // The record at `at` in `segment`, which moves on to the next segment
    // at the end of this one; null when none is visible there.
    static QueueEntry* visible(Segment*& segment, Position at) noexcept {
        if (!segment->holds(at)) {
            // `at` is the first position after the segment.
            Segment* const next = segment->next.load(std::memory_order_acquire);
            if (next == nullptr) return nullptr;
            segment = next;
        }
        return segment->slot(at).load(std::memory_order_acquire);
    }
    // Counts on from the last record counted, at most `steps` records, up
    // to `end`, or until the records counted reach `maxRecords` or their
    // samples `maxSamples`. True when it stopped for any reason but
    // `steps`. Needs ReadLock.
    bool countVisible(Position end, std::size_t steps, std::size_t maxRecords = SIZE_MAX,
                      std::uint64_t maxSamples = UINT64_MAX) noexcept;
    std::uint64_t countInSteps(bool samples, bool* arriving = nullptr) noexcept;
    // Bookkeeping after a take, which took records of `samples` samples up
    // to `at`, the head now, in `segment`; true when it recycled a segment
    // passed. Needs ReadLock.
    bool afterTake(std::uint64_t samples, Position at, Segment* segment) noexcept;
    // A segment the head has left. Needs ReadLock.
    void passSegment(Segment* passed, Segment* next) noexcept;
    // Links a fresh segment after the last one. Needs ReadLock.
    void linkAhead(Segment* spare) noexcept;
    // Spares linked ahead of the appends' segment, counted up to
    // kMostSparesAhead; and how many tendSegments() wants there. Need
    // ReadLock.
    int segmentsAhead() noexcept;
    int planSparesAhead() noexcept;
    // Links the segments recycled as spares and hands the rest to `batch`.
    // Needs ReadLock.
    void tendUnderLock(Batch& batch) noexcept;
    bool waitForStores(const Closing& closing, const CloseClock& clock) noexcept;
    static void freeClosed(const Closing& closing) noexcept;

    Segment* tailSegment(std::memory_order order) const noexcept {
        Segment* const segment = tailSegment_.load(order);
        return segment != nullptr ? segment : const_cast<Segment*>(&first_);
    }
    Segment* headSegment() noexcept { return headSegment_ != nullptr ? headSegment_ : &first_; }
    Segment* countedSegment() noexcept {
        return countedSegment_ != nullptr ? countedSegment_ : &first_;
    }
    // Where tailSegment_ points once the queue is closed; never dereferenced.
    Segment* closedMark() const noexcept {
        return reinterpret_cast<Segment*>(const_cast<char*>(&closedMark_));
    }

    // Everything starts as zeros, so that the process's queue takes no room
    // in the module's file; a null segment pointer stands for first_.

    // Read by every append, written once (by the close): a line nobody
    // writes at steady state.
    alignas(kCacheLine) std::atomic<bool> closed_{false};
    char closedMark_ = 0;
    // Positions claimed by appends that then found the queue closed: no
    // record will ever fill them. Written only once the queue is closed,
    // so sharing the flag's line costs an append nothing.
    struct RefusedClaim {
        std::atomic<Position> at{0};
        std::atomic<bool> listed{false};
    };
    std::atomic<unsigned> refusedCount_{0};
    RefusedClaim refused_[kRefusedListed] = {};

    // The next position to claim: the one line every append writes.
    alignas(kCacheLine) std::atomic<Position> tail_{0};

    // The segment of the newest claims, or one before it: appends walk on
    // from it. Written once per segment, by the append that crosses into a
    // new one or the reader that leaves one; only ever moved forward.
    alignas(kCacheLine) std::atomic<Segment*> tailSegment_{nullptr};

    // On lines of its own.
    BufferLimit limit_;

    // The reader's, under ReadLock, on lines of their own. The oldest
    // record not taken, and its segment.
    alignas(kCacheLine) Position head_ = 0;
    Segment* headSegment_ = nullptr;
    // The records from the head up to `counted_` have been counted, with
    // `samples_` samples; `counted_` never lags the head.
    Position counted_ = 0;
    Segment* countedSegment_ = nullptr;
    std::uint64_t samples_ = 0;
    // Segments the head has passed, oldest first, until no append can be
    // on its way through them; then free, until a take links them ahead.
    Segment* retiringFirst_ = nullptr;
    Segment* retiringLast_ = nullptr;
    Segment* free_ = nullptr;
    // The tail when the spares ahead were last planned, and the spares wanted
    // ahead then (0 before the first plan).
    Position plannedAt_ = 0;
    int sparesAhead_ = 0;
    // Segments made by readers with no lock held, for the next take to
    // link; and segments recycled that no take wants, for any reader to
    // free with no lock held. Lists through listNext.
    std::atomic<Segment*> made_{nullptr};
    std::atomic<Segment*> surplus_{nullptr};

    // The first segment, the queue's own: it is never given back.
    Segment first_{};
};

template <class Admit>
RecordQueue::Batch RecordQueue::take(int maxRecords, std::uint64_t maxSamples, Admit admit,
                                     Retired& retired) noexcept {
    QSS_ASSERT_HELD(ReadLock);
    Batch batch;
    if (closed()) return batch;
    if (maxRecords > retired.room()) maxRecords = retired.room();
    // Locals rather than the batch's or the queue's fields while the walk
    // goes on: `admit` writes through pointers the compiler cannot tell
    // from them.
    RetiredAppender retiring(retired);
    Segment* segment = headSegment();
    Position at = head_;
    int count = 0;
    std::uint64_t samples = 0;
    std::uint64_t charged = 0;
    QueueEntry* record = nullptr;
    while (count < maxRecords && samples < maxSamples) {
        Segment* const was = segment;
        record = visible(segment, at);
        if (segment != was) passSegment(was, segment);
        if (record == nullptr || !admit(static_cast<const QueueEntry&>(*record))) break;
        retiring.add(record);
        if (count == 0) batch.first = record;
        batch.last = record;
        ++at;
        ++count;
        samples += record->sampleCount;
        charged += record->charged;
    }
    retiring.finish();
    batch.count = count;
    batch.samples = samples;
    if (count != 0) limit_.discharge(charged);
    if (afterTake(samples, at, segment) || made_.load(std::memory_order_relaxed) != nullptr) {
        tendUnderLock(batch);
    }
    return batch;
}

// The one queue of the process. It is constant-initialised and needs no
// destructor, so it is there before any code of the library runs and stays
// there, closed, until the module's memory goes away.
RecordQueue& recordQueue() noexcept;

}  // namespace qss
