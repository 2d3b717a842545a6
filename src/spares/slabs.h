// The memory of records that the data sources make when no spare waits: a
// burst's backlog. It comes from slabs of kSlabBytes, cut in one address
// range the arena reserves once, each slab handed out piece by piece from
// its start and given back to the system whole once its last piece is read.
//
// Why not the C runtime's heap: a reader frees a backlog oldest first, and
// the heap keeps what lies below the newest record it holds, so that one
// free, the newest, gave a whole backlog back to the system at once: 0.4 s
// for four gigabytes, in one read call. Records are queued and read in about
// the order they were made, so slabs empty in that order too, and each read
// gives back about what it read.
//
// A slab's pieces are never kept as spares (the pool's rings hold memory of
// the heap's): so every slab empties once the records made in it are read,
// and what a reader that stays behind sets aside is the few empty slabs kept
// ready for the data sources, kSpareSlabs at most.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "spares/spare_pool.h"

namespace qss {

namespace test {
struct SlabArenaProbe;
}  // namespace test

class SlabArena {
public:
    static constexpr std::size_t kSlabBytes = std::size_t{2} << 20;
    // Pieces larger than this come from the heap: a sixteenth of a slab
    // wastes at most that at the slab's end.
    static constexpr std::size_t kLargestPiece = kSlabBytes / 16;
    // Empty slabs kept with their pages, for the data sources' next slabs,
    // by a reader that keeps up; the rest go back to the system as they
    // empty.
    static constexpr std::uint64_t kSpareSlabs = 2;
    // The spare slabs trim() gives back in one call at most: about 0.2 ms
    // each here (the kernel frees 512 pages), so that no call pays for a
    // whole backlog.
    static constexpr std::uint32_t kTrimmedAtOnce = 2;
    // The reclaims of a reader behind between two looks at the spare slabs
    // the data sources left unused (see lookAtSpares).
    static constexpr std::uint32_t kReclaimsALook = 16;
    // The looks without a slab emptied after which the reader behind is no
    // longer taken to drain a backlog of the slabs: 256 reclaims, past the
    // thousands of records of 16 samples a slab holds.
    static constexpr std::uint32_t kDrainingLooks = 16;
    // The address range: room for a backlog of gigabytes in a 64-bit
    // process; in a 32-bit one, where address space is scarce, for four
    // times the spares' budget. Beyond it, records come from the heap.
    static constexpr std::size_t kRangeBytes =
        sizeof(void*) >= 8 ? std::size_t{32} << 30 : std::size_t{128} << 20;
    static constexpr std::uint32_t kSlabCount =
        static_cast<std::uint32_t>(kRangeBytes / kSlabBytes);

    constexpr SlabArena() noexcept = default;
    SlabArena(const SlabArena&) = delete;
    SlabArena& operator=(const SlabArena&) = delete;

    // Data sources. A piece of at least `bytes` (rounded up to a cache
    // line), or null when `bytes` is over kLargestPiece, the range is used
    // up or the arena is closed. Lock-free: one fetch-and-add on the
    // current slab, and once a slab a slab to start.
    void* allocate(std::size_t bytes) noexcept;

    // Whether `memory` is a piece of this arena's. Any thread.
    bool owns(const void* memory) const noexcept {
        const auto* at = static_cast<const unsigned char*>(memory);
        const unsigned char* base = base_.load(std::memory_order_acquire);
        return base != nullptr && at >= base && at < base + kRangeBytes;
    }

    // Gives pieces back, any number, of any slabs; the caller destroyed what
    // they held. Any thread, lock-free, but the reader's should call
    // reclaim() afterwards, outside its locks: slabs emptied meanwhile wait
    // for it.
    void release(void* const* pieces, std::size_t count) noexcept;
    void release(void* piece) noexcept { release(&piece, 1); }

    // The reader, outside every lock of the library's but PoolLock, which
    // it takes itself: keeps the slabs that emptied as spares, up to
    // kSpareSlabs, and gives the rest back to the system. A reader `behind`
    // the stream keeps them all: freeing a slab's pages costs about half
    // of reading the records in it, a cost e1228cc's heap never paid, and
    // the data sources take spare slabs before fresh ones, pages and all,
    // with no fault. trim() gives them back once the reader has caught up;
    // while the data sources reuse them, or no slab empties, those they
    // leave unused go back as the reader goes on. Call it after every recycle of records,
    // whether they lay in the slabs or not.
    void reclaim(bool behind = false) noexcept;
    // The reader caught up, or a waiter: gives the spare slabs beyond
    // kSpareSlabs back to the system, oldest first, `most` and
    // kTrimmedAtOnce at most. True when more are left.
    bool trim(std::uint64_t most = kTrimmedAtOnce) noexcept;

    // No more pieces from now on; empty slabs go back to the system, and
    // when no piece is held, the whole range, so that a module loaded and
    // unloaded again and again does not use up the address space. Pieces
    // still held (a record an append that never finished writes into)
    // keep their slab, and the range stays reserved: a data source may
    // still be writing into it.
    void close() noexcept;

    // Slabs holding pieces or kept as spares: their pages may be resident.
    std::uint32_t slabsInUse() const noexcept { return inUse_.load(std::memory_order_relaxed); }
    // Slabs given back to the system so far.
    std::uint64_t slabsGivenBack() const noexcept {
        return givenBack_.load(std::memory_order_relaxed);
    }

private:
    friend struct test::SlabArenaProbe;

    // The first line of each slab in use. `live` counts its pieces, from
    // kUnsealed down, until the slab is sealed (no more pieces in it), which
    // subtracts kUnsealed less the pieces it holds: whoever takes it to 0
    // has the empty slab, and lists it on `emptied_`.
    struct Header {
        std::atomic<std::uint32_t> live;
        Header* nextEmptied;
    };
    static constexpr std::uint32_t kUnsealed = 1u << 30;
    static constexpr std::size_t kHeaderBytes = 64;

    // The current slab, in one word, so that one fetch-and-add claims a
    // piece: its number plus one (0 for none, kClosed after the close) in
    // the top 16 bits, the pieces claimed in the next 16, the bytes used
    // in the low 32. Nothing but the word is touched before a claim
    // succeeds: a slab that was current may be given back meanwhile.
    static constexpr int kSlabShift = 48;
    static constexpr int kPieceShift = 32;
    static constexpr std::uint64_t kClosed = 0xFFFF;
    static_assert(kSlabCount < kClosed, "a slab's number fits below the closed mark");
    static constexpr std::uint64_t slabOf(std::uint64_t word) noexcept {
        return word >> kSlabShift;
    }
    static constexpr std::uint32_t piecesOf(std::uint64_t word) noexcept {
        return static_cast<std::uint32_t>(word >> kPieceShift) & 0xFFFF;
    }
    static constexpr std::uint64_t usedOf(std::uint64_t word) noexcept {
        return word & 0xFFFFFFFFu;
    }
    // A word a new slab may go in over: no slab, or a full one.
    static constexpr bool replaceable(std::uint64_t word) noexcept {
        return slabOf(word) == 0 || (slabOf(word) != kClosed && usedOf(word) > kSlabBytes);
    }

    bool reserve() noexcept;
    unsigned char* slabAt(std::uint64_t slab) const noexcept {
        return base_.load(std::memory_order_relaxed) + (slab - 1) * kSlabBytes;
    }
    Header& headerOf(std::uint64_t slab) const noexcept {
        return *reinterpret_cast<Header*>(slabAt(slab));
    }
    std::uint64_t slabNumber(const void* memory) const noexcept {
        const auto offset = static_cast<std::size_t>(static_cast<const unsigned char*>(memory) -
                                                     base_.load(std::memory_order_relaxed));
        return offset / kSlabBytes + 1;
    }
    // Puts `with` in as the current slab, and seals the one it replaces if
    // no claim did.
    void replace(std::uint64_t with) noexcept;
    // A piece of a slab taken and put in over the full word; null when none
    // was to be had, or, with `lost` set, when another slab went in first
    // (claim again, in that one).
    void* startSlab(std::uint64_t size, bool& lost) noexcept;
    void* putSlabIn(std::uint64_t size, bool& lost) noexcept;
    void releaseIfUnheld() noexcept;
    void giveBackClosed() noexcept;
    void lookAtSpares(bool emptied) noexcept;
    void setAside(std::uint64_t slab) noexcept;
    void pushEmptied(Header& header) noexcept;
    std::uint64_t takeSlab() noexcept;
    std::uint64_t bareSlab() noexcept;
    void seal(std::uint64_t slab, std::uint32_t pieces) noexcept;
    void subtract(std::uint64_t slab, std::uint32_t count) noexcept;
    Header* takeEmptied() noexcept;
    void giveBack(Header* slabs) noexcept;

    alignas(kCacheLine) std::atomic<std::uint64_t> current_{0};
    // Set once, by the first data source that needs a slab.
    alignas(kCacheLine) std::atomic<unsigned char*> base_{nullptr};
    std::atomic<int> reserving_{0};  // 0, 1 while reserving, 2 done, 3 failed
    // Slabs taken fresh from the range so far. Every member starts as zero,
    // so that the arena, rings and all, lies in the zero pages and takes no
    // room in the module file.
    std::atomic<std::uint32_t> fresh_{0};
    std::atomic<std::uint32_t> inUse_{0};
    std::atomic<std::uint64_t> givenBack_{0};
    // A slab a data source took but did not put in, another's going in
    // first: the next slab to start, with its pages.
    std::atomic<std::uint64_t> next_{0};
    // Slabs whose commit the system refused, to be tried again first.
    std::atomic<std::uint32_t> uncommitted_[4] = {};
    // Data sources starting a slab, which may touch the range.
    std::atomic<std::uint32_t> starting_{0};
    bool closed_ = false;  // PoolLock
    // The reader's looks at the spare slabs.
    std::atomic<std::uint32_t> reclaimsSinceLook_{0};
    std::atomic<std::uint64_t> fewestSpares_{0};
    std::atomic<std::uint64_t> takenAtLook_{0};
    std::atomic<std::uint32_t> lookSinceEmptied_{0};
    alignas(kCacheLine) std::atomic<Header*> emptied_{nullptr};
    // Empty slabs by their start: with their pages (spare), and given back
    // (bare). The reader keeps, under PoolLock; data sources take.
    SpareRing spare_;
    SpareRing bare_;
};

// The one arena of the process, constant-initialised like the pool.
extern SlabArena theSlabArena;
inline SlabArena& slabArena() noexcept {
    return theSlabArena;
}

}  // namespace qss
