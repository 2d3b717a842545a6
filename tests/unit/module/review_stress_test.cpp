// More data sources than cores, readers that pin large heads and read one
// record at a time, and counts from other threads, all at once on the
// process's queue: every record arrives whole, once and in order, and no
// memory is read after it went back (run it under the sanitizers). Then the
// same with an unload in the middle, in a child process: nothing is freed
// twice or read after the close freed it.
#include <gtest/gtest.h>
#include <quorlan/streaming_server.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "intake/data_callback.h"
#include "platform/platform.h"
#include "queue_fixture.h"
#include "sim_source.h"

namespace qss {
namespace {

// Small records, and now and then one large enough to be converted with the
// readers' lock let go, pinned as the head.
constexpr sim::Shape kShape{1, 16, 40000};
constexpr std::uint32_t kProducers = 3;
constexpr int kPerProducer = 3000;

struct Reader {
    int perRead;
    sim::RecordChecker checker{kShape, kProducers};
    std::vector<double> a, b, samples;
    std::vector<int> tags;
    explicit Reader(int records)
        : perRead(records),
          a(static_cast<std::size_t>(records)),
          b(a),
          samples(static_cast<std::size_t>(records) * kShape.maxSamples),
          tags(static_cast<std::size_t>(records)) {}
    int read() {
        int records = 0;
        int written = 0;
        ReadStreamingData(perRead, a.data(), b.data(), tags.data(), &records,
                          static_cast<int>(samples.size()), samples.data(), &written, 0);
        sim::Batch batch{records, written, a.data(), b.data(), tags.data(), samples.data()};
        checker.check(batch);
        return records;
    }
};

struct StressRun {
    std::atomic<int> producing{0};
    std::atomic<bool> stop{false};
    std::atomic<long> counts{0};
    std::vector<std::thread> threads;
    std::vector<Reader> readers;

    void start() {
        readers.emplace_back(8);
        readers.emplace_back(1);
        producing = kProducers;
        for (std::uint32_t p = 0; p < kProducers; ++p) {
            threads.emplace_back([this, p] {
                sim::Packet packet(kShape);
                for (int s = 0; s < kPerProducer; ++s) {
                    packet.fill(p, static_cast<std::uint32_t>(s));
                    StreamDataCallback(packet.tag(), packet.get());
                    if (s % 64 == 0) std::this_thread::yield();
                }
                --producing;
            });
        }
        for (Reader& reader : readers) {
            threads.emplace_back([this, &reader] {
                while (!stop.load()) {
                    if (reader.read() == 0 && producing.load() == 0) {
                        // One more look: the last appends may have linked since.
                        if (reader.read() == 0 && GetBufferCount() == 0) break;
                    }
                }
            });
        }
        threads.emplace_back([this] {
            while (!stop.load() && (producing.load() != 0 || GetBufferCount() != 0)) {
                GetBufferCount();
                GetBufferSampleCount();
                GetNextRecordSampleCount();
                ++counts;
            }
        });
    }
    void join() {
        for (std::thread& t : threads) t.join();
    }
};

TEST(ReviewStress, ProducersReadersAndCountsTogether) {
    test::drainQueue();
    StressRun run;
    run.start();
    run.join();
    sim::RecordChecker all(kShape, kProducers);
    for (Reader& r : run.readers) {
        for (const std::string& p : r.checker.problems()) ADD_FAILURE() << p;
        EXPECT_EQ(r.checker.tally().wrong, 0u);
        EXPECT_EQ(r.checker.tally().outOfOrder, 0u);
        all.merge(r.checker);
    }
    EXPECT_EQ(all.tally().duplicated, 0u);
    for (std::uint32_t p = 0; p < kProducers; ++p) EXPECT_EQ(all.lost(p, kPerProducer), 0u) << p;
    EXPECT_EQ(GetBufferCount(), 0);
    test::drainQueue();
}

[[noreturn]] void unloadInTheMiddle() {
    StressRun run;
    run.start();
    while (run.producing.load() == static_cast<int>(kProducers) && GetBufferCount() < 200) {
        std::this_thread::yield();
    }
    releaseAtUnload();
    releaseAtUnload();
    run.stop = true;
    run.join();
    for (Reader& r : run.readers) {
        if (r.checker.tally().wrong != 0 || r.checker.tally().outOfOrder != 0) std::_Exit(3);
    }
    std::_Exit(GetBufferCount() == 0 ? 0 : 4);
}

TEST(ReviewStressDeathTest, UnloadWithProducersReadersAndCountsRunning) {
    for (int i = 0; i < 5; ++i) {
        EXPECT_EXIT(unloadInTheMiddle(), testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace qss
