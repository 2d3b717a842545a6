// The data sources' caches of spares: a run claimed from a ring with one
// claim, half of what waits at most; every spare handed out once, however
// the data sources, the reader's take-back and the close meet; the spares
// of a cache no data source uses any more back in the rings; none left
// behind at the close, also when a data source is in its cache then.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"
#include "probes.h"
#include "spares/heap.h"
#include "spares/spare_pool.h"
#include "test_heap.h"

namespace qss {
namespace {

using test::SparePoolProbe;
using test::TestHeap;

// Hands `count` new records of one class to the pool, as a read hands back
// what it read; returns their memory.
std::vector<void*> recycleRead(SparePool& pool, std::uint32_t sizeClass, std::uint64_t count) {
    std::vector<void*> memory;
    auto retired = std::make_unique<Retired>();
    for (std::uint64_t i = 0; i < count; ++i) {
        void* block = heap::allocate(sizeClassBytes(sizeClass));
        if (block == nullptr) break;
        auto* entry = new (block) QueueEntry{};
        entry->sizeClass = sizeClass;
        memory.push_back(block);
        retired->add(entry);
        if (retired->room() == 0) pool.recycle(*retired);
    }
    pool.recycle(*retired);
    return memory;
}

// A pool planned for `count` spares of a class a read, holding them.
std::unique_ptr<SparePool> poolWith(std::uint32_t sizeClass, std::uint64_t count,
                                    std::vector<void*>* memory = nullptr) {
    auto pool = std::make_unique<SparePool>();
    pool->plan(0);
    // Two reads' worth: a plan keeps what a gap took once it came again.
    for (std::int64_t now = 1; now <= 2; ++now) {
        for (std::uint64_t i = 0; i < count; ++i) SparePoolProbe::noteHeapServed(*pool, sizeClass);
        pool->plan(now);
    }
    std::vector<void*> kept = recycleRead(*pool, sizeClass, count);
    if (memory != nullptr) *memory = kept;
    return pool;
}

void* obtain(SparePool& pool, std::uint32_t sizeClass) {
    return pool.obtain(sizeClass, sizeClassBytes(sizeClass));
}

// Runs `job` on a thread of its own, which has ended when this returns.
template <class Job>
void onAnotherThread(Job job) {
    std::thread(job).join();
}

TEST(SpareCache, TheHoldersTakeTurnsAndTheCloseLeavesNoneInside) {
    // Steps on one cache, each with the answer it must give: d a data
    // source's enter, l its leave, h the reader's hold, g its let-go, c the
    // close (true: the closer empties the cache).
    struct Case {
        const char* steps;
        const char* answers;
    };
    const Case cases[] = {
        {"dl", "11"},         // a data source in and out
        {"ddl", "101"},       // a second one finds it in use
        {"dhlh", "1011"},     // the reader waits its turn, never the data source
        {"hdgd", "1011"},     // and the other way round
        {"dlc", "111"},       // closed idle: the closer empties it
        {"dcl", "100"},       // closed in use: the data source empties it
        {"cdh", "100"},       // closed for good
        {"dcld", "1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        SpareCache cache;
        for (std::size_t i = 0; c.steps[i] != '\0'; ++i) {
            bool answer = true;
            switch (c.steps[i]) {
                case 'd': answer = cache.enter(); break;
                case 'l': answer = cache.leave(); break;
                case 'h': answer = cache.hold(); break;
                case 'g': cache.letGo(); break;
                case 'c': answer = cache.close(); break;
                default: FAIL();
            }
            EXPECT_EQ(answer, c.answers[i] == '1') << "step " << i;
        }
    }
}

TEST(SpareCache, OneClaimTakesARunOfHalfWhatWaitsAndServesIt) {
    const std::uint32_t largest = kCachedClasses - 1;
    struct Case {
        std::uint32_t sizeClass;
        std::uint64_t waiting;
        std::uint64_t run;  // what the first claim takes
    };
    const Case cases[] = {
        {0, 100, SpareCache::kDepth},
        {5, 100, SpareCache::kDepth},
        {0, 5, 3},
        {0, 1, 1},
        {largest, 100, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sizeClass);
        SCOPED_TRACE(c.waiting);
        TestHeap heap;
        std::vector<void*> kept;
        auto pool = poolWith(c.sizeClass, c.waiting, &kept);
        ASSERT_EQ(SparePoolProbe::waiting(*pool, c.sizeClass), c.waiting);
        const std::unordered_set<void*> spares(kept.begin(), kept.end());
        std::unordered_set<void*> served;
        for (std::uint64_t i = 0; i < c.run; ++i) {
            void* spare = obtain(*pool, c.sizeClass);
            EXPECT_EQ(spares.count(spare), 1u) << "not a spare, copy " << i;
            EXPECT_TRUE(served.insert(spare).second) << "a spare served twice, copy " << i;
            // One claim for the whole run.
            EXPECT_EQ(SparePoolProbe::takenCount(*pool, c.sizeClass), c.run) << "copy " << i;
        }
        EXPECT_EQ(SparePoolProbe::waiting(*pool, c.sizeClass), c.waiting - c.run);
        const std::int64_t calls = heap.allocations();
        void* next = obtain(*pool, c.sizeClass);
        if (c.run < c.waiting) {
            EXPECT_GT(SparePoolProbe::takenCount(*pool, c.sizeClass), c.run);
            EXPECT_EQ(spares.count(next), 1u);
            EXPECT_EQ(served.count(next), 0u);
            EXPECT_EQ(heap.allocations(), calls);
        }
        served.insert(next);
        SparePoolProbe::takeEach(*pool, [&](std::uint32_t, void* spare) { served.insert(spare); });
        EXPECT_EQ(served.size(), c.waiting + (c.run == c.waiting)) << "spares lost or doubled";
        for (void* spare : served) heap::release(spare);
        EXPECT_EQ(heap.liveBlocks(), 0);
    }
}

// The spare a copy's obtain names as next is the one the next copy takes,
// so that the one warmed is the one written; and a copy that took the last
// spare of the cache refills it once its record is appended, so that the
// next copy claims nothing.
TEST(SpareCache, TheNextSpareNamedIsTheOneTakenAndIsThereInTime) {
    TestHeap heap;
    auto pool = poolWith(0, 100);
    const std::int64_t calls = heap.allocations();
    const std::uint64_t run = SpareCache::kDepth;
    NextSpare next;
    std::vector<void*> out;
    for (std::uint64_t i = 0; i < 3 * run; ++i) {
        const NextSpare named = next;
        out.push_back(pool->obtain(0, sizeClassBytes(0), next));
        if (i != 0 && named.at != nullptr) {
            EXPECT_EQ(named.at, out.back()) << "copy " << i;
        }
        // Every run but the first was claimed after an append, not by a copy.
        EXPECT_EQ(SparePoolProbe::takenCount(*pool, 0), (i / run + 1) * run) << "copy " << i;
        EXPECT_EQ(next.sizeClass, 0u);
        EXPECT_EQ(next.at == nullptr, i % run == run - 1) << "copy " << i;
        pool->prepareNext(next);
        EXPECT_NE(next.at, nullptr) << "copy " << i;
        EXPECT_EQ(SparePoolProbe::takenCount(*pool, 0), (i + 1) / run * run + run) << "copy " << i;
    }
    EXPECT_EQ(heap.allocations(), calls);
    SparePoolProbe::takeEach(*pool, [&](std::uint32_t, void* spare) { out.push_back(spare); });
    for (void* spare : out) heap::release(spare);
}

TEST(SpareCache, SparesACacheLeavesUnusedGoBackToTheRings) {
    // A cache takes a run of class 0 from 100 spares, on a thread that ends
    // or on this one; then this thread copies a record of class `after`
    // between two plans, or none (-1). Every plan looks at the caches.
    struct Case {
        const char* name;
        bool threadEnds;
        int after;
        bool cacheKeepsItsRun;
    };
    const Case cases[] = {
        {"a thread that ended", true, -1, false},
        {"a thread that copies no more", false, -1, false},
        {"a thread that copies other sizes", false, 1, false},
        {"a thread that goes on copying", false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHeap heap;
        auto pool = poolWith(0, 100);
        std::vector<void*> out;
        std::uintptr_t first = currentThreadId();
        auto start = [&] {
            out.push_back(obtain(*pool, 0));
            first = currentThreadId();
        };
        if (c.threadEnds) {
            onAnotherThread(start);
            ASSERT_NE(&SparePoolProbe::cacheOf(*pool, currentThreadId()),
                      &SparePoolProbe::cacheOf(*pool, first))
                << "threads share a cache";
        } else {
            start();
        }
        std::int64_t now = 1;
        for (int look = 0; look < 4; ++look) {
            if (c.after >= 0) out.push_back(obtain(*pool, static_cast<std::uint32_t>(c.after)));
            pool->plan(now += SparePool::kCacheLookMs);
        }
        const std::uint64_t run = SpareCache::kDepth;
        const std::uint64_t cached = c.cacheKeepsItsRun ? run - out.size() : 0;
        // What the run left waiting, and the run back but the one served.
        EXPECT_EQ(SparePoolProbe::waiting(*pool, 0), c.cacheKeepsItsRun ? 100 - run : 99);
        // Nothing lost: every block is served, waiting or cached.
        EXPECT_EQ(SparePoolProbe::waiting(*pool, 0) + out.size() + cached,
                  static_cast<std::uint64_t>(heap.liveBlocks()));
        SparePoolProbe::takeEach(*pool, [&](std::uint32_t, void* spare) { heap::release(spare); });
        for (void* spare : out) heap::release(spare);
        EXPECT_EQ(heap.liveBlocks(), 0);
    }
}

TEST(SpareCache, TheCloseFreesEveryCacheAlsoOneADataSourceIsIn) {
    for (const bool inside : {false, true}) {
        SCOPED_TRACE(inside);
        TestHeap heap;
        auto pool = poolWith(0, 100);
        void* out = obtain(*pool, 0);  // this thread's cache holds the rest of a run
        std::uintptr_t ended = 0;
        onAnotherThread([&] {
            heap::release(obtain(*pool, 0));
            ended = currentThreadId();
        });
        SpareCache& mine = SparePoolProbe::cacheOf(*pool, currentThreadId());
        ASSERT_NE(&mine, &SparePoolProbe::cacheOf(*pool, ended)) << "threads share a cache";
        if (inside) {
            ASSERT_TRUE(mine.enter());
        }
        pool->close();
        EXPECT_EQ(heap.liveBlocks(), inside ? std::int64_t{SpareCache::kDepth} : 1);
        // The data source leaves the cache as obtain leaves it.
        if (inside) SparePoolProbe::leave(mine);
        EXPECT_EQ(heap.liveBlocks(), 1) << "spares left in a cache after the close";
        // Closed for good: no spare kept, none cached.
        void* after = obtain(*pool, 0);
        heap::release(after);
        heap::release(out);
        EXPECT_EQ(heap.liveBlocks(), 0);
    }
}

// Data sources take spares on threads of their own while the reader hands
// records back and takes unused caches back; a spare served twice would be
// held by two of them at once, at one address.
TEST(SpareCache, EverySpareGoesToOneDataSourceUnderContention) {
    TestHeap heap;
    constexpr std::uint32_t kClass = 3;
    constexpr int kSources = 6;
    constexpr int kEach = 20000;
    auto pool = poolWith(kClass, 64);
    std::vector<std::vector<void*>> out(kSources);
    std::atomic<int> running{kSources};
    std::vector<std::thread> sources;
    for (int s = 0; s < kSources; ++s) {
        sources.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) out[s].push_back(obtain(*pool, kClass));
            running.fetch_sub(1);
        });
    }
    std::int64_t now = 10;
    while (running.load() != 0) {
        recycleRead(*pool, kClass, 200);
        // Every other plan looks at the caches, and takes unused spares back.
        pool->plan(now += SparePool::kCacheLookMs / 2 + 1);
    }
    for (auto& source : sources) source.join();
    std::unordered_set<void*> held;
    std::size_t doubled = 0;
    for (const auto& list : out) {
        for (void* spare : list) {
            ASSERT_NE(spare, nullptr);
            doubled += !held.insert(spare).second;
        }
    }
    EXPECT_EQ(doubled, 0u) << "spares served to two data sources";
    SparePoolProbe::takeEach(*pool, [&](std::uint32_t, void* spare) {
        doubled += !held.insert(spare).second;
    });
    EXPECT_EQ(doubled, 0u) << "spares served and kept as well";
    EXPECT_EQ(static_cast<std::int64_t>(held.size()), heap.liveBlocks()) << "spares lost";
    for (void* spare : held) heap::release(spare);
}

}  // namespace
}  // namespace qss
