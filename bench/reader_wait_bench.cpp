// How long a host's count, look at the next record, or read of one small
// record takes while another reader is busy: reading one huge record, or
// counting a backlog of small ones for the first time. Each call is timed
// on its own thread while the other reader works; the figures are the
// longest and the 99th percentile of those calls, in milliseconds, and the
// other reader's own time. The host's thread runs at real-time priority
// where it may (real_time 1), so that the machine's other work does not
// preempt it.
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

struct Busy {
    const char* name;
    std::uint32_t hugeSamples;  // the other reader reads one record of this many samples
    int backlog;                // or counts this many small records, never counted before
};

const Busy kBusy[] = {
    {"read of 1.75M samples", 1835008, 0},
    {"read of 16.7M samples", 16777216, 0},
    {"count of a 1M backlog", 0, 1 << 20},
    {"count of a 4M backlog", 0, 4 << 20},
};

void BM_WaitBehindAnotherReader(benchmark::State& state) {
    const Busy& busy = kBusy[state.range(0)];
    const int rounds = busy.backlog != 0 ? 2 : 5;
    discardQueue();
    sim::Packet small({1, 16, 16});
    small.fill(0, 0);
    std::vector<double> calls;
    double longestOther = 0;
    std::vector<double> hugeSamples(busy.hugeSamples + 16);
    std::vector<double> a(1), b(1);
    std::vector<int> tags(1);
    bool realTime = false;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            if (busy.hugeSamples != 0) {
                sim::Packet huge({1, busy.hugeSamples, busy.hugeSamples});
                huge.fill(0, static_cast<std::uint32_t>(round));
                StreamDataCallback(huge.tag(), huge.get());
            }
            const int smallOnes = busy.backlog != 0 ? busy.backlog : 1000;
            for (int i = 0; i < smallOnes; ++i) StreamDataCallback(i, small.get());

            std::atomic<bool> go{false};
            std::atomic<bool> done{false};
            std::thread other([&] {
                while (!go.load(std::memory_order_acquire)) {
                }
                const auto start = Clock::now();
                if (busy.hugeSamples != 0) {
                    int records = 0;
                    int written = 0;
                    ReadStreamingData(1, a.data(), b.data(), tags.data(), &records,
                                      static_cast<int>(hugeSamples.size()), hugeSamples.data(),
                                      &written, 0);
                } else {
                    GetBufferCount();
                }
                longestOther = std::max(longestOther, millisecondsSince(start));
                done.store(true, std::memory_order_release);
            });
            {
                // The host's thread at real-time priority, as a host that
                // must not miss its turn runs it: what it then waits for is
                // the other reader, not the other work on a loaded machine.
                const RealTimePriority priority(10);
                realTime = priority.on();
                go.store(true, std::memory_order_release);
                // The host's calls, each timed, while the other reader works:
                // a look at the next record and a read of one small one
                // behind a backlog's count; a count behind a huge record's read.
                HostArrays one(1, 16);
                int which = 0;
                while (!done.load(std::memory_order_acquire)) {
                    const auto start = Clock::now();
                    if (busy.backlog != 0) {
                        if (++which % 2 != 0) {
                            GetNextRecordSampleCount();
                        } else {
                            one.read(1);
                        }
                    } else {
                        GetBufferCount();
                    }
                    calls.push_back(millisecondsSince(start));
                }
            }
            other.join();
            discardQueue();
        }
    }
    std::sort(calls.begin(), calls.end());
    state.counters["calls"] = static_cast<double>(calls.size());
    state.counters["longest_wait_ms"] = calls.empty() ? 0 : calls.back();
    state.counters["p99_wait_ms"] = calls.empty() ? 0 : calls[calls.size() * 99 / 100];
    state.counters["p99.99_wait_ms"] = calls.empty() ? 0 : calls[calls.size() * 9999 / 10000];
    state.counters["calls_over_1ms"] =
        static_cast<double>(calls.end() - std::upper_bound(calls.begin(), calls.end(), 1.0));
    state.counters["other_reader_ms"] = longestOther;
    state.counters["real_time"] = realTime ? 1 : 0;
    state.SetLabel(busy.name);
}

BENCHMARK(BM_WaitBehindAnotherReader)->ArgName("busy")->DenseRange(0, 3)->Apply(runOnce);

}  // namespace
}  // namespace qss::bench
