// Catching up a backlog: records of 4 x 256 or 1 x 16 queued by a data source's
// thread with no reader, then read in batches of 256 as a host that fell
// behind does, with ReadStreamingData or ReadStreamingRecords. Every read
// call is timed: the read's cost per record, and the longest single call,
// which a host at real-time priority sees as a stall. After the backlog,
// the host goes on reading the quiet stream for a while, as a host's loop
// does, and those calls are timed too: memory the catch-up left behind goes
// back during them, and must not pile up in any one of them either.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "intake/data_callback.h"
#include "sim_source.h"
#include "spares/slabs.h"

namespace qss::bench {
namespace {

constexpr int kBatchRecords = 256;
// Reads of the quiet stream after the backlog, each of which finds nothing.
constexpr int kQuietReads = 2000;

enum Read { kData, kRecords };

// What a module gives a host: the data callback, and the two reads.
struct Server {
    StreamDataCallbackFunction callback;
    decltype(&ReadStreamingData) readData;
    decltype(&ReadStreamingRecords) readRecords;  // null when the module has none
};

struct Arrays {
    explicit Arrays(const sim::Shape& shape)
        : tags(kBatchRecords),
          blockCounts(kBatchRecords),
          droppedBefore(kBatchRecords),
          headerA(std::size_t{kBatchRecords} * shape.blocks),
          headerB(headerA.size()),
          sampleCounts(headerA.size()),
          samples(std::size_t{kBatchRecords} * shape.blocks * shape.maxSamples) {}

    int read(const Server& server, Read how) {
        int records = 0;
        int blocks = 0;
        int written = 0;
        const int capacity = static_cast<int>(samples.size());
        if (how == kRecords) {
            server.readRecords(kBatchRecords, tags.data(), blockCounts.data(), droppedBefore.data(),
                               &records, static_cast<int>(headerA.size()), headerA.data(),
                               headerB.data(), sampleCounts.data(), &blocks, capacity,
                               samples.data(), &written, 0);
        } else {
            server.readData(kBatchRecords, headerA.data(), headerB.data(), tags.data(), &records,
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

// The backlog's shapes: a packet of 4 x 256, and one of 1 x 16.
const sim::Shape kShapes[] = {{4, 256, 256}, {1, 16, 16}};

// Queues `backlog` packets of `shape` from a thread of its own, then reads
// them back in batches of kBatchRecords, timing every call, and then reads
// the quiet stream kQuietReads times.
void readBacklog(benchmark::State& state, const Server& server, int backlog,
                 const sim::Shape& shape, Read how) {
    Arrays arrays(shape);
    for (auto _ : state) {
        const double before = residentMiB();
        const std::int64_t fillStart = nanosecondsNow();
        // The data source's own thread, as a driver's: its copies come from
        // its own arena of the heap, or the slabs, as they do in a host.
        std::int64_t longestCallback = 0;
        std::thread source([&] {
            sim::Packet packet(shape);
            for (int s = 0; s < backlog; ++s) {
                packet.fill(0, static_cast<std::uint32_t>(s));
                const std::int64_t start = nanosecondsNow();
                server.callback(packet.tag(), packet.get());
                longestCallback = std::max(longestCallback, nanosecondsNow() - start);
            }
        });
        source.join();
        const std::int64_t fill = nanosecondsNow() - fillStart;
        const double peak = residentMiB();
        std::int64_t longest = 0;
        std::int64_t total = 0;
        int read = 0;
        int calls = 0;
        int longestAt = 0;
        while (read < backlog) {
            const std::int64_t start = nanosecondsNow();
            const int records = arrays.read(server, how);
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
            arrays.read(server, how);
            longestQuiet = std::max(longestQuiet, nanosecondsNow() - start);
        }
        const double after = residentMiB();
        if (read != backlog) {
            state.SkipWithError("the backlog did not read back whole");
            break;
        }
        state.counters["ns_per_record"] = static_cast<double>(total) / backlog;
        // The data source's side: a burst's copies, into fresh memory.
        state.counters["fill_ns_per_record"] = static_cast<double>(fill) / backlog;
        state.counters["longest_callback_us"] = static_cast<double>(longestCallback) / 1e3;
        state.counters["longest_call_ms"] = static_cast<double>(longest) / 1e6;
        state.counters["longest_quiet_call_ms"] = static_cast<double>(longestQuiet) / 1e6;
        state.counters["calls"] = calls;
        // Which call was the longest, counted from 1: the last is the one
        // that caught up.
        state.counters["longest_call_no"] = longestAt + 1;
        state.counters["peak_over_mib"] = peak - before;
        state.counters["after_quiet_over_mib"] = after - before;
    }
}

void BM_BacklogRead(benchmark::State& state) {
    const Server linkedIn{&StreamDataCallback, &ReadStreamingData, &ReadStreamingRecords};
    discardQueue();
    readBacklog(state, linkedIn, static_cast<int>(state.range(0)), kShapes[state.range(2)],
                static_cast<Read>(state.range(1)));
    // Slabs still holding pages after the quiet reads: the current one and
    // the spares at most.
    state.counters["slabs_after"] = slabArena().slabsInUse();
    discardQueue();
}

BENCHMARK(BM_BacklogRead)
    ->ArgNames({"records", "read", "shape"})
    ->ArgsProduct({{10000, 100000, 1000000}, {kData, kRecords}, {0, 1}})
    ->Apply(runOnce);

// The same backlog through the module that QSS_BACKLOG_MODULE names, loaded
// as a host loads it: this build's, or the first release's (e1228cc, built
// by bench/build-baseline.sh), whose only read is ReadStreamingData. Run in
// fresh processes alternating the two modules, each figure is the same
// harness's. Registered only when the variable is set.
void BM_BacklogReadModule(benchmark::State& state, Server server) {
    readBacklog(state, server, static_cast<int>(state.range(0)), kShapes[state.range(1)], kData);
}

bool loadServer(const char* path, Server& server) {
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return false;
    // The exports keep C++ linkage, as a host's import library names them.
    auto start = reinterpret_cast<std::intptr_t (*)()>(dlsym(module, "_Z11StartServerv"));
    server.readData = reinterpret_cast<decltype(&ReadStreamingData)>(
        dlsym(module, "_Z17ReadStreamingDataiPdS_PiS0_iS_S0_i"));
    server.readRecords = nullptr;
    if (start == nullptr || server.readData == nullptr) return false;
    server.callback = reinterpret_cast<StreamDataCallbackFunction>(start());
    return server.callback != nullptr;
}

const bool registeredModule = [] {
    const char* path = std::getenv("QSS_BACKLOG_MODULE");
    Server server{};
    if (path == nullptr) return false;
    if (!loadServer(path, server)) {
        std::fprintf(stderr, "QSS_BACKLOG_MODULE: cannot load %s: %s\n", path, dlerror());
        return false;
    }
    benchmark::RegisterBenchmark("BM_BacklogReadModule", BM_BacklogReadModule, server)
        ->ArgNames({"records", "shape"})
        ->ArgsProduct({{10000, 100000, 1000000}, {0, 1}})
        ->Apply(runOnce);
    return true;
}();

}  // namespace
}  // namespace qss::bench
