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

    std::vector<std::uint32_t> next(kProducers, 0);
    std::uint64_t wrong = 0;
    std::uint64_t badStatus = 0;
    std::uint64_t samplesCarried = 0;
    std::uint64_t samplesWritten = 0;
    {
        qss::sim::Source source(server.callback(), options);
        constexpr int kBatch = 512;
        constexpr int kCapacity = kBatch * 8;
        std::vector<double> a(kBatch), b(kBatch), samples(kCapacity);
        std::vector<int> tags(kBatch);
        for (;;) {
            const bool finished = source.finished();
            const int waiting = server.GetBufferCount();
            if (waiting == 0) {
                if (finished) break;
                std::this_thread::yield();
                continue;
            }
            int records = 0;
            int written = 0;
            badStatus += server.ReadStreamingData(waiting < kBatch ? waiting : kBatch, a.data(),
                                                  b.data(), tags.data(), &records, kCapacity,
                                                  samples.data(), &written, 0) != 0;
            std::size_t at = 0;
            for (std::size_t r = 0; r < static_cast<std::size_t>(records); ++r) {
                const std::uint32_t p = qss::sim::producerOfTag(tags[r]);
                if (p >= kProducers) {
                    ++wrong;
                    continue;
                }
                const std::uint32_t s = next[p]++;
                wrong += tags[r] != qss::sim::tagOf(p, s) || a[r] != qss::sim::headerAOf(p, s) ||
                         b[r] != qss::sim::headerBOf(p, s);
                for (std::uint32_t block = 0; block < options.shape.blocks; ++block) {
                    const std::uint32_t n = qss::sim::samplesInBlock(options.shape, p, s, block);
                    for (std::uint32_t i = 0; i < n; ++i, ++at) {
                        wrong += at >= static_cast<std::size_t>(written) ||
                                 samples[at] != qss::sim::sampleValue(p, s, block, i);
                    }
                }
            }
            samplesCarried += at;
            samplesWritten += static_cast<std::uint64_t>(written);
        }
    }
    reading = false;
    for (auto& poller : pollers) poller.join();

    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(badStatus, 0u);
    EXPECT_EQ(samplesWritten, samplesCarried);
    for (std::uint32_t p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer) << p;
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
