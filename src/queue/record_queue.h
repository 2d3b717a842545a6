// The process-wide first-in, first-out queue of records between the data
// callback and the reader.
#pragma once

#include <quorlan/stream_packet.h>

#include <cstdint>
#include <deque>
#include <new>

#include "intake/heap.h"

namespace qss {

// One queued record: a packet copy, owned by the entry from the append until
// the reader frees it after removing the entry, and the callback's tag.
struct QueueEntry {
    StreamPacket* packet;
    std::int32_t tag;
};

// The queue's storage comes from the library heap too, so that a test can
// fail the allocation of a new deque chunk like any other.
template <typename T>
struct HeapAllocator {
    using value_type = T;
    HeapAllocator() noexcept = default;
    template <typename U>
    HeapAllocator(const HeapAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        std::size_t bytes = 0;
        void* block = heap::byteCount(n, sizeof(T), bytes) ? heap::allocate(bytes) : nullptr;
        if (block == nullptr) throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void deallocate(T* block, std::size_t) noexcept { heap::release(block); }
    template <typename U>
    bool operator==(const HeapAllocator<U>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const HeapAllocator<U>&) const noexcept {
        return false;
    }
};

// Every operation takes QueueLock for itself and holds it for that one
// operation only. Entries are copied in and out by value.
class RecordQueue {
public:
    RecordQueue() = default;
    // Frees the copies still queued. Runs at unload, when no caller is left,
    // so it takes no lock.
    ~RecordQueue();
    RecordQueue(const RecordQueue&) = delete;
    RecordQueue& operator=(const RecordQueue&) = delete;

    // Adds the entry at the back. False when memory for the queue ran out;
    // the entry is then not queued and still belongs to the caller.
    bool append(QueueEntry entry) noexcept;

    // Copies the oldest entry out. False when the queue is empty.
    bool front(QueueEntry& entry) const noexcept;

    // Drops the oldest entry, which must be `front` as read by the one reader
    // (the caller holds ReadLock). Does nothing on an empty queue.
    void removeFront(const QueueEntry& front) noexcept;

    int count() const noexcept;

    // Samples in all queued records, capped at INT_MAX.
    int sampleCount() const noexcept;

private:
    std::deque<QueueEntry, HeapAllocator<QueueEntry>> entries_;
    std::uint64_t samples_ = 0;
};

// The one queue of the process.
RecordQueue& recordQueue() noexcept;

// Packets the data callback could not queue since load.
void countDroppedPacket() noexcept;
int droppedPacketCount() noexcept;

}  // namespace qss
