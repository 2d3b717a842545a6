// The slabs that a burst's records are made in: pieces that never overlap
// whatever the producers' interleaving, slabs that go back to the system as
// their records are read rather than when the newest goes, and what is kept
// while a reader stays behind, however long.
#include <gtest/gtest.h>
#include <quorlan/streaming_server.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "emulated.h"
#include "intake/data_callback.h"
#include "queue_fixture.h"
#include "read_arrays.h"
#include "sim_source.h"
#include "spares/slabs.h"

namespace qss {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A piece as a producer fills it: its producer and serial in every word, so
// that a piece another one overlaps reads wrong.
struct Piece {
    std::uint32_t* words;
    std::size_t count;
    std::uint32_t mark;
};

void fillPiece(const Piece& piece) {
    for (std::size_t i = 0; i < piece.count; ++i) piece.words[i] = piece.mark;
}
bool pieceIntact(const Piece& piece) {
    for (std::size_t i = 0; i < piece.count; ++i) {
        if (piece.words[i] != piece.mark) return false;
    }
    return true;
}

// More producers than cores claim pieces of sizes from one line to the
// largest, while a reader checks and gives back what they made, as a read
// does: no two pieces overlap, none lies outside the arena, every slab but
// the current one empties, and what is left with pages is the current slab
// and the spares.
TEST(Slabs, PiecesClaimedAtOnceNeverOverlapAndEverySlabEmpties) {
    static SlabArena arena;
    // The range reserved first: while one data source reserves it, the
    // others' records come from the heap.
    arena.release(arena.allocate(64));
    constexpr int kProducers = 6;
    constexpr std::uint32_t kPieces = 6000;
    std::mutex handing;
    std::vector<Piece> made;
    std::atomic<int> running{kProducers};
    std::atomic<int> refused{0};
    // The producers hold back while a quarter of the range waits for the
    // reader, so that a 32-bit range is never used up: a piece refused then
    // would come from the heap, and the test would not see it.
    std::atomic<std::size_t> waiting{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (std::uint32_t s = 0; s < kPieces; ++s) {
                while (waiting.load() > SlabArena::kRangeBytes / 4) std::this_thread::yield();
                const std::uint32_t hash = (s + 1) * 2654435761u ^ static_cast<std::uint32_t>(p);
                const std::size_t bytes =
                    (8 + hash % (SlabArena::kLargestPiece - 7)) & ~std::size_t{3};
                waiting += bytes;
                void* memory = arena.allocate(bytes);
                if (memory == nullptr) {
                    ++refused;
                    waiting -= bytes;
                    continue;
                }
                const Piece piece{static_cast<std::uint32_t*>(memory), bytes / 4,
                                  static_cast<std::uint32_t>(p) << 24 | s};
                fillPiece(piece);
                std::lock_guard<std::mutex> guard(handing);
                made.push_back(piece);
            }
            --running;
        });
    }
    std::size_t checked = 0;
    auto readSome = [&] {
        std::vector<Piece> taken;
        {
            std::lock_guard<std::mutex> guard(handing);
            taken.swap(made);
        }
        for (const Piece& piece : taken) {
            ASSERT_TRUE(arena.owns(piece.words));
            ASSERT_TRUE(
                arena.owns(reinterpret_cast<unsigned char*>(piece.words + piece.count) - 1));
            ASSERT_TRUE(pieceIntact(piece)) << "piece " << std::hex << piece.mark << " overrun";
            arena.release(piece.words);
            waiting -= piece.count * 4;
        }
        arena.reclaim();
        checked += taken.size();
    };
    while (running.load() != 0) readSome();
    for (auto& producer : producers) producer.join();
    readSome();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(checked, std::size_t{kProducers} * kPieces);
    // About a gigabyte of pieces went through, in slabs that went back as
    // they emptied: what holds pages now is the current slab and the spares.
    EXPECT_LE(arena.slabsInUse(), 1 + SlabArena::kSpareSlabs);
    EXPECT_GT(arena.slabsGivenBack(), 100u);
    arena.close();
    EXPECT_EQ(arena.allocate(64), nullptr);
}

// The pieces of a slab still hold records after the close: the slab stays
// until they go back, and then goes too.
TEST(Slabs, TheCloseLeavesASlabToThePiecesItStillHolds) {
    static SlabArena arena;
    std::vector<void*> pieces;
    for (int i = 0; i < 3; ++i) pieces.push_back(arena.allocate(1000));
    ASSERT_EQ(arena.slabsInUse(), 1u);
    arena.close();
    EXPECT_EQ(arena.slabsInUse(), 1u);
    arena.release(pieces.data(), pieces.size());
    arena.reclaim();
    EXPECT_EQ(arena.slabsInUse(), 0u);
}

// The sanitizers keep shadow memory for the pages the slabs write.
// ThreadSanitizer gives none of it back with them: there the resident set
// tells nothing. AddressSanitizer keeps an eighth of what they held.
#if defined(__has_feature)
#define QSS_HAS_FEATURE(feature) __has_feature(feature)
#else
#define QSS_HAS_FEATURE(feature) 0
#endif
#if defined(__SANITIZE_THREAD__) || QSS_HAS_FEATURE(thread_sanitizer)
constexpr bool kResidentSetTells = false;
#else
constexpr bool kResidentSetTells = true;
#endif
#if defined(__SANITIZE_ADDRESS__) || QSS_HAS_FEATURE(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// The process's resident set, in bytes.
std::size_t residentBytes() {
    long pages = 0;
    long resident = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

class SlabBacklog : public test::QueueTest {
protected:
    // Queues `count` records of 4 x 256 from a thread of their own, as a
    // driver's: the records come from its arena of the heap, or the slabs.
    static void queueBacklog(int count) {
        std::thread driver([count] {
            sim::Packet packet({4, 256, 256});
            for (int s = 0; s < count; ++s) {
                packet.fill(0, static_cast<std::uint32_t>(s));
                ASSERT_EQ(StreamDataCallback(packet.tag(), packet.get()), 0);
            }
        });
        driver.join();
    }
    int read(int upTo) {
        arrays_.read(upTo);
        return arrays_.records;
    }

private:
    test::ReadArrays arrays_{256, 256 * 1024};
};

// A backlog of about 200 MiB, read in batches as a host that fell behind
// reads it. While the reader is behind, the slabs it empties stay, with
// their pages, as spares for the data sources: freeing pages costs about
// what reading the records does. Once it has caught up, each read gives a
// slice back, and no call pays for the whole backlog; quiet waits and
// counts of the empty queue do too, for a host that no longer reads.
TEST_F(SlabBacklog, ABacklogReadGivesItsMemoryBackASliceACallOnceCaughtUp) {
    if (!kResidentSetTells) GTEST_SKIP() << "the sanitizer's shadow memory stays resident";
    // Within the range, a 32-bit one too: records beyond it come from the
    // heap, which this test does not look at.
    constexpr int kBacklog = sizeof(void*) >= 8 ? 48000 : 12000;
    const SlabArena& slabs = slabArena();
    enum class Quiet { kReads, kWaits, kCounts };
    for (const Quiet by : {Quiet::kReads, Quiet::kWaits, Quiet::kCounts}) {
        const std::size_t before = residentBytes();
        const std::uint32_t slabsBefore = slabs.slabsInUse();
        queueBacklog(kBacklog);
        const std::size_t queued = residentBytes();
        // At least three quarters of the samples' 4 KiB a record, resident.
        ASSERT_GT(queued, before + std::size_t{kBacklog} * 3072);
        for (int read_ = 0; read_ < kBacklog;) {
            const int got = read(256);
            ASSERT_GT(got, 0);
            read_ += got;
        }
        int calls = 0;
        // The current slab, and the spares.
        const std::uint32_t kept = slabsBefore + 1 + SlabArena::kSpareSlabs;
        for (std::uint32_t held = slabs.slabsInUse(); held > kept; held = slabs.slabsInUse()) {
            ASSERT_LT(calls++, 1000) << held << " slabs held";
            switch (by) {
                case Quiet::kReads: EXPECT_EQ(read(256), 0); break;
                case Quiet::kWaits: EXPECT_EQ(WaitForBufferCount(0, 0), 0); break;
                case Quiet::kCounts: EXPECT_EQ(GetBufferCount(), 0); break;
            }
            EXPECT_LE(held - slabs.slabsInUse(), SlabArena::kTrimmedAtOnce);
        }
        // AddressSanitizer's shadow of the slabs' pages stays resident after
        // them, an eighth of what they held.
        const std::size_t shadow = kAddressSanitizer ? (queued - before) / 8 : 0;
        // Under an emulator the resident set is the emulator's own.
        if (test::underEmulator()) continue;
        EXPECT_LT(residentBytes(), before + shadow + 16 * kMiB)
            << static_cast<int>(by) << " (reads, waits, counts): before " << before / kMiB << " MiB, queued "
            << queued / kMiB << " MiB, after " << calls << " quiet calls "
            << residentBytes() / kMiB << " MiB";
    }
}

// A reader that stays behind a stream, round after round (the review's
// case: 20,480 records a round, read 4,096 at a time, a round behind): the
// data sources take the slabs it emptied before fresh ones, so what the
// slabs hold with pages stays within the largest backlog and a few slabs,
// and so does the process; once it catches up, they go back.
TEST_F(SlabBacklog, AReaderThatStaysBehindHoldsNoMoreThanItsLargestBacklog) {
    constexpr int kRound = 20480;
    sim::Packet packet({1, 256, 256});
    std::uint32_t sequence = 0;
    auto send = [&](int count) {
        for (int i = 0; i < count; ++i, ++sequence) {
            packet.fill(0, sequence);
            ASSERT_EQ(StreamDataCallback(packet.tag(), packet.get()), 0);
        }
    };
    auto readRound = [&] {
        for (int left = kRound; left > 0;) {
            const int got = read(std::min(left, 256));
            ASSERT_GT(got, 0);
            left -= got;
        }
    };
    const SlabArena& slabs = slabArena();
    const std::uint32_t slabsBefore = slabs.slabsInUse();
    send(kRound);
    // What a round's records take in the slabs, with the one they began in.
    const std::uint32_t roundOfSlabs = slabs.slabsInUse() - slabsBefore + 1;
    ASSERT_GT(roundOfSlabs, 5u);
    std::size_t firstRound = 0;
    for (int round = 0; round < 40; ++round) {
        send(kRound);
        readRound();
        // Two rounds waited before the read: the largest backlog.
        EXPECT_LE(slabs.slabsInUse(), slabsBefore + 2 * roundOfSlabs + SlabArena::kSpareSlabs + 1)
            << "round " << round;
        if (round == 0) firstRound = residentBytes();
    }
    if (kResidentSetTells) {
        EXPECT_LT(residentBytes(), firstRound + 16 * kMiB);
    }
    readRound();
    const std::uint32_t kept = slabsBefore + 1 + SlabArena::kSpareSlabs;
    for (int quiet = 0; quiet < 1000 && slabs.slabsInUse() > kept; ++quiet) {
        EXPECT_EQ(read(256), 0);
    }
    EXPECT_LE(slabs.slabsInUse(), kept);
}

}  // namespace
}  // namespace qss
