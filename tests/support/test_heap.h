// The library's heap, replaced for the life of the object by one that counts
// what is live and what was allocated or freed under one of the library's
// locks, fails the allocations a test schedules, and on request knows every
// block's size or poisons what goes back. One at a time: its state is the
// process's, as the heap's hooks are.
#pragma once

#include <cstddef>
#include <cstdint>

#include "spares/heap.h"

namespace qss::test {

class TestHeap {
public:
    static constexpr std::int64_t kNever = -1;

    enum Watch {
        kCount,
        // Knows the size and serial of every block it handed out, and counts
        // a block freed twice.
        kSizes,
        // kSizes, and fills every block it takes back with kPoisonByte and
        // keeps it a while before it really frees it: a record read after
        // its memory went back reads as the pattern, with or without a
        // sanitizer.
        kPoison,
    };
    static constexpr unsigned char kPoisonByte = 0xDB;

    // Allocations to fail, counted from 1 when the schedule is set: `first`,
    // then every `every`-th after it (0: none after it), `times` in all.
    struct Failures {
        std::int64_t first = kNever;
        std::int64_t every = 0;
        std::int64_t times = 1;
    };

    // Spares kept by the pool are dropped on the way in and out, so that
    // every allocation the heap sees is one it counted.
    explicit TestHeap(Watch watch = kCount);
    // Fails the test if a block was freed twice.
    ~TestHeap();
    TestHeap(const TestHeap&) = delete;
    TestHeap& operator=(const TestHeap&) = delete;

    // Allocations made through this heap and not yet freed.
    std::int64_t liveBlocks() const noexcept;
    // Allocations asked for since the heap or the last schedule was set,
    // failed ones included.
    std::int64_t allocations() const noexcept;
    // Allocations and frees made by a thread holding one of the library's locks.
    std::int64_t callsUnderLock() const noexcept;

    // Sets the schedule of failures, which restarts the count of allocations.
    void failAllocations(Failures failures) noexcept;
    // Makes the k-th allocation from now (1-based) fail; kNever for none.
    void failAllocation(std::int64_t k) noexcept { failAllocations({k, 0, 1}); }
    // Allocations failed on schedule since it was set.
    std::int64_t failed() const noexcept;

    // With kSizes: the size of the block that starts at `block`, 0 if none
    // does; which allocation it was, counted from 1, 0 if none; blocks
    // freed again after they went back.
    std::size_t sizeOf(const void* block) const;
    std::size_t serialOf(const void* block) const;
    std::int64_t freedTwice() const noexcept;

    // With kPoison: whether `block` went back and has not been handed out again.
    bool freed(const void* block) const;

private:
    heap::Hooks previous_{};
};

}  // namespace qss::test
