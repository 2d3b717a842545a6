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

// Producers that send `packets` each, with no timing, as fast as they can.
qss::sim::SourceOptions producers(std::uint32_t count, const qss::sim::Shape& shape,
                                  std::uint32_t packets) {
    qss::sim::SourceOptions options;
    options.producers = count;
    options.shape = shape;
    options.packetsPerProducer = packets;
    options.timeCallbacks = false;
    return options;
}

TEST(Module, LoadsEmptyAndHandsOutAStableCallback) {
    auto server = load();
    EXPECT_EQ(server->GetBufferCount(), 0);
    const std::intptr_t address = server->StartServer();
    EXPECT_NE(address, 0);
    EXPECT_EQ(server->StartServer(), address);
    EXPECT_EQ(server->GetBufferCount(), 0);
}

// The module a host loads is the version its header states.
TEST(Module, IsTheVersionItsHeaderStates) {
    auto server = load();
    ASSERT_NE(server->GetServerVersion, nullptr);
    EXPECT_EQ(server->GetServerVersion(),
              QSS_VERSION_MAJOR * 10000 + QSS_VERSION_MINOR * 100 + QSS_VERSION_PATCH);
}

// Data-source threads and a host reader move tens of thousands of records;
// every tag, header and sample is checked, and per-producer order.
TEST(Module, StreamsEveryRecordIntactFromSourceToHost) {
    auto server = load();
    constexpr std::uint32_t kProducers = 3;
    constexpr std::uint32_t kPackets = 15000;
    const qss::sim::Shape shape{3, 0, 64};

    qss::sim::Reader reader(shape, kProducers, 64);
    {
        qss::sim::Source source(server->callback(), producers(kProducers, shape, kPackets));
        reader.readUntilDone(server->GetBufferCount, server->ReadStreamingData,
                             [&] { return source.finished(); });
    }
    EXPECT_EQ(reader.badStatuses, 0u);
    EXPECT_EQ(reader.shortReads, 0u) << "a read took fewer records than the count reported";
    EXPECT_EQ(reader.checker.tally().wrong, 0u);
    EXPECT_EQ(reader.checker.tally().duplicated, 0u);
    EXPECT_EQ(reader.checker.tally().outOfOrder, 0u);
    EXPECT_EQ(reader.samplesWritten, reader.samplesCarried);
    for (std::uint32_t p = 0; p < kProducers; ++p) {
        EXPECT_EQ(reader.checker.next(p), kPackets) << p;
        EXPECT_EQ(reader.checker.lost(p, kPackets), 0u) << p;
    }
}

// One record per read into an array of exactly the size the module gives for
// the next record, while a data source keeps adding: every record whole,
// nothing dropped, and no sample array larger than its record.
TEST(Module, NextRecordSampleCountSizesAOneRecordReadExactly) {
    auto server = load();
    EXPECT_EQ(server->GetNextRecordSampleCount(), 0);
    constexpr std::uint32_t kPackets = 3000;
    const qss::sim::Shape shape{3, 0, 700};  // records of 0 to 2100 samples
    qss::sim::Source source(server->callback(), producers(1, shape, kPackets));

    qss::sim::RecordChecker checker(shape, 1);
    std::uint32_t read = 0;
    while (read < kPackets) {
        const bool last = source.finished();
        const int waiting = server->GetBufferCount();
        if (waiting == 0) {
            ASSERT_FALSE(last && read < kPackets) << "records went missing";
            continue;
        }
        const int next = server->GetNextRecordSampleCount();
        const std::uint64_t expected = qss::sim::samplesInPacket(shape, 0, read);
        ASSERT_EQ(next, static_cast<int>(expected)) << "record " << read;
        std::vector<double> samples(static_cast<std::size_t>(expected));
        double a = 0, b = 0;
        int tag = 0, records = 0, written = 0;
        ASSERT_EQ(
            server->ReadStreamingData(1, &a, &b, &tag, &records, next, samples.data(), &written, 0),
            0);
        ASSERT_EQ(records, 1);
        ASSERT_EQ(tag, qss::sim::tagOf(0, read));
        ASSERT_EQ(written, next);
        checker.check({records, written, &a, &b, &tag, samples.data()});
        ++read;
    }
    EXPECT_EQ(checker.tally().wrong, 0u);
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
    constexpr std::uint32_t kProducers = 2;
    constexpr std::uint32_t kPackets = 6000;
    constexpr int kReaders = 3;
    constexpr int kBite = 4;
    const qss::sim::Shape shape{2, 1, 6};

    std::vector<qss::sim::Reader> readers(kReaders, qss::sim::Reader(shape, kProducers, kBite));
    {
        qss::sim::Source source(server.callback(), producers(kProducers, shape, kPackets));
        std::vector<std::thread> threads;
        for (qss::sim::Reader& reader : readers) {
            threads.emplace_back([&] {
                while (!source.finished() || server.GetBufferCount() > 0) {
                    reader.readOnce(server.ReadStreamingData, kBite);
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }
    qss::sim::RecordChecker all(shape, kProducers);
    for (const qss::sim::Reader& reader : readers) {
        EXPECT_EQ(reader.badStatuses, 0u);
        EXPECT_EQ(reader.samplesWritten, reader.samplesCarried);
        EXPECT_EQ(reader.checker.tally().outOfOrder, 0u);
        all.merge(reader.checker);
    }
    EXPECT_EQ(all.tally().wrong, 0u);
    EXPECT_EQ(all.tally().duplicated, 0u) << "records taken more than once";
    for (std::uint32_t p = 0; p < kProducers; ++p) {
        EXPECT_EQ(all.lost(p, kPackets), 0u) << p;
        EXPECT_EQ(all.next(p), kPackets) << p << ": a sequence never sent";
    }
}

}  // namespace
