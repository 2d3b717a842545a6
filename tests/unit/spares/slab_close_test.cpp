// A closed arena stays closed: every claim made on it after the close is
// refused, however many come. Each refused claim still adds to the current
// word, so the count of claims must never carry into the slab's number: a
// module closed while data sources keep calling would otherwise start
// handing out slabs again, given back ones included.
#include <gtest/gtest.h>

#include <cstddef>

#include "spares/slabs.h"

namespace qss {
namespace {

TEST(SlabsAfterClose, EveryClaimIsRefusedHoweverManyCome) {
    static SlabArena arena;
    // A slab used and emptied first, so that one waits, given back, to be
    // taken again.
    arena.release(arena.allocate(64));
    arena.reclaim();
    arena.close();
    // More claims than the word's count of pieces holds, of the smallest
    // piece and of the largest.
    const std::size_t sizes[] = {64, SlabArena::kLargestPiece};
    for (const std::size_t bytes : sizes) {
        int handedOut = 0;
        int first = -1;
        for (int i = 0; i < 70000; ++i) {
            if (void* piece = arena.allocate(bytes)) {
                if (first < 0) first = i;
                ++handedOut;
                arena.release(piece);
            }
        }
        EXPECT_EQ(handedOut, 0) << "pieces of " << bytes << " bytes: the first handed out after "
                                << "the close was claim " << first;
    }
    EXPECT_EQ(arena.allocate(64), nullptr);
}

}  // namespace
}  // namespace qss
