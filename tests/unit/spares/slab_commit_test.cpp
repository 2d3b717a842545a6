// A slab whose pages the system refuses for now (the commit limit reached,
// for a while) is tried again later, not lost: a range of 64 slabs in a
// 32-bit process would otherwise be used up by a few dozen refusals, and
// every record after them would come from the heap for good.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "spares/slabs.h"
#include "emulated.h"

namespace qss {
namespace test {
struct SlabArenaProbe {
    static std::uint32_t fresh(const SlabArena& arena) { return arena.fresh_.load(); }
};
}  // namespace test

namespace {

// The process's private writable memory, which RLIMIT_DATA bounds, and so
// the commit of a slab's pages on Linux.
rlim_t dataBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmData:", 0) == 0)
            return static_cast<rlim_t>(std::stoull(line.substr(7)) * 1024);
    return 0;
}

TEST(SlabCommits, ASlabTheSystemRefusedIsTriedAgain) {
    if (test::underEmulator()) GTEST_SKIP() << "the mappings and limits are the emulator's";
    static SlabArena arena;
    constexpr int kHeld = 20;  // the spare slab, and a slab fresh
    constexpr int kTries = 40;
    static void* held[kHeld + kTries + 1];
    for (int i = 0; i < kHeld; ++i) held[i] = arena.allocate(SlabArena::kLargestPiece);
    const std::uint32_t freshBefore = test::SlabArenaProbe::fresh(arena);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_DATA, &saved), 0);
    const rlim_t used = dataBytes();
    ASSERT_GT(used, 0u);
    int count = kHeld;
    int refused = 0;
    {
        // No heap call between the limit and its lifting.
        rlimit tight = saved;
        tight.rlim_cur = used + SlabArena::kSlabBytes / 2;
        ASSERT_EQ(setrlimit(RLIMIT_DATA, &tight), 0);
        for (int i = 0; i < kTries; ++i) {
            if (void* piece = arena.allocate(SlabArena::kLargestPiece))
                held[count++] = piece;
            else
                ++refused;
        }
        setrlimit(RLIMIT_DATA, &saved);
    }
    ASSERT_GE(refused, kTries - 15) << "the limit did not stop the commits";
    held[count] = arena.allocate(SlabArena::kLargestPiece);
    ASSERT_NE(held[count], nullptr);
    ++count;
    EXPECT_LE(test::SlabArenaProbe::fresh(arena), freshBefore + 1)
        << "slabs taken fresh from the range after " << refused << " refused commits";
    arena.release(held, static_cast<std::size_t>(count));
    arena.reclaim();
}

}  // namespace
}  // namespace qss
