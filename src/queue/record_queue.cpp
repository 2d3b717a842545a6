#include "queue/record_queue.h"

#include <quorlan/streaming_server.h>

#include <atomic>
#include <climits>

#include "intake/packet_copy.h"
#include "queue/process_lock.h"

namespace qss {
namespace {

std::uint64_t samplesIn(const StreamPacket* copy) noexcept {
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < copy->blockCount; ++i) {
        if (const StreamBlock* block = copy->blocks[i]) total += block->sampleCount;
    }
    return total;
}

int clampToInt(std::uint64_t value) noexcept {
    return value > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

// Destroyed at unload after the lock is gone, freeing what is still queued.
RecordQueue theQueue;

std::atomic<std::uint32_t> droppedPackets{0};

}  // namespace

RecordQueue::~RecordQueue() {
    for (const QueueEntry& entry : entries_) FreeStreamPacket(entry.packet);
}

bool RecordQueue::append(QueueEntry entry) noexcept {
    const std::uint64_t samples = samplesIn(entry.packet);
    LockGuard guard(QueueLock);
    try {
        entries_.push_back(entry);
    } catch (const std::bad_alloc&) {
        return false;
    }
    samples_ += samples;
    return true;
}

bool RecordQueue::front(QueueEntry& entry) const noexcept {
    LockGuard guard(QueueLock);
    if (entries_.empty()) return false;
    entry = entries_.front();
    return true;
}

void RecordQueue::removeFront(const QueueEntry& front) noexcept {
    const std::uint64_t samples = samplesIn(front.packet);
    LockGuard guard(QueueLock);
    if (entries_.empty()) return;
    entries_.pop_front();
    samples_ -= samples;
}

int RecordQueue::count() const noexcept {
    LockGuard guard(QueueLock);
    return clampToInt(entries_.size());
}

int RecordQueue::sampleCount() const noexcept {
    LockGuard guard(QueueLock);
    return clampToInt(samples_);
}

RecordQueue& recordQueue() noexcept {
    return theQueue;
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

int GetBufferCount() {
    return qss::recordQueue().count();
}

int GetBufferSampleCount() {
    return qss::recordQueue().sampleCount();
}

int GetDroppedCount() {
    return qss::droppedPacketCount();
}
