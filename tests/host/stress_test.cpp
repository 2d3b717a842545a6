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
// arrive exactly once, in order per producer, and nothing may be dropped.
TEST(Stress, MillionSmallPacketsArriveExactlyOnceInOrder) {
    Module server(qss::host::builtModulePath());
    constexpr std::uint32_t kProducers = 4;
    constexpr std::uint32_t kPerProducer = 250000;

    qss::sim::SourceOptions options;
    options.producers = kProducers;
    options.shape = {1, 0, 4};
    options.packetsPerProducer = kPerProducer;
    options.timeCallbacks = false;

    std::atomic<bool> reading{true};
    std::atomic<std::uint64_t> polls{0};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 2; ++i) {
        pollers.emplace_back([&] {
            while (reading) {
                EXPECT_GE(server.GetBufferCount(), 0);
                EXPECT_EQ(server.GetDroppedCount(), 0);
                ++polls;
            }
        });
    }

    std::vector<std::uint32_t> next(kProducers, 0);
    std::uint64_t wrong = 0;
    {
        qss::sim::Source source(server.callback(), options);
        constexpr int kBatch = 512;
        std::vector<double> a(kBatch), b(kBatch), samples(kBatch * 4);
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
            server.ReadStreamingData(waiting < kBatch ? waiting : kBatch, a.data(), b.data(),
                                     tags.data(), &records, kBatch * 4, samples.data(), &written,
                                     0);
            std::size_t at = 0;
            for (std::size_t r = 0; r < static_cast<std::size_t>(records); ++r) {
                const std::uint32_t p = qss::sim::producerOfTag(tags[r]);
                if (p >= kProducers) {
                    ++wrong;
                    continue;
                }
                const std::uint32_t s = next[p]++;
                wrong += tags[r] != qss::sim::tagOf(p, s) || a[r] != qss::sim::headerAOf(p, s);
                const std::uint32_t n = qss::sim::samplesInBlock(options.shape, p, s, 0);
                for (std::uint32_t i = 0; i < n; ++i) {
                    wrong += samples[at++] != qss::sim::sampleValue(p, s, 0, i);
                }
            }
        }
    }
    reading = false;
    for (auto& poller : pollers) poller.join();

    EXPECT_EQ(wrong, 0u);
    for (std::uint32_t p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer) << p;
    EXPECT_EQ(server.GetDroppedCount(), 0);
    EXPECT_GT(polls.load(), 0u);
}

// A hundred rounds of load, stream, unload with records still queued, in one
// process. Leak checkers run this one too.
TEST(Lifetime, HundredLoadStreamUnloadCyclesWithRecordsLeftQueued) {
    qss::sim::Packet packet({3, 1, 64});
    for (int round = 0; round < 100; ++round) {
        Module server(qss::host::builtModulePath());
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
