// The queue's contract.
//
// Progress:
// - append (any data-source thread): wait-free. One exchange on the tail and
//   one store of a link; no lock, no loop, no heap.
// - take, count, frontSampleCount (readers, under ReadLock, which no data
//   source takes): never wait for a data source. They walk the links that
//   are written and stop at the first that is not; a count walks no further
//   than the tail it saw when it began (or, once a read took all it had
//   counted, the tail when it next steps), so producers that keep appending
//   cannot keep it busy; nor past it when another count walked past its
//   end between two of its steps, since that count aimed later and said
//   so. A count walks in steps of kCountSteps records, each under a hold of
//   ReadLock of its own, and a read converts a batch's large last record
//   with the lock let go (pinHead), so that no reader holds the lock for
//   long whatever the backlog or the record sizes. A take that empties the
//   queue tries one compare-and-swap on the tail, and lets it fail.
// - charge (the data callback, buffer_limit.h): lock-free, a compare-and-
//   swap loop only while a limit is set; take discharges what it takes.
//   Relaxed counters: they publish nothing.
// - the retired records go to the spares (spare_pool.h), from a reader
//   holding no lock of the queue's.
// - waits (waiting.cpp): a host's thread counts between sleeps; no data
//   source takes part, or can tell that anybody waits.
// - close (unload, exit): waits for unwritten links at most kCloseGraceMs,
//   pausing rather than spinning, then leaves the rest where it is.
//
// Memory order, each release with the acquire it pairs with:
// - link(): `before->next` stored with release, after the record was
//   filled; loaded with acquire by take() and countLinked(), which then read
//   the record.
// - swapIn(): the exchange on `tail_` is acq_rel: an append that swaps in
//   after another sees it whole before it links onto it; close() sees the
//   records swapped in before its own exchange; an append that swaps in
//   after restoreStub() put the stub back sees the stub's link cleared.
// - `closed_`: stored by close() under ReadLock with release, loaded with
//   acquire by appends, readers and the data callback, which copies,
//   charges and counts nothing once it sees it set. A callback that saw it
//   clear may still charge the limit after close() forgot the charges: that
//   charge is never given back, and the callback counts no drop once it
//   sees the flag set; nothing charges after the close, so the residue
//   limits nothing.
// - close() decides what to free from what its own walk saw, reading each
//   link once (acquire, pairing with link()'s release): a held append may
//   link the moment the walk gives up, so a second look at a link could
//   find a chain the walk never passed.
// - A pinned head: its reader read the record's contents after the acquire
//   load of the link onto it, under ReadLock, and reads them again after
//   letting the lock go; no thread writes them meanwhile, since a take that
//   passes the head (or the close) leaves it alone and only marks the pin
//   `passed`. The close marks it only when its walk passed the head or the
//   head is the newest record: a head it gave up at may still take a held
//   append's link, and stays allocated, as any record the walk gave up at.
//   The pin and its mark are written and read under ReadLock, so the lock's
//   release and acquire hand the record back to its reader.
// - A count in steps: between two steps the lock's release and acquire
//   order what reads did meanwhile; `countsOvertaken_` tells the count that
//   the record it aimed for may have been taken and its memory reused.
// Everything else a reader keeps (head_, counted_, records_, samples_,
// countsOvertaken_, countAims_, newestAimReached_, pin_) is under ReadLock.
#include "queue/record_queue.h"

#include <climits>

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

QueueEntry* RecordQueue::swapIn(QueueEntry* entry) noexcept {
    entry->next.store(nullptr, std::memory_order_relaxed);
    if (closed()) return nullptr;
    // Swapped in, the record is the queue's. If the queue closed between the
    // test and the swap, the record lands behind the closed mark: an append
    // racing with this one may link onto it, so it cannot be freed, and it
    // stays out of the queue, reachable from the mark, until the process ends.
    return tail_.exchange(entry, std::memory_order_acq_rel);
}

bool RecordQueue::countLinked(const QueueEntry* end, std::size_t steps, std::size_t maxRecords,
                              std::uint64_t maxSamples) noexcept {
    QSS_ASSERT_HELD(ReadLock);
    QueueEntry* at = counted_;
    bool finished = true;
    while (at != end && records_ < maxRecords && samples_ < maxSamples) {
        if (steps-- == 0) {
            finished = false;
            break;
        }
        QueueEntry* next = at->next.load(std::memory_order_acquire);
        if (next == nullptr) break;
        at = next;
        ++records_;
        samples_ += at->sampleCount;
    }
    counted_ = at;
    return finished;
}

std::uint64_t RecordQueue::countInSteps(bool samples, bool* arriving) noexcept {
    // The end is the tail when the count began. Between two steps reads may
    // take records: while they take fewer than were counted, the end is
    // still ahead, in the queue. A take of all the records counted may take
    // the end too, and its memory may come back as a newer record: the count
    // then aims for the tail as it is at that step.
    // Another count may walk past the end between two steps: one that
    // aimed later, with nothing overtaken since this one aimed, aimed at or
    // past this one's end, and once it reached it, so did the count.
    const QueueEntry* end = nullptr;
    std::uint64_t overtaken = 0;
    std::uint64_t aim = 0;
    if (arriving != nullptr) *arriving = false;
    for (;;) {
        if (end != nullptr) giveTurn(ReadLock);
        LockGuard reading(ReadLock);
        if (closed()) return 0;
        bool finished = false;
        if (end == nullptr || overtaken != countsOvertaken_) {
            end = tail_.load(std::memory_order_acquire);
            overtaken = countsOvertaken_;
            aim = ++countAims_;
        } else {
            finished = newestAimReached_ > aim;
        }
        if (finished || countLinked(end, kCountSteps)) {
            if (counted_ == end && aim > newestAimReached_) newestAimReached_ = aim;
            if (arriving != nullptr) *arriving = tail_.load(std::memory_order_relaxed) != counted_;
            return samples ? samples_ : records_;
        }
        // Lets ReadLock go between steps, and a reader waiting for it in
        // (giveTurn) before the next.
    }
}

void RecordQueue::uncountTaken(int count, std::uint64_t samples, QueueEntry* last) noexcept {
    QSS_ASSERT_HELD(ReadLock);
    const auto records = static_cast<std::size_t>(count);
    if (records < records_) {
        records_ -= records;
        samples_ -= samples;
    } else {
        // The counted records are the oldest, so all of them went, and
        // perhaps some that no count had reached.
        records_ = 0;
        samples_ = 0;
        counted_ = last;
        ++countsOvertaken_;
    }
}

bool RecordQueue::restoreStub() noexcept {
    QSS_ASSERT_HELD(ReadLock);
    QueueEntry* const newest = head_;
    if (newest == &stub_ || newest->next.load(std::memory_order_acquire) != nullptr) return false;
    // Nobody links onto the stub now: the append that did has finished.
    stub_.next.store(nullptr, std::memory_order_relaxed);
    QueueEntry* expected = newest;
    if (!tail_.compare_exchange_strong(expected, &stub_, std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
        return false;
    }
    head_ = &stub_;
    if (counted_ == newest) counted_ = &stub_;
    return true;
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
    countLinked(tail_.load(std::memory_order_acquire), records, records, samples);
    return records_ < records && samples_ < samples;
}

void RecordQueue::pinHead(HeadPin& pin, QueueEntry* record) noexcept {
    QSS_ASSERT_HELD(ReadLock);
    pin.record = record;
    pin.passed = false;
    if (head_ == record) pin_ = &pin;
}

void RecordQueue::unpinHead(HeadPin& pin, Retired& retired) noexcept {
    QSS_ASSERT_HELD(ReadLock);
    if (pin_ == &pin) pin_ = nullptr;
    if (pin.passed) retired.add(pin.record);
    pin.record = nullptr;
}

int RecordQueue::frontSampleCount() noexcept {
    LockGuard reading(ReadLock);
    if (closed()) return 0;
    const QueueEntry* first = head_->next.load(std::memory_order_acquire);
    return first != nullptr ? clampToInt(first->sampleCount) : 0;
}

// What the close frees once it lets ReadLock go: the chain from `chain` up
// to `chainEnd` (not included), and `lastRecord`.
struct RecordQueue::CloseWalk {
    QueueEntry* chain = nullptr;
    const QueueEntry* chainEnd = nullptr;
    QueueEntry* lastRecord = nullptr;
};

void RecordQueue::close(const CloseClock& clock) noexcept {
    CloseWalk walk;
    {
        // A read in progress finishes first; none starts on a closed queue.
        LockGuard reading(ReadLock);
        if (closed()) return;
        closed_.store(true, std::memory_order_release);
        // From here appends are refused, or swap in behind the mark and stay
        // out of the queue. Those swapped in before it are in the queue.
        QueueEntry* const last = tail_.exchange(&closedMark_, std::memory_order_acq_rel);
        walkAtClose(last, clock, walk);
        head_ = &stub_;
        counted_ = &stub_;
        records_ = 0;
        samples_ = 0;
        limit_.forgetCharges();
    }
    heap::releaseChain(walk.chain, walk.chainEnd, [](QueueEntry& record) {
        return record.next.load(std::memory_order_relaxed);
    });
    releaseEntry(walk.lastRecord);
}

void RecordQueue::walkAtClose(QueueEntry* last, const CloseClock& clock, CloseWalk& walk) noexcept {
    QSS_ASSERT_HELD(ReadLock);
    // What is freed is decided from what this walk saw, and no link is read
    // twice: a held append may link the moment the walk gives up, and a
    // second look would find a chain the walk never passed. `first` is the
    // oldest record the close owns: the head unless it is the stub or
    // pinned, else the first record the walk saw linked onto it.
    HeadPin* const pin = pin_;
    QueueEntry* const pinned = pin != nullptr ? pin->record : nullptr;
    pin_ = nullptr;
    QueueEntry* first = head_ != &stub_ && head_ != pinned ? head_ : nullptr;
    QueueEntry* at = head_;
    const std::int64_t giveUp = clock.now() + kCloseGraceMs;
    while (at != last) {
        QueueEntry* next = at->next.load(std::memory_order_acquire);
        if (next != nullptr) {
            if (first == nullptr) first = next;
            at = next;
        } else if (clock.now() < giveUp) {
            clock.pause();
        } else {
            // An append swapped in and has not linked: its thread may never
            // run again, and may still write into `at`, which stays
            // allocated with what follows it.
            break;
        }
    }
    // Every record the walk passed was linked onward, and no append writes
    // into it again. `at` goes too when it is the last record: appends from
    // the close on link onto the mark, not onto it.
    walk.chain = first;
    walk.chainEnd = at;
    if (at == last && at != &stub_ && at != pinned) walk.lastRecord = at;
    // A pinned head the walk gave up at is where the held append links: its
    // reader must not hand it back. Passed, or the last record, it is the
    // reader's to hand back.
    if (pin != nullptr && (at != pinned || at == last)) pin->passed = true;
}

RecordQueue& recordQueue() noexcept {
    return theQueue;
}

}  // namespace qss
