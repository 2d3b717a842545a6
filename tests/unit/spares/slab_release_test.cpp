// A module loaded and unloaded again and again reserves the slabs' range at
// each load: the close gives the whole range back when no piece of it is
// held, or every cycle loses it (32 GiB of addresses, 128 MiB in a 32-bit
// process, where a few cycles use the address space up). A piece still held
// is a record a data source may still write into: then the range stays.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "spares/slabs.h"
#include "emulated.h"

namespace qss {
namespace {

// Whether the page at `at` is mapped at all: mincore refuses unmapped ones.
bool mapped(const void* at) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(at) / page * page);
    unsigned char resident = 0;
    if (mincore(start, page, &resident) == 0) return true;
    EXPECT_EQ(errno, ENOMEM);
    return false;
}

TEST(SlabsAtClose, TheRangeGoesBackUnlessAPieceIsHeld) {
    if (test::underEmulator()) GTEST_SKIP() << "the mappings and limits are the emulator's";
    struct Case {
        const char* name;
        bool holdAPiece;
        bool rangeStays;
    };
    const Case cases[] = {
        {"every piece read", false, false},
        {"a piece held", true, true},
    };
    static SlabArena arenas[2];
    for (int k = 0; k < 2; ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        SlabArena* arena = &arenas[k];
        // Two slabs used: one emptied and kept as a spare, one current.
        void* first = arena->allocate(SlabArena::kLargestPiece);
        for (std::size_t i = 1; i < 16; ++i)
            arena->release(arena->allocate(SlabArena::kLargestPiece));
        void* second = arena->allocate(64);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        arena->release(first);
        if (!c.holdAPiece) arena->release(second);
        arena->reclaim();
        ASSERT_TRUE(mapped(first));
        arena->close();
        EXPECT_EQ(mapped(first), c.rangeStays);
        EXPECT_EQ(mapped(second), c.rangeStays);
        EXPECT_EQ(arena->owns(second), c.rangeStays);
        EXPECT_EQ(arena->allocate(64), nullptr);
        if (c.holdAPiece) {
            // The append that held it finishes; it was written into.
            static_cast<unsigned char*>(second)[0] = 1;
            arena->release(second);
        }
    }
}

}  // namespace
}  // namespace qss
