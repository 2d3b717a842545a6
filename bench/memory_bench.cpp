// The process's memory after a burst (Linux: resident set from /proc). Two
// paced producers send 120 MB/s of mixed sizes; the host reads as the
// stream comes, then stalls for 3 s, then catches up; the stream goes on
// for a second after the backlog has drained, and stops. The resident set
// is taken before the burst, at its peak, a second after the backlog
// drained, a second after the stream stopped, and 5 s after the drain,
// against the targets: the spares' budget plus 16 MiB above the level
// before the burst, and 16 MiB for the idle library.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "intake/data_callback.h"
#include "spares/heap.h"
#include "spares/spare_pool.h"
#include "sim_source.h"

namespace qss::bench {
namespace {

void keepEverything() noexcept {}

enum Host { kCountsEveryMillisecond, kWaitsThenReads };

constexpr double kPacketsPerSecond = 9600;  // about 120 MB/s of the shapes below
constexpr double kSteadySeconds = 0.5;
constexpr double kStallSeconds = 3;
constexpr double kSettleSeconds = 1;
constexpr double kIdleSeconds = 5;

void BM_ResidentAfterBurst(benchmark::State& state) {
    const auto host = static_cast<Host>(state.range(0));
    const bool giveBack = state.range(1) != 0;
    void (*const previous)() noexcept = heap::giveBackFreeMemory;
    if (!giveBack) heap::giveBackFreeMemory = &keepEverything;
    for (auto _ : state) {
        discardQueue();
        // The host's arrays, made and touched before anything is measured.
        HostArrays arrays(4096, 2048);
        std::atomic<bool> streaming{true};
        std::atomic<bool> stalled{false};
        std::atomic<bool> hostDone{false};
        std::atomic<int> backlog{0};
        const auto start = Clock::now();
        auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };

        std::vector<std::thread> producers;
        for (std::uint32_t p = 0; p < 2; ++p) {
            producers.emplace_back([&, p] {
                std::vector<sim::Packet> packets;
                for (const sim::Shape& shape :
                     {sim::Shape{4, 64, 512}, sim::Shape{1, 16, 16}, sim::Shape{8, 1024, 1024}}) {
                    packets.emplace_back(shape);
                }
                const double interval = 2 / kPacketsPerSecond;
                for (std::uint32_t s = 0; streaming.load(std::memory_order_relaxed); ++s) {
                    sleepUntil(start, s * interval);
                    sim::Packet& packet = packets[s % packets.size()];
                    packet.fill(p, s);
                    StreamDataCallback(packet.tag(), packet.get());
                }
            });
        }
        std::thread reader([&] {
            auto next = Clock::now();
            while (!hostDone.load(std::memory_order_relaxed)) {
                if (stalled.load(std::memory_order_relaxed)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                if (host == kWaitsThenReads) {
                    arrays.readAll(WaitForBufferCount(1, 100));
                } else {
                    next += std::chrono::milliseconds(1);
                    std::this_thread::sleep_until(next);
                    arrays.readAll(GetBufferCount());
                }
                backlog.store(GetBufferCount(), std::memory_order_relaxed);
                next = std::max(next, Clock::now() - std::chrono::milliseconds(1));
            }
        });

        auto sleepFor = [](double seconds) {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        };
        sleepFor(kSteadySeconds);
        const double before = residentMiB();
        stalled = true;
        double peak = before;
        const double stallEnds = since() + kStallSeconds;
        while (since() < stallEnds) {
            peak = std::max(peak, residentMiB());
            sleepFor(0.05);
        }
        backlog = GetBufferCount();
        stalled = false;
        const double resumed = since();
        // Drained: less than a read's worth waits.
        while (backlog.load(std::memory_order_relaxed) >= 64) {
            peak = std::max(peak, residentMiB());
            sleepFor(0.001);
        }
        const double drainSeconds = since() - resumed;
        sleepFor(kSettleSeconds);
        const double afterDrain = residentMiB();
        streaming = false;
        for (auto& producer : producers) producer.join();
        sleepFor(kSettleSeconds);
        const double afterStop = residentMiB();
        // An idle library: 5 s after the drain, the stream quiet since 1 s
        // after it, the host still waiting or reading.
        sleepFor(kIdleSeconds - 2 * kSettleSeconds);
        const double idle = residentMiB();
        hostDone = true;
        reader.join();
        discardQueue();

        state.counters["before_mib"] = before;
        state.counters["peak_over_mib"] = peak - before;
        state.counters["drain_s"] = drainSeconds;
        state.counters["after_drain_over_mib"] = afterDrain - before;
        state.counters["after_stop_over_mib"] = afterStop - before;
        state.counters["idle_5s_over_mib"] = idle - before;
        state.counters["target_over_mib"] = static_cast<double>(kSpareBudget >> 20) + 16;
    }
    heap::giveBackFreeMemory = previous;
}

BENCHMARK(BM_ResidentAfterBurst)
    ->ArgNames({"host", "give_back"})
    ->ArgsProduct({{kCountsEveryMillisecond, kWaitsThenReads}, {1, 0}})
    ->Apply(runOnce);

}  // namespace
}  // namespace qss::bench
