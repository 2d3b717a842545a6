// Replaces the library heap for the life of the probe: counts what is live,
// counts allocations and frees made while a library lock is held, and can
// fail the k-th allocation from now on.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "checked_lock.h"
#include "probes.h"
#include "queue/heap.h"
#include "queue/record_queue.h"
#include "queue/spare_pool.h"

namespace qss::test {

class HeapProbe {
public:
    static constexpr std::int64_t kNever = -1;

    // Spares kept by the pool are dropped on the way in and out, so that
    // every allocation the probe sees is one it counted.
    HeapProbe() {
        test::dropSpares();
        live() = 0;
        calls() = 0;
        underLock() = 0;
        failAt() = kNever;
        previous_ = heap::install({&allocate, &release});
    }
    ~HeapProbe() {
        test::dropSpares();
        heap::install(previous_);
    }
    HeapProbe(const HeapProbe&) = delete;
    HeapProbe& operator=(const HeapProbe&) = delete;

    // Allocations made through the probe and not yet freed.
    std::int64_t liveBlocks() const { return live(); }
    std::int64_t allocations() const { return calls(); }
    // Allocations and frees made by a thread holding one of the library's locks.
    std::int64_t callsUnderLock() const { return underLock(); }
    // Makes the k-th allocation from now (1-based) fail; kNever for none.
    void failAllocation(std::int64_t k) {
        calls() = 0;
        failAt() = k;
    }

private:
    static std::atomic<std::int64_t>& live() {
        static std::atomic<std::int64_t> value{0};
        return value;
    }
    static std::atomic<std::int64_t>& calls() {
        static std::atomic<std::int64_t> value{0};
        return value;
    }
    static std::atomic<std::int64_t>& underLock() {
        static std::atomic<std::int64_t> value{0};
        return value;
    }
    static std::atomic<std::int64_t>& failAt() {
        static std::atomic<std::int64_t> value{kNever};
        return value;
    }
    static void* allocate(std::size_t bytes) noexcept {
        if (locksHeldByThisThread() != 0) ++underLock();
        if (++calls() == failAt()) return nullptr;
        void* block = std::malloc(bytes);
        if (block != nullptr) ++live();
        return block;
    }
    static void release(void* block) noexcept {
        if (locksHeldByThisThread() != 0) ++underLock();
        if (block != nullptr) --live();
        std::free(block);
    }

    heap::Hooks previous_{};
};

}  // namespace qss::test
