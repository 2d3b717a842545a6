// Catching up a backlog: records of 4 x 256 queued by a data source's
// thread with no reader, then read in batches of 256 as a host that fell
// behind does, with ReadStreamingData or ReadStreamingRecords. Every read
// call is timed: the read's cost per record, and the longest single call,
// which a host at real-time priority sees as a stall. After the backlog,
// the host goes on reading the quiet stream for a while, as a host's loop
// does, and those calls are timed too: memory the catch-up left behind goes
// back during them, and must not pile up in any one of them either.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "intake/data_callback.h"
#include "sim_source.h"

namespace qss::bench {
namespace {

constexpr int kBatchRecords = 256;
// Reads of the quiet stream after the backlog, each of which finds nothing.
constexpr int kQuietReads = 2000;

enum Read { kData, kRecords };

struct Arrays {
    explicit Arrays(const sim::Shape& shape)
        : tags(kBatchRecords),
          blockCounts(kBatchRecords),
          droppedBefore(kBatchRecords),
          headerA(std::size_t{kBatchRecords} * shape.blocks),
          headerB(headerA.size()),
          sampleCounts(headerA.size()),
          samples(std::size_t{kBatchRecords} * shape.blocks * shape.maxSamples) {}

    int read(Read how) {
        int records = 0;
        int blocks = 0;
        int written = 0;
        const int capacity = static_cast<int>(samples.size());
        if (how == kRecords) {
            ReadStreamingRecords(kBatchRecords, tags.data(), blockCounts.data(),
                                 droppedBefore.data(), &records, static_cast<int>(headerA.size()),
                                 headerA.data(), headerB.data(), sampleCounts.data(), &blocks,
                                 capacity, samples.data(), &written, 0);
        } else {
            ReadStreamingData(kBatchRecords, headerA.data(), headerB.data(), tags.data(), &records,
                              capacity, samples.data(), &written, 0);
        }
        benchmark::DoNotOptimize(samples.data());
        return records;
    }

    std::vector<int> tags, blockCounts, droppedBefore;
    std::vector<double> headerA, headerB;
    std::vector<int> sampleCounts;
    std::vector<double> samples;
};

void BM_BacklogRead(benchmark::State& state) {
    const int backlog = static_cast<int>(state.range(0));
    const auto how = static_cast<Read>(state.range(1));
    const sim::Shape shape{4, 256, 256};
    Arrays arrays(shape);
    discardQueue();
    for (auto _ : state) {
        const double before = residentMiB();
        // The data source's own thread, as a driver's: its copies come from
        // its own arena of the heap, as they do in a host.
        std::thread source([&] {
            sim::Packet packet(shape);
            for (int s = 0; s < backlog; ++s) {
                packet.fill(0, static_cast<std::uint32_t>(s));
                StreamDataCallback(packet.tag(), packet.get());
            }
        });
        source.join();
        const double peak = residentMiB();
        std::int64_t longest = 0;
        std::int64_t total = 0;
        int read = 0;
        int calls = 0;
        int longestAt = 0;
        while (read < backlog) {
            const std::int64_t start = nanosecondsNow();
            const int records = arrays.read(how);
            const std::int64_t took = nanosecondsNow() - start;
            if (records == 0) break;
            read += records;
            total += took;
            if (took > longest) {
                longest = took;
                longestAt = calls;
            }
            ++calls;
        }
        std::int64_t longestQuiet = 0;
        for (int q = 0; q < kQuietReads; ++q) {
            const std::int64_t start = nanosecondsNow();
            arrays.read(how);
            longestQuiet = std::max(longestQuiet, nanosecondsNow() - start);
        }
        const double after = residentMiB();
        if (read != backlog) {
            state.SkipWithError("the backlog did not read back whole");
            break;
        }
        state.counters["ns_per_record"] = static_cast<double>(total) / backlog;
        state.counters["longest_call_ms"] = static_cast<double>(longest) / 1e6;
        state.counters["longest_quiet_call_ms"] = static_cast<double>(longestQuiet) / 1e6;
        state.counters["calls"] = calls;
        // Which call was the longest, counted from 1: the last is the one
        // that caught up.
        state.counters["longest_call_no"] = longestAt + 1;
        state.counters["peak_over_mib"] = peak - before;
        state.counters["after_quiet_over_mib"] = after - before;
    }
    discardQueue();
}

BENCHMARK(BM_BacklogRead)
    ->ArgNames({"records", "read"})
    ->ArgsProduct({{10000, 100000, 1000000}, {kData, kRecords}})
    ->Apply(runOnce);

}  // namespace
}  // namespace qss::bench
