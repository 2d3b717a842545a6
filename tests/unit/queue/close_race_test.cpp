// The close against data sources caught in their claim, and against a read
// that makes spare segments after it: whatever the interleaving, the close
// frees every segment once no data source can reach one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "intake/packet_copy.h"
#include "packet_tree.h"
#include "platform/platform.h"
#include "probes.h"
#include "queue_fixture.h"

namespace qss {
namespace {

// The close's clock: no time passes until every data source has returned
// from its last append, then the grace is over at once. A close that still
// gives up found a claimed position that no append would ever store into,
// with every data source gone.
std::atomic<bool> allReturned{false};
std::atomic<int> closeLooks{0};
std::int64_t untilAllReturned() noexcept {
    if (closeLooks.fetch_add(1) == 0) return 0;
    return allReturned.load() ? (std::int64_t{1} << 40) : 0;
}

// Closes a queue that `producers` threads append to without pause, after a
// reader kept up for a while; true when the close freed every segment.
bool closeFreesAllWithAppendsInFlight(int producers) {
    test::PacketTree packet{{{1, 2, test::ramp(4)}}};
    auto* queue = new RecordQueue();
    const std::int64_t before = test::RecordQueueProbe::segmentsLive();
    allReturned = false;
    closeLooks = 0;
    std::atomic<int> running{0};
    std::atomic<int> returned{0};
    // While the reader reads, the data sources keep within a few segments
    // of it: left to run while its thread waits for a core, they would
    // queue gigabytes. From just before the close they run free.
    constexpr int kMostAhead = 4 * static_cast<int>(kSegmentSlots);
    std::atomic<bool> paced{true};
    std::atomic<int> ahead{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            running.fetch_add(1);
            for (;;) {
                const bool keepUp = paced.load(std::memory_order_relaxed);
                if (keepUp && ahead.load(std::memory_order_relaxed) >= kMostAhead) {
                    std::this_thread::yield();
                    continue;
                }
                QueueEntry* record = nullptr;
                if (CopyStreamPacket(packet.get(), p, record) != 0) continue;
                if (!queue->append(record)) {
                    releaseEntry(record);
                    break;
                }
                if (keepUp) ahead.fetch_add(1, std::memory_order_relaxed);
            }
            if (returned.fetch_add(1) + 1 == producers) allReturned = true;
        });
    }
    while (running.load() < producers) std::this_thread::yield();
    for (int r = 0; r < 20; ++r) {
        Retired retired;
        {
            LockGuard reading(ReadLock);
            queue->take(64, ~std::uint64_t{0}, [](const QueueEntry&) { return true; }, retired);
        }
        for (int i = 0; i < retired.count; ++i) releaseEntry(retired.records[i]);
        ahead.fetch_sub(retired.count, std::memory_order_relaxed);
        queue->tendSegments();
    }
    paced.store(false, std::memory_order_relaxed);
    queue->close(CloseClock(&untilAllReturned, &pauseThread));
    for (std::thread& t : threads) t.join();
    const bool freedAll = test::RecordQueueProbe::segmentsLive() == before;
    if (!freedAll) test::RecordQueueProbe::releaseSegmentsLeft(*queue);
    delete queue;
    return freedAll;
}

// An append whose claim comes before the close reads the tail, but whose
// look at the appends' segment comes after the close marked it closed, is
// refused: no record will ever fill its position. The close must know it.
TEST(CloseRace, EveryPositionBelowTheClosesTailIsStoredOrRefusedAndTheCloseFreesAll) {
    struct Case {
        int producers;
        int closes;
    };
    for (const Case c : {Case{1, 60}, Case{4, 60}, Case{16, 30}}) {
        int gaveUp = 0;
        for (int i = 0; i < c.closes; ++i) {
            if (!closeFreesAllWithAppendsInFlight(c.producers)) ++gaveUp;
        }
        EXPECT_EQ(gaveUp, 0) << "closes that left segments allocated, of " << c.closes
                             << ", with " << c.producers << " data sources";
    }
}

// A read makes the spares it wanted with no lock held, after its take: the
// queue may have closed in between, and emptied its lists already.
TEST(CloseRace, SegmentsMadeAfterTheCloseAreFreed) {
    RecordQueue queue;
    const std::int64_t before = test::RecordQueueProbe::segmentsLive();
    queue.close(CloseClock());
    queue.makeSegments(RecordQueue::kMostMadeAtOnce);
    EXPECT_EQ(test::RecordQueueProbe::segmentsLive() - before, 0);
    test::RecordQueueProbe::releaseSegmentsLeft(queue);
}

}  // namespace
}  // namespace qss
