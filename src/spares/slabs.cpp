// The arena's contract.
//
// Progress: allocate (data sources) is a load and one fetch-and-add on
// `current_`, and when that finds the slab full, a take from a ring and one
// compare-and-swap to put the new slab in; a data source whose slab another
// beat in sets its own aside and claims again, in the winner's. Lock-free,
// not wait-free: besides that retry, the rings' compare-and-swap loops, and
// in a 32-bit x86 process the 64-bit fetch-and-add itself is a lock
// cmpxchg8b loop that retries while other data sources change the word.
// release is a fetch-and-subtract per run of pieces of one slab, and a push
// onto `emptied_` (a compare-and-swap loop) per slab that empties. reclaim
// and close take PoolLock to keep slabs in the rings, and give pages back
// with no lock held.
//
// Memory order:
// - `current_`: a slab is installed with a compare-and-swap (acq_rel) after
//   its header was written, and claimed with a fetch-and-add (acq_rel): a
//   claim that gets a piece of it sees the header. The close's exchange
//   reads the claims made on the slab it replaces.
// - `next_`: a slab set aside is stored with release, taken with acquire.
// - `live`: every subtraction is acq_rel, so that the one that takes it to
//   0 comes after every piece of the slab was given back, and the slab's
//   next life after all of them.
// - `emptied_`: pushed with release, taken whole with acquire.
// - the rings: as the pool's (spare_pool.h).
// - `base_`: stored once with release after the range was reserved, loaded
//   with acquire by owns(); the claims reach it through `current_`.
//
// A slab's life: taken (from `spare_`, from `bare_`, or fresh), installed as
// current, claimed piece by piece; sealed by the claim that first finds it
// full, or by the close's exchange, whichever comes first (the
// word then says how many pieces it holds); given back piece by piece;
// emptied; then kept in `spare_` or given back to the system and kept in
// `bare_`. A claim that fails touches nothing but the word, so a slab that
// was current may go back to the system while a data source still holds its
// number.
#include "spares/slabs.h"

#include <algorithm>

#include "platform/platform.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QSS_POISON(at, bytes) ASAN_POISON_MEMORY_REGION(at, bytes)
#define QSS_UNPOISON(at, bytes) ASAN_UNPOISON_MEMORY_REGION(at, bytes)
#else
#define QSS_POISON(at, bytes) ((void)(at), (void)(bytes))
#define QSS_UNPOISON(at, bytes) ((void)(at), (void)(bytes))
#endif

namespace qss {

// Under AddressSanitizer, a slab is poisoned but for its header and the
// pieces handed out, each on lines of its own, so that a copy that overruns
// its record, or a read of a record given back, is caught as on the heap.
namespace {
void* handOut(unsigned char* piece, std::uint64_t bytes) noexcept {
    QSS_UNPOISON(piece, bytes);
    return piece;
}
}  // namespace

static_assert(SlabArena::kLargestPiece < std::uint64_t{1} << 32, "a piece's bytes fit the word");
static_assert(SlabArena::kSlabBytes / kCacheLine < 0xFFFF, "a slab's pieces fit the word");

bool SlabArena::reserve() noexcept {
    int state = reserving_.load(std::memory_order_acquire);
    if (state == 2) return true;
    // While another data source reserves, or when the system refused,
    // records come from the heap.
    if (state != 0 || !reserving_.compare_exchange_strong(state, 1, std::memory_order_acq_rel)) {
        return reserving_.load(std::memory_order_acquire) == 2;
    }
    void* range = reservePages(kRangeBytes);
    if (range != nullptr)
        base_.store(static_cast<unsigned char*>(range), std::memory_order_release);
    reserving_.store(range != nullptr ? 2 : 3, std::memory_order_release);
    return range != nullptr;
}

void* SlabArena::allocate(std::size_t bytes) noexcept {
    if (bytes > kLargestPiece) return nullptr;
    // Pieces on lines of their own: data sources that copy side by side do
    // not write into each other's lines.
    const std::uint64_t size =
        (std::uint64_t{bytes} + kCacheLine - 1) & ~std::uint64_t{kCacheLine - 1};
    const std::uint64_t claim = (std::uint64_t{1} << kPieceShift) + size;
    for (;;) {
        // Looked at before the add, so that claims refused after the close
        // add nothing to the word: only those that race the close do, one
        // per data source, and never as many as carry into its number.
        if (slabOf(current_.load(std::memory_order_relaxed)) == kClosed) return nullptr;
        const std::uint64_t word = current_.fetch_add(claim, std::memory_order_acq_rel);
        const std::uint64_t slab = slabOf(word);
        if (slab == kClosed) return nullptr;
        if (slab != 0) {
            const std::uint64_t used = usedOf(word);
            if (used + size <= kSlabBytes) return handOut(slabAt(slab) + used, size);
            // The first claim past the end seals the slab: every claim
            // before it got a piece.
            if (used <= kSlabBytes) seal(slab, piecesOf(word));
        }
        bool lost = false;
        if (void* piece = startSlab(size, lost)) return piece;
        if (!lost) return nullptr;
    }
}

void SlabArena::replace(std::uint64_t with) noexcept {
    const std::uint64_t before = current_.exchange(with, std::memory_order_seq_cst);
    const std::uint64_t slab = slabOf(before);
    if (slab != 0 && slab != kClosed && usedOf(before) <= kSlabBytes) seal(slab, piecesOf(before));
}

void* SlabArena::startSlab(std::uint64_t size, bool& lost) noexcept {
    // Counted before it may touch the range, then the word looked at again:
    // either it sees the close and touches nothing, or the close sees it
    // counted and keeps the range (both sequentially consistent).
    starting_.fetch_add(1, std::memory_order_seq_cst);
    void* piece = nullptr;
    if (slabOf(current_.load(std::memory_order_seq_cst)) != kClosed) piece = putSlabIn(size, lost);
    starting_.fetch_sub(1, std::memory_order_release);
    return piece;
}

void* SlabArena::putSlabIn(std::uint64_t size, bool& lost) noexcept {
    // A slab goes in only over a word that holds no slab or a full one, with
    // a compare-and-swap: a full slab was sealed by the claim that first
    // found it full, and no claim gets a piece of it since. Installing
    // blindly would throw out the slab another data source had just put in,
    // with a few pieces in it, at every slab's end. One whose slab another
    // beat in sets its own aside and claims again, in the winner's.
    std::uint64_t seen = current_.load(std::memory_order_relaxed);
    if (!replaceable(seen)) {
        lost = slabOf(seen) != kClosed;
        return nullptr;
    }
    const std::uint64_t slab = takeSlab();
    if (slab == 0) {
        // None to be had: the word starts again from nothing, so that the
        // claims that keep failing cannot carry into the slab's number.
        while (replaceable(seen) &&
               !current_.compare_exchange_weak(seen, 0, std::memory_order_relaxed)) {
        }
        return nullptr;
    }
    QSS_POISON(slabAt(slab) + kHeaderBytes, kSlabBytes - kHeaderBytes);
    Header& header = headerOf(slab);
    header.live.store(kUnsealed, std::memory_order_relaxed);
    header.nextEmptied = nullptr;
    const std::uint64_t with =
        (slab << kSlabShift) | (std::uint64_t{1} << kPieceShift) | (kHeaderBytes + size);
    while (!current_.compare_exchange_weak(seen, with, std::memory_order_acq_rel,
                                           std::memory_order_relaxed)) {
        if (!replaceable(seen)) {
            setAside(slab);
            lost = slabOf(seen) != kClosed;
            return nullptr;
        }
    }
    return handOut(slabAt(slab) + kHeaderBytes, size);
}

void SlabArena::setAside(std::uint64_t slab) noexcept {
    // The next data source to start a slab takes it; more than one at once
    // go to the reader, empty, as a slab whose pieces were all read.
    std::uint64_t none = 0;
    if (next_.compare_exchange_strong(none, slab, std::memory_order_release,
                                      std::memory_order_relaxed))
        return;
    Header& header = headerOf(slab);
    header.live.store(0, std::memory_order_relaxed);
    pushEmptied(header);
}

std::uint64_t SlabArena::takeSlab() noexcept {
    if (next_.load(std::memory_order_relaxed) != 0) {
        if (const std::uint64_t slab = next_.exchange(0, std::memory_order_acquire)) return slab;
    }
    if (void* spare = spare_.take()) return slabNumber(spare);
    if (!reserve()) return 0;
    const std::uint64_t slab = bareSlab();
    if (slab == 0) return 0;
    if (!commitPages(slabAt(slab), kSlabBytes)) {
        // The system is short of memory for now: the slab waits, bare, for
        // the next data source to try again, and the range is not used up
        // by refusals. Should every slot be taken, it is lost.
        for (auto& slot : uncommitted_) {
            std::uint32_t none = 0;
            if (slot.compare_exchange_strong(none, static_cast<std::uint32_t>(slab),
                                             std::memory_order_relaxed))
                break;
        }
        return 0;
    }
    inUse_.fetch_add(1, std::memory_order_relaxed);
    return slab;
}

std::uint64_t SlabArena::bareSlab() noexcept {
    for (auto& slot : uncommitted_) {
        if (slot.load(std::memory_order_relaxed) == 0) continue;
        if (const std::uint32_t slab = slot.exchange(0, std::memory_order_relaxed)) return slab;
    }
    if (void* start = bare_.take()) return slabNumber(start);
    // Tested first, so that data sources that find the range used up do
    // not count on past its end for good.
    if (fresh_.load(std::memory_order_relaxed) >= kSlabCount) return 0;
    const std::uint32_t slab = fresh_.fetch_add(1, std::memory_order_relaxed) + 1;
    return slab > kSlabCount ? 0 : slab;
}

void SlabArena::seal(std::uint64_t slab, std::uint32_t pieces) noexcept {
    subtract(slab, kUnsealed - pieces);
}

void SlabArena::subtract(std::uint64_t slab, std::uint32_t count) noexcept {
    Header& header = headerOf(slab);
    if (header.live.fetch_sub(count, std::memory_order_acq_rel) == count) pushEmptied(header);
}

void SlabArena::pushEmptied(Header& header) noexcept {
    Header* first = emptied_.load(std::memory_order_relaxed);
    do {
        header.nextEmptied = first;
    } while (!emptied_.compare_exchange_weak(first, &header, std::memory_order_release,
                                             std::memory_order_relaxed));
}

void SlabArena::release(void* const* pieces, std::size_t count) noexcept {
    // A read's records lie mostly in one slab or two: one subtraction each.
    std::size_t i = 0;
    while (i < count) {
        const std::uint64_t slab = slabNumber(pieces[i]);
        std::uint32_t run = 1;
        while (i + run < count && slabNumber(pieces[i + run]) == slab) ++run;
#if defined(__SANITIZE_ADDRESS__)
        // The piece's bytes are not kept: its first line, as the least it had.
        for (std::uint32_t r = 0; r < run; ++r) QSS_POISON(pieces[i + r], kCacheLine);
#endif
        subtract(slab, run);
        i += run;
    }
    // After the close no reader reclaims: the piece that empties a slab
    // gives it back, and the last the range.
    if (slabOf(current_.load(std::memory_order_seq_cst)) == kClosed) giveBackClosed();
}

void SlabArena::giveBackClosed() noexcept {
    // No slab is handed out again: none goes to the rings, and no lock is
    // taken. Each emptied slab is taken by one thread, the exchange's.
    for (Header* slab = takeEmptied(); slab != nullptr;) {
        Header* const next = slab->nextEmptied;
        decommitPages(slab, kSlabBytes);
        inUse_.fetch_sub(1, std::memory_order_release);
        givenBack_.fetch_add(1, std::memory_order_relaxed);
        slab = next;
    }
    releaseIfUnheld();
}

SlabArena::Header* SlabArena::takeEmptied() noexcept {
    if (emptied_.load(std::memory_order_relaxed) == nullptr) return nullptr;
    return emptied_.exchange(nullptr, std::memory_order_acquire);
}

void SlabArena::reclaim(bool behind) noexcept {
    Header* emptied = takeEmptied();
    // A slab set aside is one more spare: kept as one, or given back, so
    // that a reader that keeps up leaves no more than kSpareSlabs.
    if (next_.load(std::memory_order_relaxed) != 0) {
        if (const std::uint64_t slab = next_.exchange(0, std::memory_order_acquire)) {
            Header& header = headerOf(slab);
            header.nextEmptied = emptied;
            emptied = &header;
        }
    }
    if (behind) lookAtSpares(emptied != nullptr);
    if (emptied == nullptr) return;
    Header* bare = nullptr;
    {
        LockGuard pooling(PoolLock);
        while (emptied != nullptr) {
            Header* next = emptied->nextEmptied;
            if (closed_ || (!behind && spare_.waiting() >= kSpareSlabs) || !spare_.keep(emptied)) {
                emptied->nextEmptied = bare;
                bare = emptied;
            }
            emptied = next;
        }
    }
    giveBack(bare);
}

void SlabArena::lookAtSpares(bool emptied) noexcept {
    // The fewest spares seen between two looks were spares the data sources
    // never needed. While they take some, the slabs circulate, and those go
    // back; while they take none and slabs empty, the reader is draining a
    // backlog, and trim() gives them back once it has caught up; while no
    // slab empties either, the records come from elsewhere now (the spares,
    // the heap), and they go back too. Relaxed: a guess, and the reader's.
    if (emptied) lookSinceEmptied_.store(0, std::memory_order_relaxed);
    const std::uint64_t waiting = spare_.waiting();
    const std::uint64_t fewest = std::min(fewestSpares_.load(std::memory_order_relaxed), waiting);
    const std::uint32_t looks = reclaimsSinceLook_.load(std::memory_order_relaxed) + 1;
    if (looks < kReclaimsALook) {
        reclaimsSinceLook_.store(looks, std::memory_order_relaxed);
        fewestSpares_.store(fewest, std::memory_order_relaxed);
        return;
    }
    const std::uint64_t taken = spare_.takenCount();
    const bool circulating = taken != takenAtLook_.load(std::memory_order_relaxed);
    // A backlog of small records empties a slab only every few thousand
    // records: draining, while a slab emptied within kDrainingLooks looks.
    const std::uint32_t quietLooks = lookSinceEmptied_.load(std::memory_order_relaxed);
    const bool draining = quietLooks < kDrainingLooks;
    reclaimsSinceLook_.store(0, std::memory_order_relaxed);
    fewestSpares_.store(waiting, std::memory_order_relaxed);
    takenAtLook_.store(taken, std::memory_order_relaxed);
    if (draining) lookSinceEmptied_.store(quietLooks + 1, std::memory_order_relaxed);
    if ((circulating || !draining) && fewest > kSpareSlabs) trim(fewest - kSpareSlabs);
}

bool SlabArena::trim(std::uint64_t most) noexcept {
    if (spare_.waiting() <= kSpareSlabs) return false;
    if (most > kTrimmedAtOnce) most = kTrimmedAtOnce;
    Header* bare = nullptr;
    std::uint32_t taken = 0;
    {
        // With the reader's other keeping: two readers trimming at once
        // would give back more than they mean to, never a slab in use.
        LockGuard pooling(PoolLock);
        for (; taken < most && spare_.waiting() > kSpareSlabs; ++taken) {
            auto* header = static_cast<Header*>(spare_.take());
            if (header == nullptr) break;  // the data sources took the rest
            header->nextEmptied = bare;
            bare = header;
        }
    }
    giveBack(bare);
    return spare_.waiting() > kSpareSlabs;
}

void SlabArena::giveBack(Header* slabs) noexcept {
    // In groups: a slab's header goes with its pages, so the links are read
    // first; the ring takes them once their pages are gone, and not before,
    // or a data source could write into a slab as it goes back.
    constexpr int kGroup = 32;
    while (slabs != nullptr) {
        void* group[kGroup];
        int count = 0;
        for (; slabs != nullptr && count < kGroup; slabs = slabs->nextEmptied)
            group[count++] = slabs;
        for (int i = 0; i < count; ++i) decommitPages(group[i], kSlabBytes);
        // After the pages went: the close may release the range once none
        // is in use.
        inUse_.fetch_sub(static_cast<std::uint32_t>(count), std::memory_order_release);
        givenBack_.fetch_add(static_cast<std::uint64_t>(count), std::memory_order_relaxed);
        LockGuard pooling(PoolLock);
        // A full ring loses the slab: its addresses stay reserved, unused.
        for (int i = 0; i < count; ++i) bare_.keep(group[i]);
    }
}

void SlabArena::close() noexcept {
    {
        LockGuard pooling(PoolLock);
        closed_ = true;
    }
    replace(kClosed << kSlabShift);
    Header* all = takeEmptied();
    if (const std::uint64_t slab = next_.exchange(0, std::memory_order_acquire)) {
        Header& header = headerOf(slab);
        header.nextEmptied = all;
        all = &header;
    }
    while (void* spare = spare_.take()) {
        auto* header = static_cast<Header*>(spare);
        header->nextEmptied = all;
        all = header;
    }
    giveBack(all);
    releaseIfUnheld();
}

void SlabArena::releaseIfUnheld() noexcept {
    // A slab in use holds a piece a record still lives in (an append that
    // never finished, or a record not yet freed), or is being started: its
    // data source may still write into it, and the range stays reserved.
    if (starting_.load(std::memory_order_seq_cst) != 0) return;
    if (inUse_.load(std::memory_order_acquire) != 0) return;
    if (unsigned char* base = base_.exchange(nullptr, std::memory_order_acq_rel))
        releasePages(base, kRangeBytes);
}

SlabArena theSlabArena;

namespace heap {
bool releaseToSlab(void* block) noexcept {
    SlabArena& slabs = slabArena();
    if (!slabs.owns(block)) return false;
    slabs.release(block);
    return true;
}
}  // namespace heap

}  // namespace qss
