// The queue's contract.
//
// Progress:
// - append (any data-source thread): wait-free. One exchange on the tail and
//   one store of a link; no lock, no loop, no heap.
// - take, count, frontSampleCount (readers, under ReadLock, which no data
//   source takes): never wait for a data source. They walk the links that
//   are written and stop at the first that is not; a count walks no further
//   than the tail it saw when it began, so producers that keep appending
//   cannot keep it busy. A take that empties the queue tries one
//   compare-and-swap on the tail, and lets it fail.
// - recycle (a reader, no lock of the queue's): hands memory to the spares.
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
// - `closed_`: stored with release by close() under ReadLock, loaded with
//   acquire by appends and readers.
// Everything else a reader keeps (head_, counted_, records_, samples_) is
// under ReadLock.
#include "queue/record_queue.h"

#include <quorlan/streaming_server.h>

#include <climits>

#include "queue/heap.h"
#include "queue/spare_pool.h"

namespace qss {
namespace {

int clampToInt(std::uint64_t value) noexcept {
    return value > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

RecordQueue theQueue;

std::atomic<std::uint32_t> droppedPackets{0};

// Frees a chain of records linked through `next`, ending at a null link.
void releaseChain(QueueEntry* first) noexcept {
    while (first != nullptr) {
        QueueEntry* next = first->next.load(std::memory_order_relaxed);
        releaseEntry(first);
        first = next;
    }
}

}  // namespace

void releaseEntry(QueueEntry* entry) noexcept {
    if (entry == nullptr) return;
    entry->~QueueEntry();
    heap::release(entry);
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

void RecordQueue::countLinked() noexcept {
    QSS_ASSERT_HELD(ReadLock);
    const QueueEntry* const end = tail_.load(std::memory_order_acquire);
    QueueEntry* at = counted_;
    while (at != end) {
        QueueEntry* next = at->next.load(std::memory_order_acquire);
        if (next == nullptr) break;
        at = next;
        ++records_;
        samples_ += at->sampleCount;
    }
    counted_ = at;
}

void RecordQueue::removed(int count, std::uint64_t samples, QueueEntry* last) noexcept {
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

void RecordQueue::recycle(Retired& retired) noexcept {
    if (retired.count == 0) return;
    sparePool().recycle(retired.records, static_cast<std::size_t>(retired.count), retired.runs,
                        static_cast<std::size_t>(retired.runCount));
    retired.count = 0;
    retired.runCount = 0;
}

int RecordQueue::count() noexcept {
    LockGuard reading(ReadLock);
    if (closed()) return 0;
    countLinked();
    return clampToInt(records_);
}

int RecordQueue::count(bool& arriving) noexcept {
    LockGuard reading(ReadLock);
    arriving = false;
    if (closed()) return 0;
    countLinked();
    arriving = tail_.load(std::memory_order_relaxed) != counted_;
    return clampToInt(records_);
}

int RecordQueue::sampleCount() noexcept {
    LockGuard reading(ReadLock);
    if (closed()) return 0;
    countLinked();
    return clampToInt(samples_);
}

int RecordQueue::frontSampleCount() noexcept {
    LockGuard reading(ReadLock);
    if (closed()) return 0;
    const QueueEntry* first = head_->next.load(std::memory_order_acquire);
    return first != nullptr ? clampToInt(first->sampleCount) : 0;
}

void RecordQueue::close(MonotonicClock now) noexcept {
    QueueEntry* chain = nullptr;
    {
        // A read in progress finishes first; none starts on a closed queue.
        LockGuard reading(ReadLock);
        if (closed()) return;
        closed_.store(true, std::memory_order_release);
        // From here appends are refused, or swap in behind the mark and stay
        // out of the queue. Those swapped in before it are in the queue.
        QueueEntry* const last = tail_.exchange(&closedMark_, std::memory_order_acq_rel);
        QueueEntry* at = head_;
        const std::int64_t giveUp = now() + kCloseGraceMs;
        while (at != last) {
            QueueEntry* next = at->next.load(std::memory_order_acquire);
            if (next != nullptr) {
                at = next;
            } else if (now() < giveUp) {
                pause_();
            } else {
                // An append swapped in and has not linked: its thread may
                // never run again. `at` and what follows stay allocated,
                // since that append may still write into `at`.
                break;
            }
        }
        // Frees the head (unless it is the stub) up to `at`, and `at` too
        // when it is the last record: nobody links onto that one any more.
        QueueEntry* first = head_ != &stub_ ? head_ : head_->next.load(std::memory_order_relaxed);
        if (at == last && at != &stub_) {
            at->next.store(nullptr, std::memory_order_relaxed);
            chain = first;
        } else if (first != at && first != nullptr) {
            QueueEntry* before = first;
            while (before->next.load(std::memory_order_relaxed) != at) {
                before = before->next.load(std::memory_order_relaxed);
            }
            before->next.store(nullptr, std::memory_order_relaxed);
            chain = first;
        }
        head_ = &stub_;
        counted_ = &stub_;
        records_ = 0;
        samples_ = 0;
        queuedBytes_.store(0, std::memory_order_relaxed);
    }
    releaseChain(chain);
}

bool RecordQueue::chargeWithin(std::size_t bytes, std::uint64_t limit,
                               std::size_t& charged) noexcept {
    // A compare-and-swap rather than an add taken back: a packet that does
    // not fit never raises the total, so it cannot make others look over.
    std::uint64_t queued = queuedBytes_.load(std::memory_order_relaxed);
    do {
        if (bytes > limit || queued > limit - bytes) return false;
    } while (
        !queuedBytes_.compare_exchange_weak(queued, queued + bytes, std::memory_order_relaxed));
    charged = bytes;
    return true;
}

int RecordQueue::setLimit(int megabytes) noexcept {
    std::uint64_t before = shared_.limitBytes.load(std::memory_order_relaxed);
    if (megabytes >= 0) {
        before =
            shared_.limitBytes.exchange(std::uint64_t(megabytes) << 20, std::memory_order_relaxed);
    }
    return static_cast<int>(before >> 20);
}

RecordQueue& recordQueue() noexcept {
    return theQueue;
}

void releaseAtUnload() noexcept {
    theQueue.close(&monotonicMilliseconds);
    sparePool().close();
}

void countDroppedPacket() noexcept {
    std::uint32_t seen = droppedPackets.load(std::memory_order_relaxed);
    while (seen < static_cast<std::uint32_t>(INT_MAX) &&
           !droppedPackets.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) {
    }
}

int droppedPacketCount() noexcept {
    return static_cast<int>(droppedPackets.load(std::memory_order_relaxed));
}

}  // namespace qss

int QSS_CALL GetBufferCount() {
    return qss::recordQueue().count();
}

int QSS_CALL GetBufferSampleCount() {
    return qss::recordQueue().sampleCount();
}

int QSS_CALL GetNextRecordSampleCount() {
    return qss::recordQueue().frontSampleCount();
}

int QSS_CALL GetDroppedCount() {
    return qss::droppedPacketCount();
}

int QSS_CALL SetBufferLimit(int megabytes) {
    return qss::recordQueue().setLimit(megabytes);
}
