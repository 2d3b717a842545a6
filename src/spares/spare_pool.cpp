#include "spares/spare_pool.h"

#include <new>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

#include "platform/platform.h"
#include "spares/heap.h"
#include "spares/slabs.h"

namespace qss {
namespace {

// Writes to every page, so that the data source that copies into the memory
// later never waits for the system to fault it in.
void touch(void* memory, std::size_t bytes) noexcept {
    constexpr std::size_t kPage = 4096;
    auto* at = static_cast<volatile unsigned char*>(memory);
    for (std::size_t offset = 0; offset < bytes; offset += kPage) at[offset] = 0;
    at[bytes - 1] = 0;
}

// A write hint for one line. PREFETCHW decodes as a no-op on the x86
// processors that predate it.
inline void prefetchForWrite(const char* line) noexcept {
#if defined(_MSC_VER) && !defined(__clang__)
    _m_prefetchw(line);
#elif defined(__x86_64__) || defined(__i386__)
    __asm__ __volatile__("prefetchw %0" : : "m"(*line));
#else
    __builtin_prefetch(line, 1, 3);
#endif
}

// The most of a spare warmed ahead. Warming only the first part of a
// record gains nothing: the copy's stores into the rest fill the store
// buffer and wait as before (4 x 256 records: no change with 1 or 2 KiB
// warmed, half the time with all of their 5 KiB).
constexpr std::size_t kWarmBytes = std::size_t{8} << 10;

void warm(const void* spare, std::size_t bytes) noexcept {
    const auto* at = static_cast<const char*>(spare);
    if (bytes > kWarmBytes) bytes = kWarmBytes;
    for (std::size_t offset = 0; offset < bytes; offset += kCacheLine)
        prefetchForWrite(at + offset);
}

}  // namespace

static_assert(kSizeClasses <= 64, "a bit of active_ for each class");
static_assert(sizeClassOf(kLargestSpareBytes) == kSizeClasses - 1, "the largest class is the last");
static_assert(sizeClassBytes(sizeClassOf(129)) == 160 && sizeClassOf(256) == 4, "quarter steps");
static_assert(sizeClassBytes(kCachedClasses - 1) == std::size_t{32} << 10 &&
                  SpareCache::depthOf(sizeClassBytes(kCachedClasses - 1)) >= 2,
              "a cached class fits two spares in a cache");
static_assert(SparePool::ordered(INT64_MIN) == SparePool::kPlanNow &&
                  SparePool::ordered(-1) < SparePool::ordered(0) &&
                  SparePool::ordered(0) < SparePool::ordered(INT64_MAX),
              "times keep their order, and a pool of zeros plans at once");

// --- SpareRing ------------------------------------------------------------

bool SpareRing::keep(void* spare) noexcept {
    const std::uint64_t newest = kept_.load(std::memory_order_relaxed);
    if (newest - taken_.load(std::memory_order_acquire) >= kSlots) return false;
    slots_[newest % kSlots].store(spare, std::memory_order_relaxed);
    kept_.store(newest + 1, std::memory_order_release);
    return true;
}

std::uint64_t SpareRing::keepRun(QueueEntry* const* records, std::uint64_t count) noexcept {
    const std::uint64_t newest = kept_.load(std::memory_order_relaxed);
    const std::uint64_t free = kSlots - (newest - taken_.load(std::memory_order_acquire));
    if (count > free) count = free;
    for (std::uint64_t i = 0; i < count; ++i) {
        records[i]->~QueueEntry();
        slots_[(newest + i) % kSlots].store(records[i], std::memory_order_relaxed);
    }
    if (count != 0) kept_.store(newest + count, std::memory_order_release);
    return count;
}

std::uint64_t SpareRing::waiting() const noexcept {
    const std::uint64_t taken = taken_.load(std::memory_order_acquire);
    const std::uint64_t kept = kept_.load(std::memory_order_acquire);
    return kept > taken ? kept - taken : 0;
}

// --- SparePool ------------------------------------------------------------

void SparePool::push(Chunk*& list, void* memory) noexcept {
    list = new (memory) Chunk{list};
}

void SparePool::release(Chunk* list) noexcept {
    heap::releaseChain(list, nullptr, [](Chunk& chunk) { return chunk.next; });
}

void* SparePool::obtainFresh(std::uint32_t sizeClass, std::size_t capacity,
                             std::size_t bytes) noexcept {
    if (sizeClass == kNoSizeClass) return heap::allocate(capacity);
    noteHeapServed(sizeClass);
    // From a slab: a burst's records then go back to the system as they
    // are read, a slab at a time. Never kept as a spare, such a record
    // needs no page faulted in beyond what its copy writes.
    if (heap::hooks.slabs) {
        if (void* piece = slabArena().allocate(bytes != 0 ? bytes : capacity)) return piece;
    }
    void* memory = heap::allocate(capacity);
    // Once read, this is a spare for any record of its class, up to a fifth
    // larger than this one: its pages are faulted in now, on a path that
    // already waits for the heap, not during a later copy into it.
    if (memory != nullptr) touch(memory, capacity);
    return memory;
}

bool SparePool::refill(SpareCache& cache, std::uint32_t c) noexcept {
    // Other classes' spares leave this one less room: a stream of many sizes
    // must not keep a run of each.
    std::size_t held = 0;
    for (std::uint32_t other = 0; other < kCachedClasses; ++other) {
        held += cache.held(other) * sizeClassBytes(other);
    }
    const std::size_t bytes = sizeClassBytes(c);
    const std::size_t room =
        held < SpareCache::kMostHeldBytes ? SpareCache::kMostHeldBytes - held : 0;
    std::uint32_t most = SpareCache::depthOf(bytes);
    if (room / bytes < most) most = static_cast<std::uint32_t>(room / bytes);
    if (most == 0) return false;
    std::uint32_t count = hot_[c].takeRun(cache.runOf(c), most);
    if (count == 0) count = reserve_[c].takeRun(cache.runOf(c), most);
    cache.filled(c, count);
    return true;
}

void SparePool::prepareNext(NextSpare& next) noexcept {
    const std::uint32_t c = next.sizeClass;
    if (c == kNoSizeClass) return;
    if (next.at == nullptr) {
        SpareCache& cache = cacheOfThisThread();
        if (!cache.enter()) return;
        if (cache.peek(c) == nullptr) static_cast<void>(refill(cache, c));
        next.at = cache.peek(c);
        leave(cache);
    }
    if (next.at != nullptr) warm(next.at, sizeClassBytes(c));
}

void SparePool::emptyClosed(SpareCache& cache) noexcept {
    // The close found this data source in the cache and left the spares to
    // it: heap calls on its thread, once, as the module goes.
    cache.empty([](std::uint32_t, void* spare) { heap::release(spare); });
}

void SparePool::reclaimIdleCaches(Chunk*& excess) noexcept {
    // Spares of a class a cache held unused from one look to the next belong
    // to a thread that has ended, or to a stream that has gone quiet or moved
    // to other sizes: they go back where any data source finds them, and
    // where the plan can give their memory back. Each look takes a line its
    // data source writes, so it is made every kCacheLookMs, not every read;
    // a cache in use is looked at the next time.
    for (std::uint32_t s = 0; s < kSpareCaches; ++s) {
        SpareCache& cache = caches_[s];
        if (!cache.hold()) continue;
        cache.takeBackUnused(cacheLooks_[s], [&](std::uint32_t c, void* spare) {
            ++demand_[c].takenBack;
            // In the set, so that the plan sees the spares and trims them.
            active_.fetch_or(std::uint64_t{1} << c, std::memory_order_relaxed);
            if (!reserve_[c].keep(spare)) {
                push(excess, spare);
                noteFreed(sizeClassBytes(c));
            }
        });
        cache.letGo();
    }
}

void SparePool::closeCaches(Chunk*& all) noexcept {
    for (SpareCache& cache : caches_) {
        if (cache.close()) cache.empty([&](std::uint32_t, void* spare) { push(all, spare); });
    }
}

void SparePool::noteHeapServed(std::uint32_t sizeClass) noexcept {
    heapServed_[sizeClass].fetch_add(1, std::memory_order_seq_cst);
    // A class comes into use with a copy the heap serves: it has no spares
    // yet. Sequentially consistent, against the planner clearing the bit
    // and then reading the count (leaveActiveIfIdle).
    const std::uint64_t bit = std::uint64_t{1} << sizeClass;
    if ((active_.load(std::memory_order_seq_cst) & bit) == 0) {
        active_.fetch_or(bit, std::memory_order_release);
    }
}

void SparePool::plan(std::int64_t now) noexcept {
    // Reads within kPlanEveryMs of the last plan go by it: a host that reads
    // a record per call would otherwise plan for each, and read the lines
    // the data sources write, for nothing the next plan misses.
    if (ordered(now) < nextPlan_.load(std::memory_order_relaxed)) return;
    Chunk* excess = nullptr;
    Chunk* trimmed = nullptr;
    {
        LockGuard pooling(PoolLock);
        nextPlan_.store(ordered(now + kPlanEveryMs), std::memory_order_relaxed);
        if (now - cachesLookedAt_ >= kCacheLookMs) {
            cachesLookedAt_ = now;
            reclaimIdleCaches(excess);
        }
        // Only the classes in use: a read must not pay for all of them.
        const std::uint64_t active = active_.load(std::memory_order_acquire);
        std::uint64_t wanted = 0;
        std::uint64_t cached = 0;
        for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
            if ((active >> c & 1) == 0) continue;
            wanted += measureDemand(c, now);
            if (c < kCachedClasses) cached += heldInCaches(c) * sizeClassBytes(c);
        }
        if (wanted + cached > kSpareBudget) fitBudget(cached);
        trimmed = takeExcess(active);
    }
    release(excess);
    release(trimmed);
}

// Holds the largest demand between two plans for kPeakHoldMs, then halves
// it each hold while the stream asks for less, so that a class the stream
// has left gives its memory back.
void SparePool::holdPeak(Peak& peak, std::uint64_t demand, std::int64_t now) noexcept {
    if (demand >= peak.value) {
        peak = {demand, now};
    } else if (now - peak.at >= kPeakHoldMs) {
        peak = {peak.value / 2 > demand ? peak.value / 2 : demand, now};
    }
}

std::uint64_t SparePool::measureDemand(std::uint32_t c, std::int64_t now) noexcept {
    Demand& d = demand_[c];
    const std::uint64_t heapServed = heapServed_[c].load(std::memory_order_relaxed);
    std::int64_t since =
        takenSince(d, c) + static_cast<std::int64_t>(heapServed - d.heapServedMark);
    d.heapServedMark = heapServed;
    since += d.ahead;
    d.ahead = since < 0 ? since : 0;
    const std::uint64_t demand = since < 0 ? 0 : static_cast<std::uint64_t>(since);
    // The largest gap seen and the largest before it: a reader that stalled
    // once shows one gap, which its spares need not cover again, and a
    // reader that pauses in a rhythm shows the same gap again and again.
    if (demand >= d.peak.value) {
        d.second = d.peak;
    } else {
        holdPeak(d.second, demand, now);
    }
    holdPeak(d.peak, demand, now);
    // Three times the largest gap, for a stream that speeds up and pauses
    // that grow (twice missed copies at stream-demo's shape, rising a fifth
    // every 200 ms), once a gap of at least a quarter of it came before;
    // else four times that one: what one stall took is left to the slabs,
    // and goes back to the system as it is read.
    const std::uint64_t fromSecond = d.second.value * 4;
    std::uint64_t target = fromSecond >= d.peak.value ? d.peak.value * 3 : fromSecond;
    // A few for any class the stream still uses, however rarely: sizes at
    // the edges of a varying stream come one at a time.
    if (d.peak.value != 0 && target < kFewestSpares) target = kFewestSpares;
    if (target > SpareRing::kSlots) target = SpareRing::kSlots;
    d.target = target;
    // The hot share: what one read's worth of copies cycles through.
    const std::uint64_t hot = d.peak.value != 0 ? target / 2 + kFewestSpares : 0;
    d.hot = hot < target ? hot : target;
    if (target == 0 && d.peak.value == 0 && waiting(c) == 0) leaveActiveIfIdle(c, heapServed);
    return target * sizeClassBytes(c);
}

std::int64_t SparePool::takenSince(Demand& d, std::uint32_t c) noexcept {
    // A cache's claim takes a run off a ring, and the copies use it over
    // the gaps that follow: the stream took what the rings handed out less
    // what the caches claimed, and what the caches handed out.
    std::uint32_t claimed = 0;
    std::uint32_t used = 0;
    if (c < kCachedClasses) {
        for (const SpareCache& cache : caches_) {
            claimed += cache.claimed(c);
            used += cache.used(c);
        }
    }
    const std::uint64_t taken = takenCount(c);
    const auto claims =
        static_cast<std::int64_t>(static_cast<std::uint32_t>(claimed - d.claimedMark));
    const auto uses = static_cast<std::int64_t>(static_cast<std::uint32_t>(used - d.usedMark));
    const std::int64_t since = static_cast<std::int64_t>(taken - d.takenMark) - claims + uses;
    d.takenMark = taken;
    d.claimedMark = claimed;
    d.usedMark = used;
    return since;
}

std::uint64_t SparePool::heldInCaches(std::uint32_t c) const noexcept {
    // As the last plan read the caches: what they claimed, less what they
    // handed out and what the reader took back. A claim and its use between
    // the reads of one cache's two counts can show as less than none.
    const Demand& d = demand_[c];
    const auto held = static_cast<std::int32_t>(d.claimedMark - d.usedMark - d.takenBack);
    return held > 0 ? static_cast<std::uint64_t>(held) : 0;
}

void SparePool::leaveActiveIfIdle(std::uint32_t c, std::uint64_t heapServed) noexcept {
    // With nothing planned and nothing kept, the class leaves the set until
    // the heap next serves a copy of it.
    const std::uint64_t bit = std::uint64_t{1} << c;
    active_.fetch_and(~bit, std::memory_order_seq_cst);
    // A copy the heap served since the measure may have seen the bit still
    // set, and left it: then it stays, and that copy counts at the next plan.
    if (heapServed_[c].load(std::memory_order_seq_cst) != heapServed) {
        active_.fetch_or(bit, std::memory_order_seq_cst);
    }
}

void SparePool::fitBudget(std::uint64_t cachedBytes) noexcept {
    // Each class first keeps what the stream takes of it between two reads,
    // the smallest classes first, and the rest of the budget is shared in
    // proportion to what the plans ask beyond that: otherwise a few spares
    // of each megabyte class the stream touches now and then would take the
    // share of the small classes it uses all the time.
    std::uint64_t need[kSizeClasses] = {};
    // What the caches hold is out of the rings' reach, and of the budget.
    std::uint64_t left = cachedBytes < kSpareBudget ? kSpareBudget - cachedBytes : 0;
    std::uint64_t beyond = 0;
    for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
        const Demand& d = demand_[c];
        const std::uint64_t bytes = sizeClassBytes(c);
        std::uint64_t n = d.peak.value < d.target ? d.peak.value : d.target;
        if (n > left / bytes) n = left / bytes;
        need[c] = n;
        left -= n * bytes;
        beyond += (d.target - n) * bytes;
    }
    for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
        Demand& d = demand_[c];
        if (beyond != 0) d.target = need[c] + (d.target - need[c]) * left / beyond;
        if (d.hot > d.target) d.hot = d.target;
    }
}

SparePool::Chunk* SparePool::takeExcess(std::uint64_t active) noexcept {
    // The reserve's first: the hot spares are the warm ones. A plan that
    // falls by a lot frees it over several reads, so that no read pays for
    // freeing it all, nor for the heap giving it all back to the system.
    Chunk* excess = nullptr;
    std::size_t freed = 0;
    for (std::uint32_t c = 0; c < kSizeClasses && freed < kExcessBytes; ++c) {
        if ((active >> c & 1) == 0) continue;
        for (std::uint64_t over = waiting(c); over > demand_[c].target && freed < kExcessBytes;
             --over) {
            void* spare = reserve_[c].take();
            if (spare == nullptr) spare = hot_[c].take();
            if (spare == nullptr) break;
            // The pool's own take is no demand of the stream's.
            ++demand_[c].takenMark;
            push(excess, spare);
            noteFreed(sizeClassBytes(c));
            freed += sizeClassBytes(c);
        }
    }
    return excess;
}

void SparePool::recycle(Retired& retired, bool behind) noexcept {
    if (retired.count == 0) return;
    Chunk* excess = nullptr;
    SlabPieces pieces;
    {
        LockGuard pooling(PoolLock);
        const auto count = static_cast<std::size_t>(retired.count);
        const auto runCount = static_cast<std::size_t>(retired.runCount);
        for (std::size_t r = 0; r < runCount; ++r) {
            const std::size_t at = retired.runs[r].start;
            const std::size_t end = r + 1 < runCount ? retired.runs[r + 1].start : count;
            recycleRun(retired.records + at, end - at, retired.runs[r].sizeClass, excess, pieces);
        }
    }
    retired.count = 0;
    retired.runCount = 0;
    release(excess);
    SlabArena& slabs = slabArena();
    if (pieces.count != 0) slabs.release(pieces.at, pieces.count);
    slabs.reclaim(behind);
}

void SparePool::trimSlabs() noexcept {
    slabArena().trim();
}

std::size_t SparePool::takeSlabPieces(QueueEntry** records, std::size_t count,
                                      SlabPieces& pieces) noexcept {
    const SlabArena& slabs = slabArena();
    std::size_t left = 0;
    for (std::size_t i = 0; i < count; ++i) {
        QueueEntry* record = records[i];
        if (slabs.owns(record)) {
            record->~QueueEntry();
            pieces.at[pieces.count++] = record;
        } else {
            records[left++] = record;
        }
    }
    return left;
}

void SparePool::recycleRun(QueueEntry** records, std::size_t count, std::uint32_t c, Chunk*& excess,
                           SlabPieces& pieces) noexcept {
    // Pieces of slabs go back to their slabs, never into the rings: so each
    // slab empties once its records are read.
    count = takeSlabPieces(records, count, pieces);
    // A run, the usual batch, is kept with one look at the ring and the plan
    // and one publication. No class holds more than its plan, and the plans
    // together fit the budget: so keeping up to the plan keeps within it.
    std::uint64_t kept = 0;
    if (c != kNoSizeClass && !closed_) {
        const Demand& d = demand_[c];
        const std::uint64_t hot = hot_[c].waiting();
        const std::uint64_t all = hot + reserve_[c].waiting();
        std::uint64_t room = d.target > all ? d.target - all : 0;
        if (room > count) room = count;
        // Warm from the read, they go where the next copies look first.
        const std::uint64_t hotRoom = d.hot > hot ? d.hot - hot : 0;
        kept = hot_[c].keepRun(records, hotRoom < room ? hotRoom : room);
        kept += reserve_[c].keepRun(records + kept, room - kept);
    }
    std::size_t freedBytes = 0;
    for (; kept < count; ++kept) {
        QueueEntry* entry = records[kept];
        // A record of no class is at least as large as its samples.
        freedBytes += c != kNoSizeClass
                          ? sizeClassBytes(c)
                          : static_cast<std::size_t>(entry->sampleCount) * sizeof(float);
        entry->~QueueEntry();
        push(excess, entry);
    }
    noteFreed(freedBytes);
}

void SparePool::topUp() noexcept {
    std::uint64_t missing[kSizeClasses] = {};
    {
        LockGuard pooling(PoolLock);
        if (closed_) return;
        countLacking(missing);
    }
    // Allocated and touched outside any lock, so that neither a data source
    // nor another reader waits for the heap or the page faults. Kept in the
    // order the heap gave them, usually rising addresses: the copies then
    // run through memory forwards, as prefetchers follow best.
    Chunk* fresh[kSizeClasses] = {};
    for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
        const std::size_t bytes = sizeClassBytes(c);
        Chunk** end = &fresh[c];
        for (std::uint64_t i = 0; i < missing[c]; ++i) {
            void* memory = heap::allocate(bytes);
            if (memory == nullptr) break;
            touch(memory, bytes);
            *end = new (memory) Chunk{nullptr};
            end = &(*end)->next;
        }
    }
    Chunk* excess = nullptr;
    {
        LockGuard pooling(PoolLock);
        keepFresh(fresh, excess);
    }
    release(excess);
}

void SparePool::countLacking(std::uint64_t (&missing)[kSizeClasses]) noexcept {
    // Filling each class up to its plan keeps them all within the budget, as
    // in recycle: only this top-up's allowance needs counting.
    const std::uint64_t active = active_.load(std::memory_order_acquire);
    std::size_t allowance = kTopUpBytes;
    for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
        if ((active >> c & 1) == 0) continue;
        const std::uint64_t have = waiting(c);
        const std::size_t bytes = sizeClassBytes(c);
        std::uint64_t lack = demand_[c].target > have ? demand_[c].target - have : 0;
        if (lack > allowance / bytes) lack = allowance / bytes;
        missing[c] = lack;
        allowance -= static_cast<std::size_t>(lack) * bytes;
    }
}

void SparePool::keepFresh(Chunk* (&fresh)[kSizeClasses], Chunk*& excess) noexcept {
    // Another reader may have filled the same room meanwhile, or a plan
    // lowered it: the plan is checked again for every spare kept.
    std::size_t kept = 0;
    for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
        while (Chunk* chunk = fresh[c]) {
            fresh[c] = chunk->next;
            chunk->~Chunk();
            const bool wanted = !closed_ && waiting(c) < demand_[c].target;
            if (!wanted || !reserve_[c].keep(chunk)) {
                push(excess, chunk);
            } else {
                kept += sizeClassBytes(c);
            }
        }
    }
    noteMadeAgain(kept);
}

void SparePool::noteMadeAgain(std::size_t bytes) noexcept {
    std::size_t freed = freedSinceGiveBack_.load(std::memory_order_relaxed);
    while (!freedSinceGiveBack_.compare_exchange_weak(freed, freed > bytes ? freed - bytes : 0,
                                                      std::memory_order_relaxed)) {
    }
}

bool SparePool::giveBackFreed() noexcept {
    if (freedSinceGiveBack_.load(std::memory_order_relaxed) < kGiveBackBytes) return false;
    freedSinceGiveBack_.store(0, std::memory_order_relaxed);
    heap::giveBackFreeMemory();
    return true;
}

SparePool::Chunk* SparePool::takeEverySpare() noexcept {
    Chunk* all = nullptr;
    for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
        while (void* spare = hot_[c].take()) push(all, spare);
        while (void* spare = reserve_[c].take()) push(all, spare);
    }
    return all;
}

void SparePool::close() noexcept {
    Chunk* all = nullptr;
    {
        LockGuard pooling(PoolLock);
        closed_ = true;
        all = takeEverySpare();
        closeCaches(all);
    }
    release(all);
    // The process's pool goes with the module, and the slabs with it; a pool
    // of a test's own shares the slabs with the process's.
    if (this == &theSparePool) slabArena().close();
}

SparePool theSparePool;

}  // namespace qss
