// The data source's side under a real stream's conditions: paced producers
// with packets that vary in size, at a steady or a rising rate; a host that
// reads everything its count says waits every millisecond, or one that
// waits for a record and reads what the wait returned, into arrays it sized
// once; and the heap calls and latency on the producers' threads. And a reader at real-time
// priority on the producers' own core: how long its reads and counts take.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "intake/data_callback.h"
#include "spares/heap.h"
#include "sim_source.h"

namespace qss::bench {
namespace {

// Heap calls made on a data source's thread, through the library's heap seam.
thread_local bool onDataSource = false;
std::atomic<std::uint64_t> dataSourceHeapCalls{0};

void* countingAllocate(std::size_t bytes) noexcept {
    if (onDataSource) dataSourceHeapCalls.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(bytes);
}
void countingRelease(void* block) noexcept {
    if (onDataSource && block != nullptr) {
        dataSourceHeapCalls.fetch_add(1, std::memory_order_relaxed);
    }
    std::free(block);
}

struct Stream {
    std::vector<sim::Shape> shapes;  // taken in turn, packet by packet
    double packetsPerSecond;         // all producers together
};

const Stream kStreams[] = {
    {{{4, 64, 512}}, 50000},                  // stream-demo's defaults
    {{{4, 256, 256}}, 50000},                 // fixed
    {{{1, 16, 16}, {8, 1024, 1024}}, 10000},  // alternating small and large, 160 MB/s
    // Small records: a read's batches end at their record count, never at
    // their samples, so a read of exactly what was counted ends full.
    {{{1, 16, 16}}, 100000},
};

constexpr int kProducers = 2;
constexpr double kSeconds = 3;
constexpr double kWarmupSeconds = 0.5;

// How the stream's rate goes: steady at the stream's rate, or rising a fifth
// every 200 ms from an eighth of it (to 1.9 times it after 3 s), so that the
// demand keeps setting new peaks as the reader goes.
enum Rate { kSteady, kRising };
constexpr double kRiseEverySeconds = 0.2;
constexpr double kRiseBy = 1.2;
constexpr double kRisingStartsAt = 0.125;

// When packet `s` of a producer is due, in seconds from the start, for
// packets spaced `interval` apart at the stream's rate.
double dueAt(Rate rate, std::uint32_t s, double interval) {
    if (rate == kSteady) return s * interval;
    // Step by step: each step of kRiseEverySeconds holds a fixed number of
    // packets, a fifth more than the step before.
    double at = 0;
    double perStep = kRiseEverySeconds / interval * kRisingStartsAt;
    double left = s;
    while (left >= perStep) {
        left -= perStep;
        at += kRiseEverySeconds;
        perStep *= kRiseBy;
    }
    return at + left / perStep * kRiseEverySeconds;
}

// Hosts' readers, into arrays sized once for 4096 records of up to 8192
// samples: each asks for exactly the records it was told wait, so that
// every read gets all it asks for, or takes whole records, one call with a
// timeout a batch, as the docs teach. Every 250 ms the host does something
// else for a while, a little longer each time (2 ms, 4 ms, ... 24 ms), as a
// real host's sleeps overshoot and its other work delays its reads: each
// such pause leaves more records in the queue than any read before.
enum Host { kCountsEveryMillisecond, kWaitsThenReads, kReadsWholeRecords };

struct PausingHost {
    HostArrays arrays{4096, 8192};
    Clock::time_point nextPause = Clock::now() + std::chrono::milliseconds(250);
    std::chrono::milliseconds pause{2};

    void pauseNowAndThen() {
        if (Clock::now() < nextPause) return;
        std::this_thread::sleep_for(pause);
        pause += std::chrono::milliseconds(2);
        nextPause += std::chrono::milliseconds(250);
    }

    // Reads `waiting` records, in reads of the arrays' size.
    void read(int waiting) {
        pauseNowAndThen();
        arrays.readAll(waiting);
    }
};

// The arrays a whole-record host adds to the others': per record, and per
// block for records of up to 8 blocks.
struct WholeRecordArrays {
    static constexpr int kRecords = 4096;
    static constexpr int kBlocks = kRecords * 8;
    std::vector<int> tags = std::vector<int>(kRecords);
    std::vector<int> blockCounts = std::vector<int>(kRecords);
    std::vector<int> droppedBefore = std::vector<int>(kRecords);
    std::vector<double> headerA = std::vector<double>(kBlocks);
    std::vector<double> headerB = std::vector<double>(kBlocks);
    std::vector<int> sampleCounts = std::vector<int>(kBlocks);
};

// Every millisecond (sleeps that overshoot as the machine is loaded),
// everything the count says waits.
void readEveryMillisecond(const std::atomic<bool>& done, PausingHost& arrays) {
    auto next = Clock::now();
    while (!done.load(std::memory_order_relaxed)) {
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
        arrays.read(GetBufferCount());
    }
}

// The README's loop: wait for a record, 100 ms at most, and read what the
// wait returned.
void readWhatAWaitReturns(const std::atomic<bool>& done, PausingHost& arrays) {
    while (!done.load(std::memory_order_relaxed)) arrays.read(WaitForBufferCount(1, 100));
}

// The docs' host loop: one whole-record read a batch, waiting up to 100 ms
// for a record when none waits.
void readWholeRecords(const std::atomic<bool>& done, PausingHost& arrays) {
    WholeRecordArrays more;
    std::vector<double>& samples = arrays.arrays.samples;
    while (!done.load(std::memory_order_relaxed)) {
        arrays.pauseNowAndThen();
        int records = 0;
        int blocks = 0;
        int written = 0;
        ReadStreamingRecords(WholeRecordArrays::kRecords, more.tags.data(), more.blockCounts.data(),
                             more.droppedBefore.data(), &records, WholeRecordArrays::kBlocks,
                             more.headerA.data(), more.headerB.data(), more.sampleCounts.data(),
                             &blocks, static_cast<int>(samples.size()), samples.data(), &written,
                             100);
    }
}

void (*const kHosts[])(const std::atomic<bool>&, PausingHost&) = {
    &readEveryMillisecond, &readWhatAWaitReturns, &readWholeRecords};

void BM_StreamHeapCalls(benchmark::State& state) {
    const Stream& stream = kStreams[state.range(0)];
    const auto rate = static_cast<Rate>(state.range(1));
    const auto host = static_cast<Host>(state.range(2));
    discardQueue();
    const heap::Hooks previous = heap::install({&countingAllocate, &countingRelease});
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::atomic<bool> measuring{false};
        // Allocated and zeroed before the stream starts: faulting in its
        // quarter of a gigabyte would stall the first reads by a hundred
        // milliseconds and more, and leave the spares a backlog's worth
        // before the measurement starts.
        PausingHost arrays;
        std::thread reader(kHosts[host], std::cref(done), std::ref(arrays));
        std::vector<sim::LatencyHistogram> latency(kProducers);
        std::vector<std::uint64_t> timedPackets(kProducers, 0);
        const auto start = Clock::now();
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                onDataSource = true;
                std::vector<sim::Packet> packets;
                for (const sim::Shape& shape : stream.shapes) packets.emplace_back(shape);
                const double interval = kProducers / stream.packetsPerSecond;
                std::uint32_t warmup = 0;
                while (dueAt(rate, warmup, interval) < kWarmupSeconds) ++warmup;
                for (std::uint32_t s = 0;; ++s) {
                    const double due = dueAt(rate, s, interval);
                    if (due >= kSeconds) break;
                    sleepUntil(start, due);
                    sim::Packet& packet = packets[s % packets.size()];
                    packet.fill(static_cast<std::uint32_t>(p), s);
                    if (s == warmup && p == 0) {
                        dataSourceHeapCalls = 0;
                        measuring = true;
                    }
                    const auto before = Clock::now();
                    StreamDataCallback(packet.tag(), packet.get());
                    const auto took = Clock::now() - before;
                    if (measuring.load(std::memory_order_relaxed)) {
                        latency[static_cast<std::size_t>(p)].add(static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
                        ++timedPackets[static_cast<std::size_t>(p)];
                    }
                }
                onDataSource = false;
            });
        }
        for (auto& producer : producers) producer.join();
        const std::uint64_t calls = dataSourceHeapCalls.load();
        done = true;
        reader.join();
        discardQueue();

        sim::LatencyHistogram all;
        std::uint64_t packets = 0;
        for (int p = 0; p < kProducers; ++p) {
            all.merge(latency[static_cast<std::size_t>(p)]);
            packets += timedPackets[static_cast<std::size_t>(p)];
        }
        state.counters["heap_calls_per_packet"] =
            packets != 0 ? static_cast<double>(calls) / static_cast<double>(packets) : 0.0;
        state.counters["heap_calls"] = static_cast<double>(calls);
        state.counters["p50_ns"] = static_cast<double>(all.quantile(0.5));
        state.counters["p99_ns"] = static_cast<double>(all.quantile(0.99));
        state.counters["p99.9_ns"] = static_cast<double>(all.quantile(0.999));
    }
    heap::install(previous);
}

BENCHMARK(BM_StreamHeapCalls)
    ->ArgNames({"stream", "rate", "host"})
    ->ArgsProduct({{0, 1, 2, 3},
                   {kSteady, kRising},
                   {kCountsEveryMillisecond, kWaitsThenReads, kReadsWholeRecords}})
    ->Apply(runOnce);

// All threads on one core, four ordinary producers flat out, an ordinary
// thread that counts, and a host's reader at real-time priority that waits
// for records and reads them: the reader's longest read and longest count. A reader that waited for
// a preempted producer at that priority would hold the core, and the producer with it.
void BM_RealTimeReaderOnTheProducersCore(benchmark::State& state) {
    discardQueue();
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::vector<std::thread> producers;
        for (std::uint32_t p = 0; p < 4; ++p) {
            producers.emplace_back([&, p] {
                pinTo(0);
                sim::Packet packet({4, 64, 512});
                for (std::uint32_t s = 0; !done.load(std::memory_order_relaxed); ++s) {
                    packet.fill(p, s);
                    StreamDataCallback(packet.tag(), packet.get());
                }
            });
        }
        // An ordinary thread that counts, as a host's display might: while
        // it holds the readers' lock the producers preempt it, and the
        // real-time reader must not wait for them to let it go.
        std::thread counter([&] {
            pinTo(0);
            while (!done.load(std::memory_order_relaxed)) GetBufferCount();
        });
        double longestRead = 0;
        double longestCount = 0;
        std::uint64_t moved = 0;
        bool realTime = false;
        std::thread reader([&] {
            pinTo(0);
            const RealTimePriority priority(10);
            realTime = priority.on();
            std::vector<double> a(4096), b(4096), samples(std::size_t{4096} * 2048);
            std::vector<int> tags(4096);
            const auto end = Clock::now() + std::chrono::seconds(3);
            while (Clock::now() < end) {
                WaitForBufferCount(64, 10);
                auto before = Clock::now();
                const int waiting = GetBufferCount();
                longestCount = std::max(longestCount, millisecondsSince(before));
                int records = 0;
                int written = 0;
                before = Clock::now();
                ReadStreamingData(std::min(waiting, 4096), a.data(), b.data(), tags.data(),
                                  &records, static_cast<int>(samples.size()), samples.data(),
                                  &written, 0);
                longestRead = std::max(longestRead, millisecondsSince(before));
                moved += static_cast<std::uint64_t>(records);
            }
        });
        reader.join();
        done = true;
        counter.join();
        for (auto& producer : producers) producer.join();
        discardQueue();
        if (!realTime) {
            state.SkipWithError("no real-time priority here (needs CAP_SYS_NICE)");
            break;
        }
        state.counters["longest_read_ms"] = longestRead;
        state.counters["longest_count_ms"] = longestCount;
        state.counters["records"] = static_cast<double>(moved);
    }
}

BENCHMARK(BM_RealTimeReaderOnTheProducersCore)->Apply(runOnce);

}  // namespace
}  // namespace qss::bench
