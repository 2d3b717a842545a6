// Load and lifetime under stress, through the module as a host loads it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "module_loader.h"
#include "sim_source.h"

namespace {

using qss::host::Module;

// Four producers send a million small packets in all, while one reader
// drains and two more threads keep asking for the counts. Every record must
// arrive exactly once, in order per producer, with its tag, headers and every
// sample right, and the samples written must be exactly those the records
// carry; nothing may be dropped.
TEST(Stress, MillionSmallPacketsArriveExactlyOnceInOrder) {
    Module server(qss::host::modulePathForTests());
    constexpr std::uint32_t kProducers = 4;
    constexpr std::uint32_t kPerProducer = 250000;

    qss::sim::SourceOptions options;
    options.producers = kProducers;
    options.shape = {2, 0, 4};
    options.packetsPerProducer = kPerProducer;
    options.timeCallbacks = false;

    // Failures seen by the polling threads, reported by the test's own thread.
    std::atomic<bool> reading{true};
    std::atomic<std::uint64_t> polls{0};
    std::atomic<std::uint64_t> badCounts{0};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 2; ++i) {
        pollers.emplace_back([&] {
            while (reading) {
                server.GetBufferCount();
                server.GetBufferSampleCount();
                badCounts += server.GetDroppedCount() != 0;
                ++polls;
            }
        });
    }

    qss::sim::Reader reader(options.shape, kProducers, 512);
    {
        qss::sim::Source source(server.callback(), options);
        reader.readUntilDone(server.GetBufferCount, server.ReadStreamingData,
                             [&] { return source.finished(); });
    }
    reading = false;
    for (auto& poller : pollers) poller.join();

    const qss::sim::RecordChecker::Tally& tally = reader.checker.tally();
    EXPECT_EQ(tally.wrong + tally.duplicated + tally.outOfOrder, 0u);
    EXPECT_EQ(reader.badStatuses, 0u);
    EXPECT_EQ(reader.samplesWritten, reader.samplesCarried);
    for (std::uint32_t p = 0; p < kProducers; ++p) {
        EXPECT_EQ(reader.checker.next(p), kPerProducer) << p;
        EXPECT_EQ(reader.checker.lost(p, kPerProducer), 0u) << p;
    }
    EXPECT_EQ(server.GetDroppedCount(), 0);
    EXPECT_EQ(badCounts.load(), 0u);
    EXPECT_GT(polls.load(), 0u);
}

// A hundred rounds of load, stream, unload with records still queued, in one
// process. Leak checkers run this one too.
TEST(Lifetime, HundredLoadStreamUnloadCyclesWithRecordsLeftQueued) {
    qss::sim::Packet packet({3, 1, 64});
    for (int round = 0; round < 100; ++round) {
        Module server(qss::host::modulePathForTests());
        ASSERT_EQ(server.GetBufferCount(), 0) << "round " << round;
        for (std::uint32_t s = 0; s < 20; ++s) {
            packet.fill(0, s);
            server.callback()(packet.tag(), packet.get());
        }
        double a[5], b[5], samples[64];
        int tags[5], records = 0, written = 0;
        server.ReadStreamingData(5, a, b, tags, &records, 64, samples, &written, 0);
        ASSERT_EQ(records, 5);
        ASSERT_EQ(server.GetBufferCount(), 15);
    }
}

}  // namespace
