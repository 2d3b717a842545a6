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

std::atomic<std::uint32_t> droppedPackets{0};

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
        QueueEntry* next = first->next;
        releaseEntry(first);
        first = next;
    }
}

bool RecordQueue::append(QueueEntry* entry) noexcept {
    entry->next = nullptr;
    LockGuard guard(QueueLock);
    if (closed_) return false;
    if (tail_ != nullptr) {
        tail_->next = entry;
    } else {
        head_ = entry;
    }
    tail_ = entry;
    ++count_;
    samples_ += entry->sampleCount;
    lastAppended_[entry->separateBlocks != 0 ? kLarge : kCompact] = ++appended_;
    return true;
}

RecordQueue::Front RecordQueue::peek(int limit) const noexcept {
    LockGuard guard(QueueLock);
    const std::uint64_t available =
        count_ < static_cast<std::uint64_t>(limit) ? count_ : static_cast<std::uint64_t>(limit);
    return {head_, static_cast<int>(available)};
}

void RecordQueue::removeFront(QueueEntry* last, int count, std::uint64_t samples) noexcept {
    {
        LockGuard guard(QueueLock);
        head_ = last->next;
        if (head_ == nullptr) tail_ = nullptr;
        count_ -= static_cast<std::uint64_t>(count);
        samples_ -= samples;
    }
    // No longer the tail: no append writes this link any more.
    last->next = nullptr;
}

int RecordQueue::count() const noexcept {
    LockGuard guard(QueueLock);
    return clampToInt(count_);
}

int RecordQueue::sampleCount() const noexcept {
    LockGuard guard(QueueLock);
    return clampToInt(samples_);
}

int RecordQueue::frontSampleCount() const noexcept {
    LockGuard guard(QueueLock);
    return head_ != nullptr ? clampToInt(head_->sampleCount) : 0;
}

QueueEntry* RecordQueue::takeSpare(SpareKind kind) noexcept {
    LockGuard guard(QueueLock);
    QueueEntry* spare = spares_[kind];
    if (spare != nullptr) {
        spares_[kind] = spare->next;
        --spareCount_[kind];
        spareBytes_[kind] -= spare->capacity;
        spareHint_[kind].store(spares_[kind] != nullptr, std::memory_order_relaxed);
    }
    return spare;
}

QueueEntry* RecordQueue::keepSpares(SpareKind kind, QueueEntry* first, QueueEntry* last,
                                    std::size_t count, std::size_t bytes) noexcept {
    QueueEntry* idle = nullptr;
    bool keep = false;
    {
        LockGuard guard(QueueLock);
        auto isIdle = [this](int some) {
            return appended_ - lastAppended_[some] >= kSpareIdleCopies;
        };
        for (int some = 0; some < kSpareKinds; ++some) {
            // At most one kind is idle: each append makes its own kind busy.
            if (spares_[some] != nullptr && isIdle(some)) {
                idle = detachSpares(static_cast<SpareKind>(some));
            }
        }
        const std::size_t keptCount = spareCount_[kCompact] + spareCount_[kLarge];
        const std::size_t keptBytes = spareBytes_[kCompact] + spareBytes_[kLarge];
        keep = !closed_ && !isIdle(kind) && count <= kSpareCount - keptCount &&
               bytes <= kSpareBudget - keptBytes;
        if (keep) {
            last->next = nullptr;
            if (spares_[kind] == nullptr) {
                spares_[kind] = first;
            } else {
                spareTails_[kind]->next = first;
            }
            spareTails_[kind] = last;
            spareCount_[kind] += count;
            spareBytes_[kind] += bytes;
            spareHint_[kind].store(true, std::memory_order_relaxed);
        }
    }
    if (keep) return idle;
    last->next = idle;
    return first;
}

QueueEntry* RecordQueue::detachSpares(SpareKind kind) noexcept {
    QueueEntry* spares = spares_[kind];
    spares_[kind] = nullptr;
    spareCount_[kind] = spareBytes_[kind] = 0;
    spareHint_[kind].store(false, std::memory_order_relaxed);
    return spares;
}

void RecordQueue::dropSpares() noexcept {
    QueueEntry* spares[kSpareKinds] = {};
    {
        LockGuard guard(QueueLock);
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
        LockGuard guard(QueueLock);
        held = head_;
        head_ = tail_ = nullptr;
        count_ = samples_ = 0;
        for (int kind = 0; kind < kSpareKinds; ++kind) {
            spares[kind] = detachSpares(static_cast<SpareKind>(kind));
        }
        closed_ = true;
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
