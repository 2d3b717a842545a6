// The spares' budget under a stream that asks for more than it: the classes
// the stream uses all the time keep what one read's worth of copies takes,
// however many megabyte spares a rare large class would plan for, and the
// spares together never exceed the budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "probes.h"
#include "spares/heap.h"
#include "spares/spare_pool.h"

namespace qss {
namespace {

// Hands `count` new records of one class to the pool, as a read hands back
// what it read.
void recycleRead(SparePool& pool, std::uint32_t sizeClass, std::uint64_t count) {
    std::vector<QueueEntry*> records;
    for (std::uint64_t i = 0; i < count; ++i) {
        void* memory = heap::allocate(sizeClassBytes(sizeClass));
        if (memory == nullptr) break;
        auto* entry = new (memory) QueueEntry{};
        entry->sizeClass = sizeClass;
        records.push_back(entry);
    }
    // A list of at most Retired::kCapacity at a time, as a reader hands back.
    auto retired = std::make_unique<Retired>();
    for (QueueEntry* entry : records) {
        retired->add(entry);
        if (retired->room() == 0) pool.recycle(*retired);
    }
    pool.recycle(*retired);
}

TEST(SpareBudget, BusySmallClassesKeepTheirReadsWorthBesideLargeOnes) {
    struct Case {
        std::uint32_t small;
        std::uint64_t smallPerRead;
        std::uint32_t large;
        std::uint64_t largePerRead;
    };
    const Case cases[] = {
        {0, 1000, kSizeClasses - 1, 40},
        {10, 3000, kSizeClasses - 1, 18},
        {20, 200, kSizeClasses - 5, 60},
        {4, 16000, kSizeClasses - 1, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.small);
        auto pool = std::make_unique<SparePool>();
        pool->plan(0);
        // Two reads' worth, as a stream the reader keeps up with shows it:
        // the plans keep what a gap took once it has come again.
        for (std::int64_t now = 1; now <= 2; ++now) {
            for (std::uint64_t i = 0; i < c.smallPerRead; ++i)
                test::SparePoolProbe::noteHeapServed(*pool, c.small);
            for (std::uint64_t i = 0; i < c.largePerRead; ++i)
                test::SparePoolProbe::noteHeapServed(*pool, c.large);
            pool->plan(now);
        }
        // The large class alone plans past the budget.
        ASSERT_GT(2 * c.largePerRead * sizeClassBytes(c.large), kSpareBudget);

        recycleRead(*pool, c.small, c.smallPerRead);
        recycleRead(*pool, c.large, c.largePerRead);
        EXPECT_EQ(test::SparePoolProbe::waiting(*pool, c.small), c.smallPerRead);
        EXPECT_GT(test::SparePoolProbe::waiting(*pool, c.large), 0u);
        EXPECT_LE(test::SparePoolProbe::idleBytes(*pool), kSpareBudget);

        // Every class goes on within the budget once the plan is made again.
        recycleRead(*pool, c.large, c.largePerRead);
        pool->plan(4);
        EXPECT_LE(test::SparePoolProbe::idleBytes(*pool), kSpareBudget);
        pool->close();
    }
}

}  // namespace
}  // namespace qss
