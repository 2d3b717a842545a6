// A data source's own spares of the small classes, claimed from the pool's
// rings many at a time.
//
// A claim from a ring reads lines the reader wrote as it recycled (the
// ring's newest position and its slots) and writes one the reader reads
// (the position taken): a few cross-core transfers per record, when the
// reader keeps up and recycles after every few records. A cache takes a run
// of spares with one claim instead, and hands them out from lines that only
// its data source writes: the transfers are paid once per run.
//
// Caches sit in a table and a thread takes the one its id picks, not one in
// thread-local storage: no heap call on a thread's first use (emulated TLS),
// nothing left behind when a thread ends or the module goes, and no
// ownership to hand over. Two threads that pick the same cache share it;
// one that finds it in use goes to the rings, as it would without caches.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "queue/queue_entry.h"

namespace qss {

// Classes 0 to kCachedClasses - 1, spares of up to 32 KiB, are cached: a
// larger record's copy costs far more than its claim.
inline constexpr std::uint32_t kCachedClasses = 33;

class SpareCache {
public:
    // Spares of one class a cache takes at most in one claim, and holds.
    static constexpr std::uint32_t kDepth = 16;
    // And the bytes of one class it holds at most, so that the spares out of
    // the rings' sight stay few.
    static constexpr std::size_t kMostBytes = std::size_t{64} << 10;
    // And the bytes of all classes: with 64 caches, 8 MiB out of the rings'
    // sight at most, which the plan counts against the spares' budget.
    static constexpr std::size_t kMostHeldBytes = std::size_t{128} << 10;
    static constexpr std::uint32_t depthOf(std::size_t classBytes) noexcept {
        return kMostBytes / classBytes < kDepth
                   ? static_cast<std::uint32_t>(kMostBytes / classBytes)
                   : kDepth;
    }

    // A data source. False when another thread has the cache, the reader is
    // taking it back, or the pool has closed: then it leaves it alone.
    bool enter() noexcept { return from(kIdle, kInUse); }
    // A data source that entered. False when the pool closed meanwhile: the
    // caller then frees what the cache holds, and it stays closed.
    bool leave() noexcept {
        std::uint32_t inUse = kInUse;
        return state_.compare_exchange_strong(inUse, kIdle, std::memory_order_release,
                                              std::memory_order_relaxed);
    }

    // The holder only (a data source in it, or the reader holding it).
    // The oldest spare of a class it holds, or null.
    void* pop(std::uint32_t sizeClass) noexcept {
        const std::uint8_t at = next_[sizeClass];
        if (at == count_[sizeClass]) return nullptr;
        next_[sizeClass] = static_cast<std::uint8_t>(at + 1);
        bump(used_[sizeClass], 1);
        return spares_[sizeClass][at];
    }
    // The spare pop() would hand out next, left where it is.
    const void* peek(std::uint32_t sizeClass) const noexcept {
        const std::uint8_t at = next_[sizeClass];
        return at != count_[sizeClass] ? spares_[sizeClass][at] : nullptr;
    }
    // Where a claim puts a run of a class, oldest first; the cache holds
    // none of it then.
    void** runOf(std::uint32_t sizeClass) noexcept { return spares_[sizeClass]; }
    // The run claimed into runOf(): `count` spares.
    void filled(std::uint32_t sizeClass, std::uint32_t count) noexcept {
        next_[sizeClass] = 0;
        count_[sizeClass] = static_cast<std::uint8_t>(count);
        claims_[sizeClass] = static_cast<std::uint8_t>(claims_[sizeClass] + 1);
        bump(claimed_[sizeClass], count);
    }
    // Spares of a class it holds.
    std::uint32_t held(std::uint32_t sizeClass) const noexcept {
        return static_cast<std::uint32_t>(count_[sizeClass] - next_[sizeClass]);
    }
    // Any thread. Spares of a class ever claimed into the cache, and handed
    // out of it, wrapping: the stream's demand is what the copies used, and
    // a run claimed, the spares of it still here, is not.
    std::uint32_t claimed(std::uint32_t sizeClass) const noexcept {
        return claimed_[sizeClass].load(std::memory_order_relaxed);
    }
    std::uint32_t used(std::uint32_t sizeClass) const noexcept {
        return used_[sizeClass].load(std::memory_order_relaxed);
    }
    // Hands every spare it holds to `each(sizeClass, spare)`, and keeps none.
    template <class Each>
    void empty(Each each) noexcept {
        for (std::uint32_t c = 0; c < kCachedClasses; ++c) {
            for (std::uint32_t i = next_[c]; i < count_[c]; ++i) each(c, spares_[c][i]);
            next_[c] = count_[c] = 0;
        }
    }

    // The reader, under PoolLock. Takes the cache while no data source is in
    // it; false when one is, or the pool has closed.
    bool hold() noexcept { return from(kIdle, kHeld); }
    void letGo() noexcept { state_.store(kIdle, std::memory_order_release); }
    // What the reader saw of a cache at its last look, class by class.
    struct Look {
        std::uint8_t next[kCachedClasses] = {};
        std::uint8_t claims[kCachedClasses] = {};
    };
    // Hands to `each(sizeClass, spare)` the spares of every class that no
    // data source took from or claimed for since `look`, and notes what it
    // sees now in `look`.
    template <class Each>
    void takeBackUnused(Look& look, Each each) noexcept {
        for (std::uint32_t c = 0; c < kCachedClasses; ++c) {
            if (next_[c] != count_[c] && next_[c] == look.next[c] && claims_[c] == look.claims[c]) {
                for (std::uint32_t i = next_[c]; i < count_[c]; ++i) each(c, spares_[c][i]);
                next_[c] = count_[c] = 0;
            }
            look.next[c] = next_[c];
            look.claims[c] = claims_[c];
        }
    }
    // Closes the cache for good. True when no data source was in it: the
    // caller then empties it; else that data source does, as it leaves.
    bool close() noexcept { return state_.exchange(kClosed, std::memory_order_acq_rel) == kIdle; }

private:
    static constexpr std::uint32_t kIdle = 0;
    static constexpr std::uint32_t kInUse = 1;
    static constexpr std::uint32_t kHeld = 2;
    static constexpr std::uint32_t kClosed = 3;
    // Only the holder writes the counts: a plain add, no locked instruction.
    static void bump(std::atomic<std::uint32_t>& count, std::uint32_t by) noexcept {
        count.store(count.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
    }
    // Acquire on success: what the last holder did to the spares is seen.
    bool from(std::uint32_t expected, std::uint32_t desired) noexcept {
        return state_.compare_exchange_strong(expected, desired, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }

    // Written by the data sources that use the cache, and by the reader a
    // few times a second; what follows only by the holder.
    alignas(kCacheLine) std::atomic<std::uint32_t> state_{kIdle};
    std::uint8_t next_[kCachedClasses] = {};
    std::uint8_t count_[kCachedClasses] = {};
    // Claims made for each class, wrapping.
    std::uint8_t claims_[kCachedClasses] = {};
    std::atomic<std::uint32_t> claimed_[kCachedClasses] = {};
    std::atomic<std::uint32_t> used_[kCachedClasses] = {};
    void* spares_[kCachedClasses][kDepth] = {};
};

// Caches in the table: enough that a few dozen data source threads seldom
// share one.
inline constexpr std::uint32_t kSpareCaches = 64;

// The cache of the thread whose id is `threadId`: the top bits of the id
// times an odd constant. Thread ids come a fixed stride apart (descriptors
// at the top of stacks of one size, 0x801000 apart for 8 MiB stacks; small
// multiples of 4 on Windows), and a product's top bits then step by a fixed
// fraction of the table: this constant was picked among random odd ones so
// that 32 consecutive ids land in 32 caches and 64 in at least 47, for
// strides 4, 8 and 260, 1028, 2052 and 8196 KiB. The golden ratio's put
// 32 glibc threads in 23.
constexpr std::uint32_t spareCacheOf(std::uintptr_t threadId) noexcept {
    const std::uint64_t mixed = static_cast<std::uint64_t>(threadId) * 0x644EBD9742AFFB31u;
    return static_cast<std::uint32_t>(mixed >> 58);
}
static_assert(kSpareCaches == 64, "spareCacheOf keeps six bits");

}  // namespace qss
