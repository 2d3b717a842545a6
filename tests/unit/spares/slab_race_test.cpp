// Data sources that find the current slab full at about the same time each
// start a slab, and each slab put in replaces the one put in just before,
// with the few pieces claimed in it meanwhile. A backlog should still take
// about the slabs its pieces fill, and no more than a slab for each data
// source besides: those half-used slabs cost the range (in a 32-bit
// process 64 slabs in all, after which the heap serves the data sources),
// a slab's commit where the system commits whole slabs, and a whole slab
// resident where slabs are in huge pages.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "spares/slabs.h"

namespace qss {
namespace {

TEST(SlabsRacedAtTheirEnd, ABacklogTakesTheSlabsItsPiecesFill) {
    static SlabArena arena;
    arena.release(arena.allocate(64));
    arena.reclaim();
    constexpr int kProducers = 2;
    // Records of 4 x 256 samples and of one small block.
    const std::size_t sizes[] = {4416, 256};
    constexpr std::size_t kBacklogBytes = std::size_t{64} << 20;
    for (const std::size_t bytes : sizes) {
        const std::size_t each = kBacklogBytes / bytes / kProducers;
        std::vector<std::vector<void*>> made(kProducers);
        std::atomic<int> ready{0};
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                made[p].reserve(each);
                ++ready;
                while (ready.load() != kProducers) std::this_thread::yield();
                for (std::size_t i = 0; i < each; ++i) {
                    void* piece = arena.allocate(bytes);
                    ASSERT_NE(piece, nullptr);
                    std::memset(piece, p + 1, bytes);  // as a copy writes it
                    made[p].push_back(piece);
                }
            });
        }
        for (auto& producer : producers) producer.join();
        const std::size_t piece = (bytes + 63) / 64 * 64;
        const std::size_t perSlab = (SlabArena::kSlabBytes - 64) / piece;
        const std::size_t filled = (each * kProducers + perSlab - 1) / perSlab;
        EXPECT_LE(arena.slabsInUse(), filled + kProducers + SlabArena::kSpareSlabs)
            << "pieces of " << bytes << " bytes fill " << filled << " slabs";
        for (auto& pieces : made) arena.release(pieces.data(), pieces.size());
        arena.reclaim();
    }
}

}  // namespace
}  // namespace qss
