// What tests see of the queue and the spares beyond what the library uses:
// one probe per class, which the class befriends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "queue/record_queue.h"
#include "spares/spare_pool.h"

namespace qss::test {

struct RecordQueueProbe {
    // The two halves of an append, so that a test can hold one between
    // them: the claim of a position (null once the queue is closed), and
    // the store of the record into its slot.
    using Claim = std::atomic<QueueEntry*>*;
    static Claim claim(RecordQueue& queue) noexcept { return queue.claim(); }
    static bool publish(Claim slot, QueueEntry* entry) noexcept {
        return RecordQueue::publish(slot, entry);
    }
    // Segments linked after the appends' segment now. Needs ReadLock.
    static int segmentsAhead(RecordQueue& queue) noexcept { return queue.segmentsAhead(); }
    // Segments made by appends, which a reader that keeps up leaves none
    // to make; segments live; and heap calls for segments under a lock.
    static std::uint64_t segmentsMadeByAppends() noexcept {
        return RecordQueue::segmentsMadeByAppends_.load();
    }
    static std::int64_t segmentsLive() noexcept {
        return static_cast<std::int64_t>(RecordQueue::segmentsMade_.load() -
                                         RecordQueue::segmentsFreed_.load());
    }
    static std::uint64_t segmentCallsUnderLock() noexcept {
        return RecordQueue::segmentCallsUnderLock_.load();
    }
    // The heap block of the segment that holds `slot`, among those the
    // queue holds; the queue itself for its own first segment; null when
    // no segment of the queue's holds it. Needs ReadLock.
    static const void* blockHolding(RecordQueue& queue, Claim slot) noexcept {
        QSS_ASSERT_HELD(ReadLock);
        auto holds = [slot](const Segment* segment) {
            return slot >= &segment->slots[0] && slot < &segment->slots[0] + kSegmentSlots;
        };
        for (Segment* at = queue.headSegment(); at != nullptr; at = at->next.load()) {
            if (holds(at)) return at->block != nullptr ? at->block : &queue;
        }
        return nullptr;
    }
    // Frees the segments of a queue whose close gave up on a held append,
    // once that append has stored, or of a queue no append or read will
    // touch again. Tests only.
    static void releaseSegmentsLeft(RecordQueue& queue) noexcept {
        Segment* all = takeSegments(queue);
        while (all != nullptr) {
            Segment* const next = all->listNext;
            RecordQueue::freeSegment(all);
            all = next;
        }
    }
    // Makes an empty queue, with no append or read under way, start afresh
    // in its own first segment, and frees the rest: so that a test can
    // count every block on the heap as a record.
    static void startAfresh(RecordQueue& queue) noexcept {
        Position at = 0;
        {
            LockGuard reading(ReadLock);
            at = queue.head_;
            if (queue.closed() || queue.tail_.load() != at) return;
        }
        releaseSegmentsLeft(queue);
        Segment& first = queue.first_;
        for (auto& slot : first.slots) slot.store(nullptr);
        first.next.store(nullptr);
        first.prev = nullptr;
        first.base = at;
        queue.headSegment_ = queue.countedSegment_ = nullptr;
        queue.counted_ = at;
        queue.samples_ = 0;
        queue.plannedAt_ = at;
        queue.sparesAhead_ = 0;
        queue.tailSegment_.store(nullptr);
    }
    // Every segment the queue holds, in a list through listNext, and none
    // left in the queue's lists.
    static Segment* takeSegments(RecordQueue& queue) noexcept {
        Segment* all = nullptr;
        Segment* lists[] = {queue.retiringFirst_, queue.free_, queue.made_.exchange(nullptr),
                            queue.surplus_.exchange(nullptr)};
        queue.retiringFirst_ = queue.retiringLast_ = queue.free_ = nullptr;
        for (Segment* list : lists) {
            while (list != nullptr) {
                Segment* const next = list->listNext;
                list->listNext = all;
                all = list;
                list = next;
            }
        }
        for (Segment* at = queue.headSegment(); at != nullptr;) {
            Segment* const next = at->next.load();
            at->listNext = all;
            all = at;
            at = next;
        }
        return all;
    }
    // Starts a queue that nothing has used yet at position `at`, as one
    // that has queued that many records would be: just before the wrap of
    // the positions, say.
    static void startAt(RecordQueue& queue, Position at) noexcept {
        queue.tail_.store(at);
        queue.head_ = at;
        queue.counted_ = at;
        queue.plannedAt_ = at;
        queue.first_.base = at;
    }
};

struct SpareRingProbe {
    // Sets both positions, whatever the slots hold, for tests of the claim.
    static void resetPositions(SpareRing& ring, std::uint64_t taken, std::uint64_t kept) noexcept {
        ring.taken_.store(taken, std::memory_order_relaxed);
        ring.kept_.store(kept, std::memory_order_release);
    }
};

struct SparePoolProbe {
    // Frees every spare and forgets the plans, and what went to the heap.
    static void drop(SparePool& pool) noexcept {
        SparePool::Chunk* all = nullptr;
        {
            LockGuard pooling(PoolLock);
            all = pool.takeEverySpare();
            for (SpareCache& cache : pool.caches_) {
                if (!cache.hold()) continue;
                cache.empty([&](std::uint32_t, void* spare) { SparePool::push(all, spare); });
                cache.letGo();
            }
            for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
                SparePool::Demand& d = pool.demand_[c];
                d = SparePool::Demand{};
                d.takenMark = pool.takenCount(c);
                d.heapServedMark = pool.heapServed_[c].load(std::memory_order_relaxed);
            }
            pool.nextPlan_.store(SparePool::kPlanNow, std::memory_order_relaxed);
            pool.freedSinceGiveBack_.store(0, std::memory_order_relaxed);
        }
        SparePool::release(all);
    }
    // Takes every spare out of the rings and the data sources' caches, and
    // hands each to `each(sizeClass, spare)`, which owns it then.
    template <class Each>
    static void takeEach(SparePool& pool, Each each) noexcept {
        LockGuard pooling(PoolLock);
        for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
            while (void* spare = pool.hot_[c].take()) each(c, spare);
            while (void* spare = pool.reserve_[c].take()) each(c, spare);
        }
        for (SpareCache& cache : pool.caches_) {
            if (!cache.hold()) continue;
            cache.empty(each);
            cache.letGo();
        }
    }
    // The cache of the thread whose id is `threadId`, and a data source's
    // leaving it, as obtain leaves it.
    static SpareCache& cacheOf(SparePool& pool, std::uintptr_t threadId) noexcept {
        return pool.caches_[spareCacheOf(threadId)];
    }
    static void leave(SpareCache& cache) noexcept { SparePool::leave(cache); }
    // Spares of a class the rings ever handed out.
    static std::uint64_t takenCount(const SparePool& pool, std::uint32_t sizeClass) noexcept {
        return pool.takenCount(sizeClass);
    }
    // Counts a copy of the class that the heap served, as obtain does.
    static void noteHeapServed(SparePool& pool, std::uint32_t sizeClass) noexcept {
        pool.noteHeapServed(sizeClass);
    }
    // Spares of a class waiting, as far as the caller can tell.
    static std::uint64_t waiting(const SparePool& pool, std::uint32_t sizeClass) noexcept {
        return pool.waiting(sizeClass);
    }
    // Spares the last plan set for a class.
    static std::uint64_t target(const SparePool& pool, std::uint32_t sizeClass) noexcept {
        return pool.demand_[sizeClass].target;
    }
    // Bytes of spares waiting in all classes.
    static std::size_t idleBytes(const SparePool& pool) noexcept {
        std::size_t bytes = 0;
        for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
            bytes += static_cast<std::size_t>(pool.waiting(c)) * sizeClassBytes(c);
        }
        return bytes;
    }
};

inline void dropSpares() noexcept {
    SparePoolProbe::drop(sparePool());
}

// The class of the record at `index` of a retired list, from its runs.
inline std::uint32_t classOf(const Retired& list, int index) noexcept {
    int run = list.runCount - 1;
    while (run > 0 && list.runs[run].start > static_cast<std::uint32_t>(index)) --run;
    return run >= 0 ? list.runs[run].sizeClass : Retired::kNoRun;
}

}  // namespace qss::test
