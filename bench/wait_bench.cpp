// What a waiting host costs, and whom. The data source's callback while a
// host waits for each record, against the same host polling, alternating in
// one run; the wake latency a waiting host gets; and the core an idle waiter
// takes. Everything through the exports, as a host calls them.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "intake/data_callback.h"
#include "sim_source.h"

namespace qss::bench {
namespace {

// CPU time the calling thread has used, in seconds.
double threadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

struct Scenario {
    const char* name;
    std::vector<sim::Shape> shapes;  // taken in turn, packet by packet
    int producers;
    double packetsPerSecond;  // all producers together
    bool pinned;              // producer on core 1, host on core 0
};

const Scenario kScenarios[] = {
    {"a packet every 20 us, pinned", {{1, 16, 16}}, 1, 50000, true},
    {"stream-demo's defaults", {{4, 64, 512}}, 2, 50000, false},
    {"a packet every 1 ms, pinned", {{1, 16, 16}}, 1, 1000, true},
};

enum Mode { kWaiting = 0, kPolling = 1 };

// The host alternates between waiting for each record (the README's loop)
// and polling the count with 20 us sleeps when it finds none, a segment at
// a time; the producers time every callback into the histogram of the mode
// in force. Segments are short and many: this machine's stalls come in
// bursts of a second or so, and with a few long segments a burst that fell
// into one mode's decided the p99.9 ratio on its own, either way.
//
// With `control` set, the host polls in both modes: the same measurement of
// two identical hosts, which shows how far apart this machine's noise alone
// puts the two columns.
void BM_CallbackWhileAHostWaits(benchmark::State& state) {
    const Scenario& scenario = kScenarios[state.range(0)];
    const bool control = state.range(1) != 0;
    const bool fast = scenario.packetsPerSecond >= 10000;
    const int segments = fast ? 60 : 40;  // alternating, half of each mode
    const double segmentSeconds = fast ? 0.1 : 0.4;
    const double warmupSeconds = 0.5;
    discardQueue();
    for (auto _ : state) {
        std::atomic<int> mode{-1};  // -1 while warming up
        std::atomic<bool> done{false};
        double hostCpu[2] = {0, 0};  // seconds, by mode
        std::vector<sim::LatencyHistogram> latency(
            static_cast<std::size_t>(2 * scenario.producers));
        std::thread host([&] {
            if (scenario.pinned) pinTo(0);
            HostArrays arrays;
            int cpuMode = -1;
            double cpuSince = 0;
            while (!done.load(std::memory_order_relaxed)) {
                const int now = mode.load(std::memory_order_relaxed);
                if (now != cpuMode) {
                    const double cpu = threadCpuSeconds();
                    if (cpuMode >= 0) hostCpu[cpuMode] += cpu - cpuSince;
                    cpuMode = now;
                    cpuSince = cpu;
                }
                if (control || now == kPolling) {
                    const int waiting = GetBufferCount();
                    if (waiting == 0) {
                        std::this_thread::sleep_for(std::chrono::microseconds(20));
                    } else {
                        arrays.read(waiting);
                    }
                } else {
                    const int waiting = WaitForBufferCount(1, 100);
                    if (waiting > 0) arrays.read(waiting);
                }
            }
            if (cpuMode >= 0) hostCpu[cpuMode] += threadCpuSeconds() - cpuSince;
        });
        const auto start = Clock::now();
        std::vector<std::thread> producers;
        for (int p = 0; p < scenario.producers; ++p) {
            producers.emplace_back([&, p] {
                if (scenario.pinned) pinTo(1);
                std::vector<sim::Packet> packets;
                for (const sim::Shape& shape : scenario.shapes) packets.emplace_back(shape);
                const double interval = scenario.producers / scenario.packetsPerSecond;
                for (std::uint32_t s = 0; !done.load(std::memory_order_relaxed); ++s) {
                    sleepUntil(start, s * interval);
                    sim::Packet& packet = packets[s % packets.size()];
                    packet.fill(static_cast<std::uint32_t>(p), s);
                    const int now = mode.load(std::memory_order_relaxed);
                    const std::int64_t before = nanosecondsNow();
                    StreamDataCallback(packet.tag(), packet.get());
                    const std::int64_t took = nanosecondsNow() - before;
                    if (now >= 0) {
                        latency[static_cast<std::size_t>(2 * p + now)].add(
                            static_cast<std::uint64_t>(took));
                    }
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(warmupSeconds));
        for (int segment = 0; segment < segments; ++segment) {
            mode = segment % 2 == 0 ? kWaiting : kPolling;
            std::this_thread::sleep_for(std::chrono::duration<double>(segmentSeconds));
        }
        done = true;
        for (auto& producer : producers) producer.join();
        host.join();
        discardQueue();

        sim::LatencyHistogram waiting;
        sim::LatencyHistogram polling;
        for (int p = 0; p < scenario.producers; ++p) {
            waiting.merge(latency[static_cast<std::size_t>(2 * p + kWaiting)]);
            polling.merge(latency[static_cast<std::size_t>(2 * p + kPolling)]);
        }
        for (const auto& [name, fraction] :
             {std::pair<const char*, double>{"p50", 0.5}, {"p99", 0.99}, {"p99.9", 0.999}}) {
            const auto w = static_cast<double>(waiting.quantile(fraction));
            const auto p = static_cast<double>(polling.quantile(fraction));
            state.counters[std::string("waiting_") + name + "_ns"] = w;
            state.counters[std::string("polling_") + name + "_ns"] = p;
            state.counters[std::string("ratio_") + name] = p > 0 ? w / p : 0;
        }
        // The host's own share of a core in each mode: what it pays, and how
        // much of the producers' cores it may take.
        const double modeSeconds = segmentSeconds * segments / 2;
        state.counters["waiting_host_cpu_percent"] = 100 * hostCpu[kWaiting] / modeSeconds;
        state.counters["polling_host_cpu_percent"] = 100 * hostCpu[kPolling] / modeSeconds;
        state.counters["packets"] = static_cast<double>(waiting.count() + polling.count());
    }
    state.SetLabel(std::string(scenario.name) + (control ? ", polling against polling" : ""));
}

BENCHMARK(BM_CallbackWhileAHostWaits)
    ->ArgNames({"scenario", "control"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Apply(runOnce);

// From the append that completes a wait to the wait's return, for a host
// that waits for one record at a time and reads it, the producer on one core
// and the host on the other. Only waits that found nothing when they began
// are timed: the others return at once, with the record already there. Also
// the share of a core the host's waits and reads take.
void BM_WakeLatency(benchmark::State& state) {
    const double packetsPerSecond = static_cast<double>(state.range(0));
    const double seconds = packetsPerSecond >= 10000 ? 3 : 10;
    const auto packets = static_cast<std::size_t>(seconds * packetsPerSecond);
    const auto warmup = packets / 10;
    discardQueue();
    for (auto _ : state) {
        std::vector<std::atomic<std::int64_t>> appendedAt(packets);
        for (auto& at : appendedAt) at.store(0, std::memory_order_relaxed);
        sim::LatencyHistogram latency;
        std::uint64_t immediate = 0;
        double hostCpu = 0;
        double hostSeconds = 0;
        std::thread host([&] {
            pinTo(0);
            HostArrays arrays;
            std::size_t consumed = 0;
            double cpuAtWarmup = 0;
            auto wallAtWarmup = Clock::now();
            while (consumed < packets) {
                if (consumed >= warmup && cpuAtWarmup == 0) {
                    cpuAtWarmup = threadCpuSeconds();
                    wallAtWarmup = Clock::now();
                }
                const std::int64_t began = nanosecondsNow();
                const int waiting = WaitForBufferCount(1, 100);
                const std::int64_t returned = nanosecondsNow();
                if (waiting <= 0) continue;
                const std::int64_t completed = appendedAt[consumed].load(std::memory_order_acquire);
                if (consumed >= warmup) {
                    if (completed != 0 && completed <= began) {
                        ++immediate;
                    } else {
                        // Not stored yet: the wait saw the record before its
                        // producer had read the clock.
                        latency.add(static_cast<std::uint64_t>(
                            completed == 0 ? 0 : std::max<std::int64_t>(0, returned - completed)));
                    }
                }
                consumed += static_cast<std::size_t>(arrays.read(waiting));
            }
            hostCpu = threadCpuSeconds() - cpuAtWarmup;
            hostSeconds = std::chrono::duration<double>(Clock::now() - wallAtWarmup).count();
        });
        std::thread producer([&] {
            pinTo(1);
            sim::Packet packet({1, 16, 16});
            const auto start = Clock::now();
            const double interval = 1 / packetsPerSecond;
            for (std::size_t s = 0; s < packets; ++s) {
                sleepUntil(start, static_cast<double>(s) * interval);
                packet.fill(0, static_cast<std::uint32_t>(s));
                StreamDataCallback(packet.tag(), packet.get());
                appendedAt[s].store(nanosecondsNow(), std::memory_order_release);
            }
        });
        producer.join();
        host.join();
        discardQueue();
        state.counters["p50_us"] = static_cast<double>(latency.quantile(0.5)) / 1000;
        state.counters["p99_us"] = static_cast<double>(latency.quantile(0.99)) / 1000;
        state.counters["p99.9_us"] = static_cast<double>(latency.quantile(0.999)) / 1000;
        state.counters["max_us"] = static_cast<double>(latency.max()) / 1000;
        state.counters["timed_waits"] = static_cast<double>(latency.count());
        state.counters["immediate_waits"] = static_cast<double>(immediate);
        state.counters["host_cpu_percent"] = hostSeconds > 0 ? 100 * hostCpu / hostSeconds : 0;
    }
}

BENCHMARK(BM_WakeLatency)->ArgName("per_second")->Arg(50000)->Arg(1000)->Arg(100)->Apply(runOnce);

// A host that waits without a time limit on a stream that has stopped: the
// share of one core its thread uses over ten seconds.
void BM_IdleWaiter(benchmark::State& state) {
    discardQueue();
    for (auto _ : state) {
        double cpu = 0;
        double seconds = 0;
        int got = -1;
        std::thread host([&] {
            const double before = threadCpuSeconds();
            const auto started = Clock::now();
            got = WaitForBufferCount(1, 10000);
            seconds = std::chrono::duration<double>(Clock::now() - started).count();
            cpu = threadCpuSeconds() - before;
        });
        host.join();
        if (got != 0) {
            state.SkipWithError("records arrived while the waiter was meant to idle");
            break;
        }
        state.counters["cpu_percent"] = 100 * cpu / seconds;
        state.counters["seconds"] = seconds;
    }
}

BENCHMARK(BM_IdleWaiter)->Apply(runOnce);

}  // namespace
}  // namespace qss::bench
