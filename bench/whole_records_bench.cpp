// The whole-record read against what a host had before it, from a full
// queue: ReadStreamingData of the same batch (no record boundaries, the
// first block's headers only), and the loop that boundaries used to need
// (the next record's sample count, a read of that one record, the next
// count). The three alternate read by read in one process, so that the
// machine's neighbours fall on all of them alike.
#include <algorithm>
#include <array>
#include <vector>

#include "bench_support.h"
#include "intake/data_callback.h"
#include "sim_source.h"

namespace qss::bench {
namespace {

constexpr int kBatchRecords = 256;

enum Read { kRecords, kData, kRecordByRecord, kReads };

// The queue holds this batch and one more before every read, so that each
// read takes a full batch from a queue with a batch still behind it, as a
// host that is behind does.
struct FullQueue {
    explicit FullQueue(const sim::Shape& shape) {
        // The same records, batch after batch, so that every read gets the
        // same mix of sizes.
        for (std::uint32_t s = 0; s < kBatchRecords; ++s) {
            packets.emplace_back(shape);
            packets.back().fill(0, s);
            samples += sim::samplesInPacket(shape, 0, s);
        }
    }
    void addBatch() {
        for (const sim::Packet& packet : packets) StreamDataCallback(packet.tag(), packet.get());
    }

    std::vector<sim::Packet> packets;
    std::uint64_t samples = 0;  // in a batch
};

// One host's arrays for all three reads, sized once for a batch of the
// shape's largest records.
struct Arrays {
    explicit Arrays(const sim::Shape& shape)
        : tags(kBatchRecords),
          blockCounts(kBatchRecords),
          droppedBefore(kBatchRecords),
          headerA(std::size_t{kBatchRecords} * std::max(shape.blocks, 1u)),
          headerB(headerA.size()),
          sampleCounts(headerA.size()),
          samples(std::size_t{kBatchRecords} * shape.blocks * shape.maxSamples + 1) {}

    int sampleCapacity() const { return static_cast<int>(samples.size()); }

    // Returns the records read, and the samples written in `written`.
    int read(Read how, int& written) {
        int records = 0;
        int blocks = 0;
        written = 0;
        switch (how) {
            case kRecords:
                ReadStreamingRecords(
                    kBatchRecords, tags.data(), blockCounts.data(), droppedBefore.data(), &records,
                    static_cast<int>(headerA.size()), headerA.data(), headerB.data(),
                    sampleCounts.data(), &blocks, sampleCapacity(), samples.data(), &written, 0);
                break;
            case kData:
                ReadStreamingData(kBatchRecords, headerA.data(), headerB.data(), tags.data(),
                                  &records, sampleCapacity(), samples.data(), &written, 0);
                break;
            case kRecordByRecord:
                // Where each record ends, the way a host had to learn it: a
                // read of one record, sized by the count asked just before.
                while (records < kBatchRecords) {
                    const int next = GetNextRecordSampleCount();
                    if (next > sampleCapacity() - written) break;
                    int one = 0;
                    int oneWritten = 0;
                    ReadStreamingData(1, &headerA[static_cast<std::size_t>(records)],
                                      &headerB[static_cast<std::size_t>(records)],
                                      &tags[static_cast<std::size_t>(records)], &one,
                                      sampleCapacity() - written, samples.data() + written,
                                      &oneWritten, 0);
                    if (one == 0) break;
                    records += one;
                    written += oneWritten;
                    sampleCounts[static_cast<std::size_t>(records - 1)] = oneWritten;
                }
                break;
            default:
                break;
        }
        benchmark::DoNotOptimize(samples.data());
        return records;
    }

    std::vector<int> tags, blockCounts, droppedBefore;
    std::vector<double> headerA, headerB;
    std::vector<int> sampleCounts;
    std::vector<double> samples;
};

// The mean of the middle half: as robust to the machine's stalls as the
// median, and finer than the clock's steps, which a median of reads of a
// couple of microseconds would move in.
double middleMean(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t from = values.size() / 4;
    const std::size_t to = values.size() - from;
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += values[i];
    return sum / static_cast<double>(to - from);
}

// Rounds of the three reads, each read timed on its own and each round in
// another order, for 1.5 s after 0.2 s of warm-up. Reports each read's
// records/s, from the middle half of its reads, and the whole-record
// read's against the other two.
void BM_WholeRecordRead(benchmark::State& state) {
    const sim::Shape shape{static_cast<std::uint32_t>(state.range(0)),
                           static_cast<std::uint32_t>(state.range(1)),
                           static_cast<std::uint32_t>(state.range(2))};
    constexpr double kWarmupSeconds = 0.2;
    constexpr double kSeconds = 1.5;
    discardQueue();
    FullQueue queue(shape);
    Arrays arrays(shape);
    for (auto _ : state) {
        std::array<std::vector<double>, kReads> nanoseconds;
        queue.addBatch();
        const auto start = Clock::now();
        bool failed = false;
        for (int round = 0; !failed; ++round) {
            const double since = std::chrono::duration<double>(Clock::now() - start).count();
            if (since >= kWarmupSeconds + kSeconds) break;
            for (int r = 0; r < kReads; ++r) {
                const auto how = static_cast<Read>((round + r) % kReads);
                queue.addBatch();
                int written = 0;
                const std::int64_t before = nanosecondsNow();
                const int records = arrays.read(how, written);
                const std::int64_t took = nanosecondsNow() - before;
                if (records != kBatchRecords ||
                    static_cast<std::uint64_t>(written) != queue.samples) {
                    state.SkipWithError("a read took less than a full batch");
                    failed = true;
                    break;
                }
                if (since >= kWarmupSeconds) {
                    nanoseconds[how].push_back(static_cast<double>(took));
                }
            }
        }
        discardQueue();
        if (failed) break;
        const double records = middleMean(nanoseconds[kRecords]);
        const double data = middleMean(nanoseconds[kData]);
        const double recordByRecord = middleMean(nanoseconds[kRecordByRecord]);
        state.counters["records_per_s"] = kBatchRecords * 1e9 / records;
        state.counters["data_per_s"] = kBatchRecords * 1e9 / data;
        state.counters["record_by_record_per_s"] = kBatchRecords * 1e9 / recordByRecord;
        // Throughput of the whole-record read over the other's.
        state.counters["vs_data"] = data / records;
        state.counters["vs_record_by_record"] = recordByRecord / records;
        state.counters["rounds"] = static_cast<double>(nanoseconds[kRecords].size());
    }
}

BENCHMARK(BM_WholeRecordRead)
    ->ArgNames({"blocks", "min", "max"})
    ->Args({1, 16, 16})
    ->Args({4, 256, 256})
    ->Args({4, 64, 512})
    ->Args({4, 288, 288})
    ->Apply(runOnce);

}  // namespace
}  // namespace qss::bench
