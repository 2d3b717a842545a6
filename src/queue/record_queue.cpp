// The queue's contract.
//
// Progress:
// - append (any data-source thread): wait-free. One locked add on `tail_`
//   (32 bits: a single instruction on 32-bit x86 too), a load of
//   `tailSegment_` and of its header, a store into the slot; no lock, no
//   loop but a walk over the segments between the one it loaded and its
//   own, which are few and never more than were claimed before it. An
//   append that finds the segment after the last one missing makes it: the
//   only heap call on a data source's thread, and one that the spares the
//   reader keeps linked ahead (tendSegments) make rare; a reader that keeps
//   up leaves none to make. Should the heap refuse, the append pauses and
//   asks again: its position is claimed and needs a slot, and the heap
//   refuses only when the process is out of memory.
// - take, count, frontSampleCount (readers, under ReadLock, which no data
//   source takes): never wait for a data source. They walk the slots in
//   order and stop at the first that is empty. A count walks no further
//   than the tail it read when it began, whatever other counts and reads do
//   between its steps, so its work is bounded by what waited when it began;
//   it walks in steps of kCountSteps records, each in a hold of ReadLock of
//   its own, so that no reader holds the lock for long.
// - charge (the data callback, buffer_limit.h): lock-free, a compare-and-
//   swap loop only while a limit is set; take discharges what it takes.
// - the records taken go to the spares (spare_pool.h), from a reader
//   holding no lock of the queue's; so do the segments passed
//   (tendSegments), which links spares ahead and frees the rest.
// - waits (waiting.cpp): a host's thread counts between sleeps; no data
//   source takes part, or can tell that anybody waits.
// - close (unload, exit): waits for the stores of claimed positions at most
//   kCloseGraceMs, pausing rather than spinning, then, if a look taken once
//   the grace is over still finds one empty, leaves the segments where they
//   are. A position whose append was refused after its claim is listed in
//   the queue object, and the close waits for it no more.
//
// Memory order, each release with the acquire it pairs with:
// - publish(): the slot is stored with release after the record was
//   filled; loaded with acquire by take(), the counts and the close, which
//   then read the record.
// - A segment's header (base, prev) and its emptied slots are written
//   before the compare-and-swap that links it (release, or acq_rel), and
//   read by whoever loads that link, or `tailSegment_`, with acquire.
// - Which segments an append may still walk through. An append claims its
//   position, then loads `tailSegment_`; the reader, when its head leaves a
//   segment, moves `tailSegment_` past it if no append has, then reads
//   `tail_`. All four are seq_cst (on x86, the add and the exchange are
//   locked and the loads plain): an append that loaded the segment did so
//   before it was moved past, so claimed below the tail the reader read,
//   and the segment is recycled only once the head reaches that tail,
//   that is once every such append has stored its record, its last touch
//   of the queue. The appends walk forward from the segment they loaded,
//   and back (prev) when a later claim moved it past their own: the
//   segments between theirs and the one they loaded are at or after the
//   head, which their empty slot holds up, and none of them is recycled.
// - `tailSegment_` only moves forward: every write is a compare-and-swap
//   from the value the writer loaded to a segment at or after it, and the
//   value it expects cannot come back meanwhile, since the writer's own
//   empty slot (or, for the reader, ReadLock) keeps it from being recycled.
// - close(): `closed_`, then `tailSegment_` set to the closed mark, then
//   `tail_` read, all seq_cst. An append that loaded a segment rather than
//   the mark claimed below that tail, and the close waits for its store;
//   an append that claims later loads the mark, is refused and touches no
//   segment. An append may claim before the close reads the tail and load
//   the mark after it was stored: refused, it lists its position (release)
//   and the close, finding it listed (acquire), knows that no record will
//   come there and that the append is done with the segments. So once every
//   position below the tail has a record or is listed, no append can reach
//   a segment, and the close frees them. The spares a reader makes after a
//   take (makeSegments) go onto `made_` with seq_cst pushes, and it then
//   looks at `closed_`: either the close's exchange of `made_`, after its
//   store of `closed_`, takes them, or the reader sees the queue closed and
//   frees them itself. A data callback that saw
//   `closed_` clear may still charge the limit after close() forgot the
//   charges: that charge is never given back, and the callback counts no
//   drop once it sees the flag set; nothing charges after the close, so the
//   residue limits nothing.
// Everything else a reader keeps (head_, counted_, samples_, the segment
// lists) is under ReadLock.
#include "queue/record_queue.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "spares/heap.h"

namespace qss {
namespace {

int clampToInt(std::uint64_t value) noexcept {
    return value > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

RecordQueue theQueue;

}  // namespace

void releaseEntry(QueueEntry* entry) noexcept {
    heap::destroy(entry);
}

RecordQueue::Claim RecordQueue::claim() noexcept {
    if (closed()) return nullptr;
    const Position at = tail_.fetch_add(1, std::memory_order_seq_cst);
    Segment* const seen = tailSegment_.load(std::memory_order_seq_cst);
    if (seen == closedMark()) {
        // Claimed before the close read the tail, perhaps: the close would
        // wait for a store that never comes.
        listRefused(at);
        return nullptr;
    }
    Segment* const from = seen != nullptr ? seen : &first_;
    Segment* const segment = segmentOf(at, from);
    if (segment != from && !comesBefore(at, from->base)) {
        // Crossed into a newer segment: the appends after this one start
        // there. One try; whoever moved it meanwhile moved it forward.
        Segment* expected = seen;
        tailSegment_.compare_exchange_strong(expected, segment, std::memory_order_seq_cst,
                                             std::memory_order_relaxed);
    }
    return &segment->slot(at);
}

void RecordQueue::listRefused(Position at) noexcept {
    // One entry per refused append, and only appends that passed the
    // closed_ test before the close set it get this far: a handful.
    const unsigned entry = refusedCount_.fetch_add(1, std::memory_order_relaxed);
    if (entry >= kRefusedListed) return;  // the close falls back on its grace
    refused_[entry].at.store(at, std::memory_order_relaxed);
    refused_[entry].listed.store(true, std::memory_order_release);
}

bool RecordQueue::refusedAt(Position at) const noexcept {
    const unsigned count = refusedCount_.load(std::memory_order_relaxed);
    for (unsigned entry = 0; entry < count && entry < kRefusedListed; ++entry) {
        const RefusedClaim& refused = refused_[entry];
        if (refused.listed.load(std::memory_order_acquire) &&
            refused.at.load(std::memory_order_relaxed) == at) {
            return true;
        }
    }
    return false;
}

Segment* RecordQueue::segmentOf(Position at, Segment* from) noexcept {
    Segment* segment = from;
    while (comesBefore(at, segment->base)) segment = segment->prev;
    while (!segment->holds(at)) segment = nextSegment(segment);
    return segment;
}

Segment* RecordQueue::nextSegment(Segment* at) noexcept {
    Segment* next = at->next.load(std::memory_order_acquire);
    if (next != nullptr) return next;
    Segment* made = newSegment();
    while (made == nullptr) {
        pauseThread();
        made = newSegment();
    }
    segmentsMadeByAppends_.fetch_add(1, std::memory_order_relaxed);
    made->base = at->base + kSegmentSlots;
    made->prev = at;
    if (at->next.compare_exchange_strong(next, made, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
        return made;
    }
    // Another append linked its own first. This one goes after it, for the
    // next crossing, unless one is there already.
    made->base = next->base + kSegmentSlots;
    made->prev = next;
    Segment* none = nullptr;
    if (!next->next.compare_exchange_strong(none, made, std::memory_order_release,
                                            std::memory_order_relaxed)) {
        freeSegment(made);
    }
    return next;
}

Segment* RecordQueue::newSegment() noexcept {
    // From the C runtime's heap, not the records' (spares/heap.h): what a
    // test counts there is records. Aligned by hand to the segment's lines.
    void* const block = std::malloc(sizeof(Segment) + kCacheLine);
    if (block == nullptr) return nullptr;
    noteSegmentCall(segmentsMade_);
    const std::size_t past = reinterpret_cast<std::uintptr_t>(block) % kCacheLine;
    void* const start = static_cast<unsigned char*>(block) + (past != 0 ? kCacheLine - past : 0);
    auto* segment = new (start) Segment{};
    segment->block = block;
    return segment;
}

void RecordQueue::freeSegment(Segment* segment) noexcept {
    void* const block = segment->block;
    if (block == nullptr) return;  // the queue's own
    segment->~Segment();
    noteSegmentCall(segmentsFreed_);
    std::free(block);
}

void RecordQueue::noteSegmentCall(std::atomic<std::size_t>& calls) noexcept {
    calls.fetch_add(1, std::memory_order_relaxed);
#ifdef QSS_CHECK_LOCKS
    if (lockcheck::locksHeldByThisThread() != 0) {
        segmentCallsUnderLock_.fetch_add(1, std::memory_order_relaxed);
    }
#endif
}

bool RecordQueue::countVisible(Position end, std::size_t steps, std::size_t maxRecords,
                               std::uint64_t maxSamples) noexcept {
    QSS_ASSERT_HELD(ReadLock);
    Segment* segment = countedSegment();
    Position at = counted_;
    std::uint64_t samples = samples_;
    bool finished = true;
    while (comesBefore(at, end) && at - head_ < maxRecords && samples < maxSamples) {
        if (steps-- == 0) {
            finished = false;
            break;
        }
        const QueueEntry* record = visible(segment, at);
        if (record == nullptr) break;
        ++at;
        samples += record->sampleCount;
    }
    counted_ = at;
    countedSegment_ = segment;
    samples_ = samples;
    return finished;
}

std::uint64_t RecordQueue::countInSteps(bool samples, bool* arriving) noexcept {
    // The end is the tail when the count began, and stays so: reads between
    // two steps take records (the count's position never lags the head),
    // and other counts may count past the end, which this one then finds
    // reached; neither moves the end, so the producers cannot keep the
    // count walking.
    Position end = 0;
    bool began = false;
    if (arriving != nullptr) *arriving = false;
    for (;;) {
        if (began) giveTurn(ReadLock);
        LockGuard reading(ReadLock);
        if (closed()) return 0;
        if (!began) {
            end = tail_.load(std::memory_order_relaxed);
            began = true;
        }
        if (countVisible(end, kCountSteps)) {
            if (arriving != nullptr) *arriving = tail_.load(std::memory_order_relaxed) != counted_;
            return samples ? samples_ : std::uint64_t{counted_ - head_};
        }
        // Lets ReadLock go between steps, and a reader waiting for it in
        // (giveTurn) before the next.
    }
}

bool RecordQueue::afterTake(std::uint64_t samples, Position at, Segment* segment) noexcept {
    QSS_ASSERT_HELD(ReadLock);
    if (comesBefore(at, counted_)) {
        samples_ -= samples;
    } else {
        // The counted records are the oldest, so all of them went, and
        // perhaps some that no count had reached.
        counted_ = at;
        countedSegment_ = segment;
        samples_ = 0;
    }
    head_ = at;
    headSegment_ = segment;
    // Segments passed, once no append can be on its way through them.
    bool recycled = false;
    while (retiringFirst_ != nullptr && !comesBefore(at, retiringFirst_->recycleAt)) {
        Segment* const done = retiringFirst_;
        retiringFirst_ = done->listNext;
        if (retiringFirst_ == nullptr) retiringLast_ = nullptr;
        done->listNext = free_;
        free_ = done;
        recycled = true;
    }
    return recycled;
}

void RecordQueue::passSegment(Segment* passed, Segment* next) noexcept {
    QSS_ASSERT_HELD(ReadLock);
    Segment* seen = tailSegment_.load(std::memory_order_seq_cst);
    if (seen == passed || (seen == nullptr && passed == &first_)) {
        tailSegment_.compare_exchange_strong(seen, next, std::memory_order_seq_cst,
                                             std::memory_order_relaxed);
    }
    // Every append that may still walk through `passed` claimed below this.
    passed->recycleAt = tail_.load(std::memory_order_seq_cst);
    passed->listNext = nullptr;
    if (retiringLast_ != nullptr) {
        retiringLast_->listNext = passed;
    } else {
        retiringFirst_ = passed;
    }
    retiringLast_ = passed;
}

int RecordQueue::count() noexcept {
    return clampToInt(countInSteps(false));
}

int RecordQueue::count(bool& arriving) noexcept {
    return clampToInt(countInSteps(false, &arriving));
}

int RecordQueue::sampleCount() noexcept {
    return clampToInt(countInSteps(true));
}

bool RecordQueue::fewerWaitingThan(std::size_t records, std::uint64_t samples) noexcept {
    QSS_ASSERT_HELD(ReadLock);
    if (closed()) return true;
    countVisible(tail_.load(std::memory_order_relaxed), records, records, samples);
    return counted_ - head_ < records && samples_ < samples;
}

int RecordQueue::frontSampleCount() noexcept {
    LockGuard reading(ReadLock);
    if (closed()) return 0;
    Segment* segment = headSegment();
    const QueueEntry* first = visible(segment, head_);
    return first != nullptr ? clampToInt(first->sampleCount) : 0;
}

int RecordQueue::segmentsAhead() noexcept {
    QSS_ASSERT_HELD(ReadLock);
    int ahead = 0;
    Segment* at = tailSegment(std::memory_order_acquire);
    while (ahead < kMostSparesAhead && (at = at->next.load(std::memory_order_acquire)) != nullptr) {
        ++ahead;
    }
    return ahead;
}

void RecordQueue::linkAhead(Segment* spare) noexcept {
    QSS_ASSERT_HELD(ReadLock);
    // Nothing reaches a segment recycled or made: it is emptied with plain
    // stores, which the link's release publishes. A null slot is all zero
    // bits on every processor the library runs on; memset is what keeps the
    // 1,024 stores off a read's cost.
    static_assert(sizeof(spare->slots) == kSegmentSlots * sizeof(spare->slots[0]) &&
                      sizeof(spare->slots[0]) == sizeof(void*),
                  "slots are pointers");
    std::memset(static_cast<void*>(spare->slots), 0, sizeof(spare->slots));
    spare->next.store(nullptr, std::memory_order_relaxed);
    spare->listNext = nullptr;
    Segment* end = tailSegment(std::memory_order_acquire);
    for (;;) {
        Segment* next = end->next.load(std::memory_order_acquire);
        if (next == nullptr) {
            spare->base = end->base + kSegmentSlots;
            spare->prev = end;
            // Fails only when an append linked one meanwhile: on after it.
            if (end->next.compare_exchange_strong(next, spare, std::memory_order_release,
                                                  std::memory_order_acquire)) {
                return;
            }
        }
        end = next;
    }
}

void RecordQueue::tendUnderLock(Batch& batch) noexcept {
    QSS_ASSERT_HELD(ReadLock);
    // Pairs with the release in makeSegments: the segments are seen whole.
    for (Segment* fresh = made_.exchange(nullptr, std::memory_order_acquire); fresh != nullptr;) {
        Segment* const next = fresh->listNext;
        fresh->listNext = free_;
        free_ = fresh;
        fresh = next;
    }
    int wanted = planSparesAhead() - segmentsAhead();
    Segment* kept = nullptr;
    while (free_ != nullptr) {
        Segment* const spare = free_;
        free_ = spare->listNext;
        if (wanted > 0) {
            linkAhead(spare);
            --wanted;
        } else if (spare->block == nullptr) {
            kept = spare;  // the queue's own waits for its turn
        } else {
            push(surplus_, spare);
            batch.surplus = true;
        }
    }
    if (kept != nullptr) kept->listNext = nullptr;
    free_ = kept;
    batch.segmentsWanted = wanted > 0 ? wanted : 0;
}

void RecordQueue::freeSurplus() noexcept {
    // Memory back after a burst: what is neither wanted ahead nor the
    // queue's own. Pairs with the release in push: the list is seen whole.
    if (surplus_.load(std::memory_order_relaxed) == nullptr) return;
    freeList(surplus_.exchange(nullptr, std::memory_order_acquire));
}

void RecordQueue::freeList(Segment* list) noexcept {
    while (list != nullptr) {
        Segment* const next = list->listNext;
        freeSegment(list);
        list = next;
    }
}

void RecordQueue::push(std::atomic<Segment*>& stack, Segment* segment) noexcept {
    Segment* top = stack.load(std::memory_order_relaxed);
    do {
        segment->listNext = top;
    } while (!stack.compare_exchange_weak(top, segment, std::memory_order_seq_cst,
                                          std::memory_order_relaxed));
}

void RecordQueue::makeSegments(int wanted) noexcept {
    // Made with no lock held, they wait for the next take to link them: a
    // read takes ReadLock no more often for them.
    for (int m = 0; m < wanted && m < kMostMadeAtOnce; ++m) {
        Segment* const fresh = newSegment();
        if (fresh == nullptr) break;
        push(made_, fresh);
    }
    // The queue may have closed since the take, and the close emptied the
    // list then: what went on it after that is this reader's to free. The
    // pushes, this load of closed_, and the close's store of it and its
    // exchange of the list are all seq_cst: a push the close's exchange did
    // not see came after it, so this load sees the queue closed.
    if (closed()) freeList(made_.exchange(nullptr, std::memory_order_seq_cst));
}

void RecordQueue::tendSegments() noexcept {
    Batch batch;
    {
        LockGuard reading(ReadLock);
        if (closed()) return;
        tendUnderLock(batch);
    }
    freeSurplus();
    makeSegments(batch.segmentsWanted);
    // And links what it made, as the next take would.
    Batch linked;
    {
        LockGuard reading(ReadLock);
        if (!closed()) tendUnderLock(linked);
    }
    freeSurplus();
}

int RecordQueue::planSparesAhead() noexcept {
    QSS_ASSERT_HELD(ReadLock);
    // The segments the appends filled since the last plan, and one more:
    // enough that, at the stream's pace, none has to make one before the
    // reader comes back. Down by one a plan, so that after a burst the
    // spares go back a few at a time.
    const Position tail = tail_.load(std::memory_order_relaxed);
    const Position filled = (tail - plannedAt_) / kSegmentSlots;
    plannedAt_ = tail;
    const int wanted =
        filled >= Position{kMostSparesAhead} ? kMostSparesAhead : static_cast<int>(filled) + 2;
    sparesAhead_ = std::max({kSparesAhead, wanted, sparesAhead_ - 1});
    return sparesAhead_;
}

// What the close found: the positions from the head up to the tail it
// read, whether each had its record within the grace, and the segments
// the head had passed.
struct RecordQueue::Closing {
    Segment* segment = nullptr;
    Position from = 0;
    Position end = 0;
    bool complete = false;
    Segment* passed[4] = {nullptr, nullptr, nullptr, nullptr};
};

void RecordQueue::close(const CloseClock& clock) noexcept {
    Closing closing;
    {
        // A read in progress finishes first; none starts on a closed queue.
        LockGuard reading(ReadLock);
        if (closed()) return;
        closed_.store(true, std::memory_order_seq_cst);
        tailSegment_.store(closedMark(), std::memory_order_seq_cst);
        // Appends that claim from here on load the mark and are refused.
        closing.end = tail_.load(std::memory_order_seq_cst);
        closing.segment = headSegment();
        closing.from = head_;
        closing.complete = waitForStores(closing, clock);
        // Left to an append still on its way, the segments stay reachable.
        if (closing.complete) {
            closing.passed[0] = retiringFirst_;
            closing.passed[1] = free_;
            closing.passed[2] = made_.exchange(nullptr, std::memory_order_seq_cst);
            closing.passed[3] = surplus_.exchange(nullptr, std::memory_order_acquire);
            retiringFirst_ = retiringLast_ = free_ = nullptr;
        }
        limit_.forgetCharges();
    }
    freeClosed(closing);
}

bool RecordQueue::waitForStores(const Closing& closing, const CloseClock& clock) noexcept {
    QSS_ASSERT_HELD(ReadLock);
    const std::int64_t giveUp = clock.now() + kCloseGraceMs;
    Segment* segment = closing.segment;
    for (Position at = closing.from; at != closing.end;) {
        if (visible(segment, at) != nullptr || refusedAt(at)) {
            ++at;
        } else if (clock.now() < giveUp) {
            clock.pause();
        } else if (visible(segment, at) == nullptr && !refusedAt(at)) {
            // Claimed, and still not stored at a look after the grace ran
            // out: the append's thread may never run again, and may still
            // walk the segments. The look before the clock's is not enough:
            // the close may lose its core between the two, while the append
            // stores or is refused, and would leave the segments for good.
            return false;
        }
    }
    return true;
}

void RecordQueue::freeClosed(const Closing& closing) noexcept {
    // No read takes a record from a closed queue, and no append writes a
    // slot that holds one: every record seen is the close's. One stored
    // after the grace, but before this walk, is the close's too: its append
    // returned true and touches it no more.
    Segment* segment = closing.segment;
    for (Position at = closing.from; at != closing.end; ++at) {
        if (!segment->holds(at)) {
            segment = segment->next.load(std::memory_order_acquire);
            if (segment == nullptr) break;
        }
        releaseEntry(segment->slot(at).load(std::memory_order_acquire));
    }
    if (!closing.complete) return;
    for (Segment* at = closing.segment; at != nullptr;) {
        Segment* const next = at->next.load(std::memory_order_relaxed);
        freeSegment(at);
        at = next;
    }
    for (Segment* list : closing.passed) freeList(list);
}

RecordQueue& recordQueue() noexcept {
    return theQueue;
}

}  // namespace qss
