// What the system is told of the slabs' range. Under strict overcommit a
// writable mapping is charged to the commit limit in full, so the range is
// reserved inaccessible and only a slab in use is writable. And where a huge
// page's fault may compact memory on the faulting thread (a data source's),
// the range says it wants small pages: with huge pages enabled for all
// memory it would otherwise get them, compaction and all.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "spares/slabs.h"
#include "emulated.h"

namespace qss {
namespace {

struct Mapping {
    bool found = false;
    std::string perms;
    std::string flags;  // VmFlags
};

Mapping mappingOf(const void* at) {
    const auto address = reinterpret_cast<std::uintptr_t>(at);
    std::ifstream smaps("/proc/self/smaps");
    Mapping mapping;
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        char perms[8] = {};
        if (std::sscanf(line.c_str(), "%zx-%zx %7s", &start, &end, perms) == 3 &&
            line.find(':') > line.find(' ')) {
            inside = address >= start && address < end;
            if (inside) {
                mapping.found = true;
                mapping.perms = perms;
            }
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            mapping.flags = line.substr(8) + " ";
        }
    }
    return mapping;
}

bool hugePagesWithoutStalls() {
    std::ifstream file("/sys/kernel/mm/transparent_hugepage/defrag");
    std::string policy;
    std::getline(file, policy);
    return policy.find("[defer]") != std::string::npos ||
           policy.find("[never]") != std::string::npos;
}

TEST(SlabPages, OnlySlabsInUseAreWritableAndTheRangeAsksForThePagesItCanTake) {
    if (test::underEmulator()) GTEST_SKIP() << "the mappings and limits are the emulator's";
    static SlabArena arena;
    std::vector<void*> pieces;
    // Six slabs' worth: given back, two of them kept as spares.
    for (int i = 0; i < 6 * 15; ++i) pieces.push_back(arena.allocate(SlabArena::kLargestPiece));
    void* const current = arena.allocate(64);
    ASSERT_NE(current, nullptr);
    auto* const base = static_cast<unsigned char*>(pieces.front()) - 64;
    arena.release(pieces.data(), pieces.size());
    arena.reclaim();
    ASSERT_GE(arena.slabsGivenBack(), 1u);

    const Mapping inUse = mappingOf(current);
    ASSERT_TRUE(inUse.found);
    EXPECT_EQ(inUse.perms.substr(0, 2), "rw");
    const Mapping unused = mappingOf(base + SlabArena::kRangeBytes - SlabArena::kSlabBytes);
    ASSERT_TRUE(unused.found);
    EXPECT_EQ(unused.perms.substr(0, 3), "---") << "a slab never used";
    std::uint64_t inaccessible = 0;
    for (std::uint32_t slab = 0; slab < 6; ++slab) {
        const Mapping m = mappingOf(base + std::size_t{slab} * SlabArena::kSlabBytes);
        ASSERT_TRUE(m.found);
        if (m.perms.substr(0, 3) == "---") ++inaccessible;
    }
    EXPECT_EQ(inaccessible, arena.slabsGivenBack()) << "slabs given back";

    const char* const wanted = hugePagesWithoutStalls() ? " hg " : " nh ";
    EXPECT_NE(inUse.flags.find(wanted), std::string::npos)
        << "VmFlags:" << inUse.flags << " lacks" << wanted;
}

}  // namespace
}  // namespace qss
