// The data sources' caches of spares: a run claimed from a ring with one
// claim, half of what waits at most; every spare handed out once, however
// the data sources, the reader's take-back and the close meet; the spares
// of a cache no data source uses any more back in the rings; none left
// behind at the close, also when a data source is in its cache then.
#include <gtest/gtest.h>

#include <algorithm>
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

// Runs `job` on a thread whose cache is not this thread's, which has ended
// when this returns. Threads whose ids pick this thread's cache wait until it has
// run, so that a thread started after them gets a new id rather than theirs.
template <class Job>
void onAnotherCache(SparePool& pool, Job job) {
    const SpareCache* mine = &SparePoolProbe::cacheOf(pool, currentThreadId());
    std::atomic<bool> done{false};
    std::atomic<int> waiting{0};
    std::vector<std::thread> threads;
    while (!done.load()) {
        const int waitingBefore = waiting.load();
        threads.emplace_back([&] {
            if (&SparePoolProbe::cacheOf(pool, currentThreadId()) == mine) {
                waiting.fetch_add(1);
                while (!done.load()) std::this_thread::yield();
                return;
            }
            job();
            done.store(true);
        });
        while (!done.load() && waiting.load() == waitingBefore) std::this_thread::yield();
    }
    for (auto& thread : threads) thread.join();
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
            onAnotherCache(*pool, start);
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
        onAnotherCache(*pool, [&] {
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

// A stream of records of class 0 between reads of 10 ms, one data source
// copying as the callback does (obtain, then prepareNext), every read
// handing its records back and planning: the plan keeps three times what
// a gap takes, at least kFewestSpares, as it would with no caches. Counting
// a run the cache claims as the gap's demand, the slow stream's target
// rose to 51 and eight records a read's to 42.
TEST(SpareCache, ThePlanFollowsWhatTheCopiesUseNotTheRunsClaimed) {
    struct Case {
        std::uint64_t perRead;
        int everyReads;
    };
    for (const Case k : {Case{1, 1}, Case{2, 1}, Case{4, 1}, Case{8, 1}, Case{16, 1}, Case{40, 1},
                         Case{1, 30}, Case{1, 60}, Case{3, 30}}) {
        SCOPED_TRACE(k.perRead);
        SCOPED_TRACE(k.everyReads);
        TestHeap heap;
        auto pool = std::make_unique<SparePool>();
        std::int64_t now = 0;
        std::uint64_t most = 0;
        for (int read = 0; read < 3000; ++read) {
            auto retired = std::make_unique<Retired>();
            for (std::uint64_t i = 0; read % k.everyReads == 0 && i < k.perRead; ++i) {
                NextSpare next;
                void* memory = pool->obtain(0, sizeClassBytes(0), next);
                if (memory == nullptr) memory = heap::allocate(sizeClassBytes(0));
                auto* entry = new (memory) QueueEntry{};
                entry->sizeClass = 0;
                retired->add(entry);
                pool->prepareNext(next);
            }
            pool->recycle(*retired);
            pool->plan(now += 10);
            pool->topUp();
            if (read > 100 && SparePoolProbe::target(*pool, 0) > most) {
                most = SparePoolProbe::target(*pool, 0);
            }
        }
        const std::uint64_t planned = std::max(3 * k.perRead, SparePool::kFewestSpares);
        EXPECT_GE(most, planned);
        EXPECT_LE(most, planned + 3) << "the plan counts the runs the cache claims";
        SparePoolProbe::takeEach(*pool, [](std::uint32_t, void* spare) { heap::release(spare); });
    }
}

// A data source whose records come in every cached size: its cache keeps
// runs of some, never more than kMostHeldBytes in all, and copies of the
// others are served from the rings. With a run of each it held 1.09 MiB.
TEST(SpareCache, ACacheHoldsAtMostItsBytesOverAllClasses) {
    TestHeap heap;
    auto pool = std::make_unique<SparePool>();
    pool->plan(0);
    constexpr std::uint64_t kEach = 40;
    for (std::int64_t now = 1; now <= 2; ++now) {
        for (std::uint32_t c = 0; c < kCachedClasses; ++c) {
            for (std::uint64_t i = 0; i < kEach; ++i) SparePoolProbe::noteHeapServed(*pool, c);
        }
        pool->plan(now);
    }
    for (std::uint32_t c = 0; c < kCachedClasses; ++c) recycleRead(*pool, c, kEach);
    const SpareCache& mine = SparePoolProbe::cacheOf(*pool, currentThreadId());
    std::vector<void*> out;
    std::size_t most = 0;
    for (int round = 0; round < 4; ++round) {
        for (std::uint32_t c = 0; c < kCachedClasses; ++c) {
            NextSpare next;
            out.push_back(pool->obtain(c, sizeClassBytes(c), next));
            ASSERT_NE(out.back(), nullptr) << "class " << c << " served by the heap";
            pool->prepareNext(next);
            std::size_t held = 0;
            for (std::uint32_t k = 0; k < kCachedClasses; ++k) held += mine.held(k) * sizeClassBytes(k);
            most = std::max(most, held);
        }
    }
    EXPECT_LE(most, SpareCache::kMostHeldBytes);
    EXPECT_GE(most, SpareCache::kMostHeldBytes / 2) << "the cache keeps runs no more";
    SparePoolProbe::takeEach(*pool, [](std::uint32_t, void* spare) { heap::release(spare); });
    for (void* spare : out) heap::release(spare);
    EXPECT_EQ(heap.liveBlocks(), 0);
}

// Thread ids a fixed stride apart, as a system hands them out (glibc's
// descriptors at the top of stacks of one size, Windows' small multiples of
// 4), from bases spread over the address space: a few dozen data source
// threads each find a cache of their own, or nearly.
TEST(SpareCache, ThreadIdsAStrideApartSpreadOverTheCaches) {
    const std::uint64_t strides[] = {4, 8, 0x41000, 0x101000, 0x201000, 0x801000};
    for (const std::uint64_t stride : strides) {
        SCOPED_TRACE(stride);
        std::uint64_t seed = 0x2545F4914F6CDD1Du;
        for (int base = 0; base < 24; ++base) {
            seed = seed * 6364136223846793005u + 1442695040888963407u;
            // Page-aligned bases below 2^47 (2^32 for a 32-bit process),
            // or a Windows id under 2^18.
            const std::uint64_t most = stride < 64 ? std::uint64_t{1} << 18
                                       : sizeof(std::uintptr_t) == 8 ? std::uint64_t{1} << 47
                                                                     : std::uint64_t{1} << 31;
            const std::uint64_t first = (seed >> 17) % (most / 4096) * (stride < 64 ? 4 : 4096);
            std::unordered_set<std::uint32_t> caches;
            for (std::uint64_t k = 0; k < 64; ++k) {
                caches.insert(spareCacheOf(static_cast<std::uintptr_t>(first + k * stride)));
                if (k == 31) {
                    EXPECT_EQ(caches.size(), 32u) << "32 threads from " << first;
                }
            }
            EXPECT_GE(caches.size(), 47u) << "64 threads from " << first;
        }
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
