// The module as a host sees it: loaded by path, called by decorated names,
// fed through the callback address, unloaded.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "module_loader.h"
#include "sim_source.h"

namespace {

using qss::host::Module;

std::unique_ptr<Module> load() {
    return std::make_unique<Module>(qss::host::modulePathForTests());
}

// Joins data-source threads however the test leaves its scope, so that a
// failed assertion reports instead of ending the process.
struct JoinAll {
    std::vector<std::thread>& threads;
    ~JoinAll() {
        for (auto& t : threads) {
            if (t.joinable()) t.join();
        }
    }
};

TEST(Module, LoadsEmptyAndHandsOutAStableCallback) {
    auto server = load();
    EXPECT_EQ(server->GetBufferCount(), 0);
    const std::intptr_t address = server->StartServer();
    EXPECT_NE(address, 0);
    EXPECT_EQ(server->StartServer(), address);
    EXPECT_EQ(server->GetBufferCount(), 0);
}

// Data-source threads and a host reader move tens of thousands of records;
// every tag, header and sample is checked, and per-producer order.
TEST(Module, StreamsEveryRecordIntactFromSourceToHost) {
    auto server = load();
    const auto callback = server->callback();
    constexpr std::uint32_t kProducers = 3;
    constexpr std::uint32_t kPackets = 15000;
    const qss::sim::Shape shape{3, 0, 64};

    std::atomic<std::uint32_t> running{kProducers};
    std::vector<std::thread> producers;
    JoinAll joinProducers{producers};
    for (std::uint32_t p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            qss::sim::Packet packet(shape);
            for (std::uint32_t s = 0; s < kPackets; ++s) {
                packet.fill(p, s);
                callback(packet.tag(), packet.get());
            }
            --running;
        });
    }

    std::vector<std::uint32_t> next(kProducers, 0);
    std::uint64_t mismatches = 0;
    constexpr int kBatch = 64;
    std::vector<double> headerA(kBatch), headerB(kBatch), samples(kBatch * 3 * 64);
    std::vector<int> tags(kBatch);
    for (;;) {
        const bool finished = running == 0;
        const int waiting = server->GetBufferCount();
        if (waiting == 0 && finished) break;
        const int ask = waiting < kBatch ? waiting : kBatch;
        int records = 0;
        int written = 0;
        ASSERT_EQ(server->ReadStreamingData(ask, headerA.data(), headerB.data(), tags.data(),
                                            &records, static_cast<int>(samples.size()),
                                            samples.data(), &written, 0),
                  0);
        ASSERT_EQ(records, ask);
        std::size_t at = 0;
        for (std::size_t r = 0; r < static_cast<std::size_t>(records); ++r) {
            const std::uint32_t p = qss::sim::producerOfTag(tags[r]);
            ASSERT_LT(p, kProducers);
            const std::uint32_t s = next[p]++;
            ASSERT_EQ(tags[r], qss::sim::tagOf(p, s));
            ASSERT_EQ(headerA[r], qss::sim::headerAOf(p, s));
            ASSERT_EQ(headerB[r], qss::sim::headerBOf(p, s));
            for (std::uint32_t b = 0; b < shape.blocks; ++b) {
                const std::uint32_t n = qss::sim::samplesInBlock(shape, p, s, b);
                for (std::uint32_t i = 0; i < n; ++i) {
                    mismatches += samples[at++] != qss::sim::sampleValue(p, s, b, i);
                }
            }
        }
        ASSERT_EQ(at, static_cast<std::size_t>(written));
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(mismatches, 0u);
    for (std::uint32_t count : next) EXPECT_EQ(count, kPackets);
}

// One record per read into an array of exactly the size the module gives for
// the next record, while a data source keeps adding: every record whole,
// nothing dropped, and no sample array larger than its record.
TEST(Module, NextRecordSampleCountSizesAOneRecordReadExactly) {
    auto server = load();
    const auto callback = server->callback();
    EXPECT_EQ(server->GetNextRecordSampleCount(), 0);
    constexpr std::uint32_t kPackets = 3000;
    const qss::sim::Shape shape{3, 0, 700};  // records of 0 to 2100 samples
    std::atomic<bool> finished{false};
    std::vector<std::thread> producer;
    JoinAll joinProducer{producer};
    producer.emplace_back([&] {
        qss::sim::Packet packet(shape);
        for (std::uint32_t s = 0; s < kPackets; ++s) {
            packet.fill(0, s);
            callback(packet.tag(), packet.get());
        }
        finished = true;
    });

    std::uint32_t read = 0;
    std::uint64_t mismatches = 0;
    while (read < kPackets) {
        const bool last = finished;
        const int waiting = server->GetBufferCount();
        if (waiting == 0) {
            ASSERT_FALSE(last && read < kPackets) << "records went missing";
            continue;
        }
        const int next = server->GetNextRecordSampleCount();
        std::uint32_t expected = 0;
        for (std::uint32_t b = 0; b < shape.blocks; ++b) {
            expected += qss::sim::samplesInBlock(shape, 0, read, b);
        }
        ASSERT_EQ(next, static_cast<int>(expected)) << "record " << read;
        std::vector<double> samples(expected);
        double a = 0, b = 0;
        int tag = 0, records = 0, written = 0;
        ASSERT_EQ(
            server->ReadStreamingData(1, &a, &b, &tag, &records, next, samples.data(), &written, 0),
            0);
        ASSERT_EQ(records, 1);
        ASSERT_EQ(tag, qss::sim::tagOf(0, read));
        ASSERT_EQ(written, next);
        std::size_t at = 0;
        for (std::uint32_t block = 0; block < shape.blocks; ++block) {
            const std::uint32_t n = qss::sim::samplesInBlock(shape, 0, read, block);
            for (std::uint32_t i = 0; i < n; ++i) {
                mismatches += samples[at++] != qss::sim::sampleValue(0, read, block, i);
            }
        }
        ++read;
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(server->GetNextRecordSampleCount(), 0);
}

}  // namespace

namespace {

// A packet written byte by byte at the driver's 32-bit offsets, without the
// library's declarations: proves those declarations match the driver's
// layout. StreamPacket is 20 bytes, StreamBlock 44.
TEST(Module, ReadsAPacketLaidOutByteByByteAtTheDriversOffsets) {
    if (sizeof(void*) != 4) GTEST_SKIP() << "the driver's layout is the 32-bit one";

    alignas(8) unsigned char packet[20];
    alignas(8) unsigned char blocks[2][44];
    alignas(8) unsigned char pointerArray[2 * 4];
    const float samples0[3] = {1.5f, -2.0f, 3.25f};
    const float samples1[2] = {7.0f, 8.0f};

    auto put32 = [](unsigned char* at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
    };
    auto putPointer = [&](unsigned char* at, const void* pointer) {
        put32(at, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer)));
    };
    std::memset(packet, 0xEE, sizeof packet);
    std::memset(blocks, 0xEE, sizeof blocks);
    put32(packet + 0, 2);                  // blockCount
    putPointer(packet + 4, pointerArray);  // blocks
    putPointer(pointerArray + 0, blocks[0]);
    putPointer(pointerArray + 4, blocks[1]);
    put32(blocks[0] + 4, 0xFFFFFFFFu);     // headerA
    put32(blocks[0] + 8, 123456u);         // headerB
    put32(blocks[0] + 16, 3);              // sampleCount
    putPointer(blocks[0] + 20, samples0);  // samples
    put32(blocks[1] + 4, 1);
    put32(blocks[1] + 8, 2);
    put32(blocks[1] + 16, 2);
    putPointer(blocks[1] + 20, samples1);

    Module server(qss::host::modulePathForTests());
    server.callback()(77, reinterpret_cast<const StreamPacket*>(packet));
    ASSERT_EQ(server.GetBufferCount(), 1);

    double a = 0, b = 0, out[8] = {};
    int tag = 0, records = 0, written = 0;
    ASSERT_EQ(server.ReadStreamingData(1, &a, &b, &tag, &records, 8, out, &written, 0), 0);
    EXPECT_EQ(records, 1);
    EXPECT_EQ(tag, 77);
    EXPECT_EQ(a, 4294967295.0);
    EXPECT_EQ(b, 123456.0);
    ASSERT_EQ(written, 5);
    const double expected[5] = {1.5, -2.0, 3.25, 7.0, 8.0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], expected[i]) << i;
}

}  // namespace

namespace {

// On the 32-bit product StartServer is declared to return an int: a host
// that keeps the value in an int and calls through it must reach the
// callback.
TEST(Module, StartServerValueKeptInAnIntCallsTheCallback) {
    if (sizeof(void*) != sizeof(int))
        GTEST_SKIP() << "an address fits an int on 32-bit targets only";
    Module server(qss::host::modulePathForTests());
    const int address = static_cast<int>(server.StartServer());
    const auto callback =
        reinterpret_cast<qss::host::CallbackFunction>(static_cast<std::intptr_t>(address));
    qss::sim::Packet packet({1, 3, 3});
    packet.fill(0, 0);
    EXPECT_EQ(callback(packet.tag(), packet.get()), 0);
    EXPECT_EQ(server.GetBufferCount(), 1);
}

// The module's own locks (critical sections on Windows) under producers and
// readers that overlap: every record is taken exactly once, whole.
TEST(Module, OverlappingReadersTakeEveryRecordExactlyOnce) {
    Module server(qss::host::modulePathForTests());
    const auto callback = server.callback();
    constexpr std::uint32_t kProducers = 2;
    constexpr std::uint32_t kPackets = 6000;
    constexpr int kReaders = 3;
    const qss::sim::Shape shape{2, 1, 6};

    std::atomic<int> producing{kProducers};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (std::uint32_t p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            qss::sim::Packet packet(shape);
            ++ready;
            while (ready < kReaders + static_cast<int>(kProducers)) std::this_thread::yield();
            for (std::uint32_t s = 0; s < kPackets; ++s) {
                packet.fill(p, s);
                callback(packet.tag(), packet.get());
            }
            --producing;
        });
    }
    // Counted by the readers, checked by the test's thread.
    std::vector<std::atomic<int>> times(kProducers * kPackets);
    std::atomic<std::uint64_t> damaged{0};
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&] {
            constexpr int kBite = 4;
            double a[kBite], b[kBite], samples[kBite * 12];
            int tags[kBite];
            ++ready;
            while (ready < kReaders + static_cast<int>(kProducers)) std::this_thread::yield();
            while (producing > 0 || server.GetBufferCount() > 0) {
                int records = 0;
                int written = 0;
                damaged += server.ReadStreamingData(kBite, a, b, tags, &records, kBite * 12,
                                                    samples, &written, 0) != 0;
                int at = 0;
                for (int i = 0; i < records; ++i) {
                    const std::uint32_t p = qss::sim::producerOfTag(tags[i]);
                    const auto s = static_cast<std::uint32_t>(a[i]);
                    if (p >= kProducers || s >= kPackets) {
                        ++damaged;
                        continue;
                    }
                    ++times[p * kPackets + s];
                    for (std::uint32_t block = 0; block < shape.blocks; ++block) {
                        const std::uint32_t n = qss::sim::samplesInBlock(shape, p, s, block);
                        for (std::uint32_t k = 0; k < n; ++k, ++at) {
                            damaged += samples[at] != qss::sim::sampleValue(p, s, block, k);
                        }
                    }
                }
                damaged += at != written;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(damaged.load(), 0u);
    std::uint64_t notOnce = 0;
    for (const auto& count : times) notOnce += count.load() != 1;
    EXPECT_EQ(notOnce, 0u);
}

}  // namespace
