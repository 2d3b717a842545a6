// Lock discipline: how long the data source's callback takes for small
// packets while a reader converts million-sample records, against no reader,
// and against the wrong design, a queue whose lock the data source takes and
// a reader holds while it converts.
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "intake/data_callback.h"
#include "platform/platform.h"
#include "queue/record_queue.h"
#include "read/record_read.h"
#include "sim_source.h"

namespace qss::bench {
namespace {

// kConvertOnly does a reader's copying and converting of big records with no
// queue and no lock at all: what sharing two cores and their memory costs
// the callback by itself.
// kOneAtATime reads as kReader does but one record per call, the most lock
// traffic a host can make.
// kWaitingReader reads as kReader does but waits for records between reads
// instead of polling for them.
enum Reader {
    kNoReader = 0,
    kReader = 1,
    kLockHoldingReader = 2,
    kConvertOnly = 3,
    kOneAtATime = 4,
    kWaitingReader = 5
};

constexpr std::uint32_t kBigSamples = 1u << 20;
constexpr std::uint32_t kSmallSamples = 16;
constexpr int kReadBatch = 4096;
// The first packets are sent untimed: the queue's memory grows to what the
// stream needs once, and each first touch of a page costs a fault, several
// microseconds here, that a running stream does not pay again. Two timed
// runs' worth is what it takes here for the faults to stop.
constexpr std::uint32_t kWarmupPackets = 400000;
constexpr std::uint32_t kSmallPackets = 200000;

// The wrong design: a queue whose lock the data source takes to append, held
// by the reader for the whole of a conversion.
std::mutex wrongLock;

void readHoldingTheLock(std::vector<double>& out) {
    Retired retired;
    {
        LockGuard reading(ReadLock);
        recordQueue().take(
            1, ~std::uint64_t{0},
            [&](const QueueEntry& record) {
                const StreamPacket& copy = *record.packet();
                std::lock_guard<std::mutex> converting(wrongLock);
                std::size_t at = 0;
                for (std::uint32_t b = 0; b < copy.blockCount; ++b) {
                    const StreamBlock& block = *copy.blocks[b];
                    for (std::uint32_t i = 0; i < block.sampleCount && at < out.size(); ++i) {
                        out[at++] = block.samples[i];
                    }
                }
                return true;
            },
            retired);
    }
    sparePool().recycle(retired);
}

// As a host reads: everything waiting (or one record), up to what its arrays hold.
void readProperly(std::vector<double>& out, std::vector<double>& perRecord, std::vector<int>& tags,
                  bool oneAtATime) {
    const int waiting = oneAtATime ? 1 : recordQueue().count();
    const int count =
        waiting < static_cast<int>(tags.size()) ? waiting : static_cast<int>(tags.size());
    int records = 0, written = 0;
    readStreamingData(count, perRecord.data(), perRecord.data() + tags.size(), tags.data(),
                      &records, static_cast<int>(out.size()), out.data(), &written, 0,
                      &monotonicMilliseconds);
}

void BM_CallbackLatency(benchmark::State& state) {
    const auto mode = static_cast<Reader>(state.range(0));
    discardQueue();
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread reader([&] {
            if (mode == kNoReader) return;
            sim::Packet big({1, kBigSamples, kBigSamples});
            big.fill(1, 0);
            std::vector<double> out(kBigSamples + kReadBatch * kSmallSamples);
            std::vector<double> perRecord(2 * kReadBatch);
            std::vector<int> tags(kReadBatch);
            if (mode == kConvertOnly) {
                std::vector<float> copy(kBigSamples);
                while (!done.load(std::memory_order_relaxed)) {
                    std::memcpy(copy.data(), big.get()->blocks[0]->samples, kBigSamples * 4);
                    for (std::uint32_t i = 0; i < kBigSamples; ++i) out[i] = copy[i];
                    benchmark::DoNotOptimize(out.data());
                }
                return;
            }
            if (mode == kWaitingReader) {
                while (!done.load(std::memory_order_relaxed)) {
                    if (WaitForBufferCount(1, 10) > 0) readProperly(out, perRecord, tags, false);
                }
                return;
            }
            while (!done.load(std::memory_order_relaxed)) {
                StreamDataCallback(big.tag(), big.get());
                while (recordQueue().count() > 0) {
                    if (mode == kLockHoldingReader) {
                        readHoldingTheLock(out);
                    } else {
                        readProperly(out, perRecord, tags, mode == kOneAtATime);
                    }
                }
            }
        });

        sim::Packet small({1, kSmallSamples, kSmallSamples});
        sim::LatencyHistogram latency;
        for (std::uint32_t s = 0; s < kWarmupPackets + kSmallPackets; ++s) {
            small.fill(0, s);
            const auto before = std::chrono::steady_clock::now();
            if (mode == kLockHoldingReader) {
                std::lock_guard<std::mutex> append(wrongLock);
                StreamDataCallback(small.tag(), small.get());
            } else {
                StreamDataCallback(small.tag(), small.get());
            }
            const auto took = std::chrono::steady_clock::now() - before;
            if (s >= kWarmupPackets) {
                latency.add(static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
            }
            // Without a reader of the queue, keep it from growing without end.
            if ((mode == kNoReader || mode == kConvertOnly) && (s & 1023) == 1023) discardQueue();
        }
        done = true;
        reader.join();
        discardQueue();

        state.counters["p50_ns"] = static_cast<double>(latency.quantile(0.5));
        state.counters["p99_ns"] = static_cast<double>(latency.quantile(0.99));
        state.counters["p99.9_ns"] = static_cast<double>(latency.quantile(0.999));
        state.counters["max_ns"] = static_cast<double>(latency.max());
    }
}

BENCHMARK(BM_CallbackLatency)
    ->ArgName("reader")
    ->Arg(kNoReader)
    ->Arg(kReader)
    ->Arg(kLockHoldingReader)
    ->Arg(kConvertOnly)
    ->Arg(kOneAtATime)
    ->Arg(kWaitingReader)
    ->Apply(runOnce)
    ->Repetitions(3)
    ->ReportAggregatesOnly(false);

}  // namespace
}  // namespace qss::bench
