// The spares' plans follow the lateness the reader has shown: a reader that
// pauses in a rhythm finds a pause's worth of spares before each pause, and
// one that stalled once keeps no stall's worth of memory once it has caught
// up, since what a stall takes is read from the slabs and goes back to the
// system as it is read.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "probes.h"
#include "spares/heap.h"
#include "spares/spare_pool.h"

namespace qss {
namespace {

constexpr std::uint32_t kClass = 4;  // 256 bytes

// Hands `count` records of the class back to the pool, as a read does.
void recycleRead(SparePool& pool, std::uint64_t count) {
    auto retired = std::make_unique<Retired>();
    for (std::uint64_t i = 0; i < count; ++i) {
        void* memory = heap::allocate(sizeClassBytes(kClass));
        ASSERT_NE(memory, nullptr);
        auto* entry = new (memory) QueueEntry{};
        entry->sizeClass = kClass;
        retired->add(entry);
        if (retired->room() == 0) pool.recycle(*retired);
    }
    pool.recycle(*retired);
}

std::vector<std::uint64_t> repeat(std::vector<std::uint64_t> gaps, int times) {
    std::vector<std::uint64_t> all;
    for (int t = 0; t < times; ++t) all.insert(all.end(), gaps.begin(), gaps.end());
    return all;
}
std::vector<std::uint64_t> operator+(std::vector<std::uint64_t> a,
                                     const std::vector<std::uint64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Reads a millisecond apart, each after `gaps[i]` copies of the class that
// the heap served (the demand the plan sees), each handing its records back.
TEST(SparePlans, FollowTheGapsAReaderShowsAgainNotOneStall) {
    struct Case {
        std::string name;
        std::vector<std::uint64_t> gaps;
        std::uint64_t atLeast;  // spares waiting after the last read
        std::uint64_t atMost;
    };
    const std::vector<std::uint64_t> steady = repeat({10}, 20);
    const Case cases[] = {
        {"steady", steady, 10, 40},
        {"one stall, then steady", steady + std::vector<std::uint64_t>{20000} + repeat({10}, 5), 10,
         40},
        {"a stall at the very start", std::vector<std::uint64_t>{20000} + steady, 10, 40},
        {"a pause every tenth read",
         steady + repeat(repeat({10}, 9) + repeat({500}, 1), 3) + repeat({10}, 9), 500, 2000},
        {"pauses that grow a fifth each time",
         steady + repeat({10}, 9) + std::vector<std::uint64_t>{400} + repeat({10}, 9) +
             std::vector<std::uint64_t>{480} + repeat({10}, 9) + std::vector<std::uint64_t>{576} +
             repeat({10}, 9),
         576 * 6 / 5, 4 * 576},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = std::make_unique<SparePool>();
        std::int64_t now = 0;
        pool->plan(now);
        for (const std::uint64_t gap : c.gaps) {
            for (std::uint64_t i = 0; i < gap; ++i)
                test::SparePoolProbe::noteHeapServed(*pool, kClass);
            pool->plan(++now);
            recycleRead(*pool, gap);
        }
        const std::uint64_t waiting = test::SparePoolProbe::waiting(*pool, kClass);
        EXPECT_GE(waiting, c.atLeast);
        EXPECT_LE(waiting, c.atMost);
        pool->close();
    }
}

}  // namespace
}  // namespace qss
