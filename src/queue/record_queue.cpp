#include "queue/record_queue.h"

#include <quorlan/streaming_server.h>

#include <atomic>
#include <climits>

#include "queue/heap.h"
#include "queue/process_lock.h"

namespace qss {
namespace {

int clampToInt(std::uint64_t value) noexcept {
    return value > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

RecordQueue theQueue;

// Where the tail points once a queue is closed; never a record.
QueueEntry closedMark{};

std::atomic<std::uint32_t> droppedPackets{0};

// The record a link points to, once the append that swapped itself in has
// written it: a reader waits here only for that append's next instruction.
QueueEntry* awaitLink(const std::atomic<QueueEntry*>& link) noexcept {
    QueueEntry* entry;
    while ((entry = link.load(std::memory_order_acquire)) == nullptr) yieldThread();
    return entry;
}

}  // namespace

void releaseBlocks(QueueEntry* entry) noexcept {
    if (entry->separateBlocks == 0) return;
    StreamPacket& copy = *entry->packet;
    for (std::uint32_t i = 0; i < copy.blockCount; ++i) {
        if (StreamBlock* block = copy.blocks[i]) {
            heap::release(block->samples);
            heap::release(block);
        }
    }
    copy.blockCount = 0;
}

void releaseEntry(QueueEntry* entry) noexcept {
    if (entry == nullptr) return;
    releaseBlocks(entry);
    heap::release(entry);
}

std::size_t entryCapacity(std::size_t bytes) noexcept {
    if (bytes <= 128) return 128;
    std::size_t top = 128;
    while (top <= bytes / 2) top *= 2;
    const std::size_t step = top / 4;
    const std::size_t steps = bytes / step + (bytes % step != 0);
    return steps <= static_cast<std::size_t>(-1) / step ? steps * step : bytes;
}

void releaseChain(QueueEntry* first) noexcept {
    while (first != nullptr) {
        QueueEntry* next = first->next.load(std::memory_order_relaxed);
        releaseEntry(first);
        first = next;
    }
}

bool RecordQueue::append(QueueEntry* entry) noexcept {
    entry->next.store(nullptr, std::memory_order_relaxed);
    if (closed()) return false;
    // Swapped in, the record is the queue's; the link from the record before
    // it (or the head, when the queue was empty) follows, and releasing it
    // hands the copy to the reader.
    QueueEntry* before = tail_.exchange(entry, std::memory_order_acq_rel);
    if (before == &closedMark) {
        // Closed between the test and the swap. An append racing with this
        // one may be linking onto the record, so it cannot be freed: it stays
        // reachable, with any that follow it, until the process ends.
        late_.store(entry, std::memory_order_relaxed);
    } else if (before != nullptr) {
        before->next.store(entry, std::memory_order_release);
    } else {
        head_.store(entry, std::memory_order_release);
    }
    return true;
}

void RecordQueue::countLinked() noexcept {
    QueueEntry* next = counted_ != nullptr ? counted_->next.load(std::memory_order_acquire)
                                           : head_.load(std::memory_order_acquire);
    while (next != nullptr) {
        ++records_;
        samples_ += next->sampleCount;
        lastNumbered_[kindOf(*next)] = ++numbered_;
        counted_ = next;
        next = next->next.load(std::memory_order_acquire);
    }
}

QueueEntry* RecordQueue::front() const noexcept {
    return closed() ? nullptr : head_.load(std::memory_order_acquire);
}

void RecordQueue::removeFront(QueueEntry* last, int count, std::uint64_t samples,
                              unsigned kinds) noexcept {
    const auto removed = static_cast<std::size_t>(count);
    if (removed <= records_) {
        records_ -= removed;
        samples_ -= samples;
        if (records_ == 0) counted_ = nullptr;
    } else {
        // The counted records are the oldest, so all of them go, and then
        // some that were read before anything counted them. Those are
        // numbered as a group: the idle rule needs no finer grain.
        numbered_ += removed - records_;
        for (int kind = 0; kind < kSpareKinds; ++kind) {
            if ((kinds & (1u << kind)) != 0) lastNumbered_[kind] = numbered_;
        }
        records_ = 0;
        samples_ = 0;
        counted_ = nullptr;
    }
    QueueEntry* next = last->next.load(std::memory_order_acquire);
    if (next == nullptr) {
        // `last` looks like the tail. Empty the queue unless an append has
        // already swapped itself in behind it; then wait the moment until it
        // writes its link. The head is cleared first: an append that finds
        // the queue empty sets it.
        head_.store(nullptr, std::memory_order_relaxed);
        QueueEntry* expected = last;
        if (!tail_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
            head_.store(awaitLink(last->next), std::memory_order_relaxed);
        }
    } else {
        head_.store(next, std::memory_order_relaxed);
    }
    last->next.store(nullptr, std::memory_order_relaxed);
}

int RecordQueue::count() noexcept {
    LockGuard reading(ReadLock);
    if (closed()) return 0;
    countLinked();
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
    const QueueEntry* first = front();
    return first != nullptr ? clampToInt(first->sampleCount) : 0;
}

std::uint64_t RecordQueue::SpareRing::bytes() const noexcept {
    const std::uint64_t oldest = taken.load(std::memory_order_acquire);
    if (oldest == kept.load(std::memory_order_relaxed)) return 0;
    return keptBytes - bytesBefore[oldest % kSpareCount];
}

QueueEntry* RecordQueue::takeSpare(SpareKind kind) noexcept {
    SpareRing& ring = spares_[kind];
    std::uint64_t oldest = ring.taken.load(std::memory_order_relaxed);
    for (;;) {
        if (oldest == ring.kept.load(std::memory_order_acquire)) return nullptr;
        QueueEntry* spare = ring.slots[oldest % kSpareCount].load(std::memory_order_relaxed);
        if (ring.taken.compare_exchange_weak(oldest, oldest + 1, std::memory_order_acq_rel,
                                             std::memory_order_relaxed)) {
            return spare;
        }
    }
}

QueueEntry* RecordQueue::keepSpares(SpareKind kind, QueueEntry* first, QueueEntry* last,
                                    std::size_t count, std::size_t bytes) noexcept {
    QueueEntry* idle = nullptr;
    bool keep = false;
    {
        LockGuard reading(ReadLock);
        auto isIdle = [this](int some) {
            return numbered_ - lastNumbered_[some] >= kSpareIdleCopies;
        };
        for (int some = 0; some < kSpareKinds; ++some) {
            // At most one kind is idle: each record numbered makes its kind busy.
            if (spares_[some].waiting() != 0 && isIdle(some)) {
                idle = detachSpares(static_cast<SpareKind>(some));
            }
        }
        // Data sources only take spares, so these are upper bounds.
        const std::uint64_t keptCount = spares_[kCompact].waiting() + spares_[kLarge].waiting();
        const std::uint64_t keptBytes = spares_[kCompact].bytes() + spares_[kLarge].bytes();
        keep = !closed() && !isIdle(kind) && count <= kSpareCount - keptCount &&
               bytes <= kSpareBudget - keptBytes;
        if (keep) {
            SpareRing& ring = spares_[kind];
            std::uint64_t newest = ring.kept.load(std::memory_order_relaxed);
            std::uint64_t total = ring.keptBytes;
            for (QueueEntry* entry = first;; entry = entry->next.load(std::memory_order_relaxed)) {
                const std::size_t slot = static_cast<std::size_t>(newest++ % kSpareCount);
                ring.bytesBefore[slot] = total;
                ring.slots[slot].store(entry, std::memory_order_relaxed);
                total += entry->capacity;
                if (entry == last) break;
            }
            ring.keptBytes = total;
            ring.kept.store(newest, std::memory_order_release);
        }
    }
    if (keep) return idle;
    last->next.store(idle, std::memory_order_relaxed);
    return first;
}

QueueEntry* RecordQueue::detachSpares(SpareKind kind) noexcept {
    SpareRing& ring = spares_[kind];
    const std::uint64_t newest = ring.kept.load(std::memory_order_relaxed);
    std::uint64_t oldest = ring.taken.load(std::memory_order_relaxed);
    // Claimed all at once, like a data source claims one.
    while (!ring.taken.compare_exchange_weak(oldest, newest, std::memory_order_acq_rel,
                                             std::memory_order_relaxed)) {
    }
    QueueEntry* chain = nullptr;
    for (std::uint64_t at = newest; at != oldest; --at) {
        QueueEntry* spare = ring.slots[(at - 1) % kSpareCount].load(std::memory_order_relaxed);
        spare->next.store(chain, std::memory_order_relaxed);
        chain = spare;
    }
    return chain;
}

void RecordQueue::dropSpares() noexcept {
    QueueEntry* spares[kSpareKinds] = {};
    {
        LockGuard reading(ReadLock);
        for (int kind = 0; kind < kSpareKinds; ++kind) {
            spares[kind] = detachSpares(static_cast<SpareKind>(kind));
        }
    }
    for (QueueEntry* chain : spares) releaseChain(chain);
}

void RecordQueue::close() noexcept {
    QueueEntry* held = nullptr;
    QueueEntry* spares[kSpareKinds] = {};
    {
        // A read in progress finishes first; none starts on a closed queue.
        LockGuard reading(ReadLock);
        if (closed()) return;
        closed_.store(true, std::memory_order_release);
        // From here appends are refused, or swap in behind the mark and stay
        // out of the queue. Those swapped in before it are in the queue, and
        // their links are written in a moment.
        QueueEntry* last = tail_.exchange(&closedMark, std::memory_order_acq_rel);
        if (last != nullptr) {
            held = awaitLink(head_);
            for (QueueEntry* entry = held; entry != last;) entry = awaitLink(entry->next);
        }
        head_.store(nullptr, std::memory_order_relaxed);
        counted_ = nullptr;
        records_ = 0;
        samples_ = 0;
        for (int kind = 0; kind < kSpareKinds; ++kind) {
            spares[kind] = detachSpares(static_cast<SpareKind>(kind));
        }
    }
    releaseChain(held);
    for (QueueEntry* chain : spares) releaseChain(chain);
}

RecordQueue& recordQueue() noexcept {
    return theQueue;
}

void releaseAtUnload() noexcept {
    theQueue.close();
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
