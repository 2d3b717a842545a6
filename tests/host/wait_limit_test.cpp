// Waiting for records and capping the queue's memory, as a host does it:
// through the loaded module's exports, with the data source on a thread of
// its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "module_loader.h"
#include "sim_source.h"

namespace {

using qss::host::Module;

class WaitAndLimit : public testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<Module>(qss::host::modulePathForTests());
        ASSERT_NE(server_->WaitForBufferCount, nullptr);
        ASSERT_NE(server_->SetBufferLimit, nullptr);
        drain();
    }
    void TearDown() override {
        server_->SetBufferLimit(0);
        drain();
    }

    // Sends `count` packets of `shape` from a thread of their own, as a
    // data source would, numbered from `first`.
    std::thread send(const qss::sim::Shape& shape, std::uint32_t first, std::uint32_t count) {
        const auto callback = server_->callback();
        return std::thread([=] {
            qss::sim::Packet packet(shape);
            for (std::uint32_t s = first; s < first + count; ++s) {
                packet.fill(0, s);
                callback(packet.tag(), packet.get());
            }
        });
    }

    // Reads everything waiting; the tags, in order.
    std::vector<int> drain() {
        std::vector<int> all;
        std::vector<double> a(256), b(256), samples(1 << 20);
        std::vector<int> tags(256);
        for (;;) {
            int records = 0;
            int written = 0;
            server_->ReadStreamingData(256, a.data(), b.data(), tags.data(), &records,
                                       static_cast<int>(samples.size()), samples.data(), &written,
                                       0);
            if (records == 0) return all;
            all.insert(all.end(), tags.begin(), tags.begin() + records);
        }
    }

    std::unique_ptr<Module> server_;
};

TEST_F(WaitAndLimit, AWaitReturnsOnceItsMinimumHasArrived) {
    std::atomic<int> seen{-1};
    std::thread host([&] { seen = server_->WaitForBufferCount(300, -1); });
    std::thread source = send({2, 10, 40}, 0, 300);
    source.join();
    host.join();
    EXPECT_GE(seen.load(), 300);
    EXPECT_EQ(drain().size(), 300u);
}

TEST_F(WaitAndLimit, AWaitReturnsAtOnceWhenEnoughWaitAndWithFewerWhenTheTimeIsUp) {
    EXPECT_EQ(server_->WaitForBufferCount(0, -1), 0);
    EXPECT_EQ(server_->WaitForBufferCount(1, 0), 0);
    EXPECT_EQ(server_->WaitForBufferCount(1, 5), 0);  // five milliseconds of waiting
    send({1, 16, 16}, 0, 3).join();
    EXPECT_EQ(server_->WaitForBufferCount(3, -1), 3);
    EXPECT_EQ(server_->WaitForBufferCount(2, 5), 3);
    EXPECT_EQ(server_->WaitForBufferCount(4, 5), 3);
}

// Twelve threads, more than there are cores, wait with short timeouts on an
// empty queue, through the module on the system's clock: none returns below
// its minimum before its timeout has passed, whatever part of a millisecond
// its wait began in.
TEST_F(WaitAndLimit, NoWaitTimesOutEarly) {
    constexpr int kWaiters = 12;
    constexpr int kWaits = 40;
    std::atomic<int> early{0};
    std::vector<std::thread> waiters;
    for (int w = 0; w < kWaiters; ++w) {
        waiters.emplace_back([&, w] {
            for (int i = 0; i < kWaits; ++i) {
                const int timeout = 1 + (i + w) % 3;
                const auto started = std::chrono::steady_clock::now();
                const int got = server_->WaitForBufferCount(1, timeout);
                const auto took = std::chrono::steady_clock::now() - started;
                if (got < 1 && took < std::chrono::milliseconds(timeout)) ++early;
            }
        });
    }
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(early.load(), 0);
}

TEST_F(WaitAndLimit, ALimitDropsNewPacketsCountedAndKeepsEveryQueuedOneIntact) {
    EXPECT_EQ(server_->SetBufferLimit(1), 0);
    EXPECT_EQ(server_->SetBufferLimit(-7), 1);
    const int dropped = server_->GetDroppedCount();
    send({4, 4000, 4000}, 0, 40).join();  // 64 KB of samples a packet
    const int queued = server_->GetBufferCount();
    EXPECT_GT(queued, 0);
    EXPECT_LT(queued, 40);
    EXPECT_EQ(server_->GetDroppedCount() - dropped, 40 - queued);
    const std::vector<int> tags = drain();
    ASSERT_EQ(tags.size(), static_cast<std::size_t>(queued));
    for (int i = 0; i < queued; ++i) {
        EXPECT_EQ(tags[static_cast<std::size_t>(i)],
                  qss::sim::tagOf(0, static_cast<std::uint32_t>(i)));
    }
    EXPECT_EQ(server_->SetBufferLimit(0), 1);
    send({4, 4000, 4000}, 0, 40).join();
    EXPECT_EQ(server_->GetBufferCount(), 40);
}

}  // namespace
