// Helpers shared by the benchmarks.
#pragma once

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <quorlan/streaming_server.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "intake/packet_copy.h"
#include "queue/record_queue.h"
#include "read/record_read.h"

namespace qss::bench {

// Shapes (blocks x samples per block) from one tiny record to one huge one.
inline void shapes(benchmark::internal::Benchmark* b) {
    b->Args({1, 16})->Args({1, 256})->Args({8, 1024})->Args({1, 65536})->Args({1, 1048576});
}

inline std::uint64_t sampleBytes(const benchmark::State& state) {
    return static_cast<std::uint64_t>(state.range(0) * state.range(1)) * sizeof(float);
}

// Records to keep before freeing them: about 64 MB, at least one.
inline int batchFor(const benchmark::State& state) {
    const std::uint64_t bytes = sampleBytes(state) + 64;
    const std::uint64_t batch = (std::uint64_t{64} << 20) / bytes;
    return static_cast<int>(batch < 1 ? 1 : batch > 4096 ? 4096 : batch);
}

// The process's resident set, in MiB, as Linux counts it.
inline double residentMiB() {
    long pages = 0;
    long resident = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

// Takes every queued record the way a host does, keeping no samples.
inline void discardQueue() {
    static double values[1024];
    static int tags[1024];
    int records = 0;
    int written = 0;
    do {
        readStreamingData(1024, values, values, tags, &records, 0, values, &written, 0,
                          &monotonicMilliseconds);
    } while (records > 0);
}

using Clock = std::chrono::steady_clock;

inline std::int64_t nanosecondsNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

inline double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sleeps until `seconds` after `start`: a paced producer's packets are due
// on the schedule, however long the callbacks before them took.
inline void sleepUntil(Clock::time_point start, double seconds) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(seconds)));
}

// Puts the calling thread on one core, when the process may run on more
// than one: the cpu-th of the cores it was started on (wrapping), so that
// `taskset -c 8-14` moves a whole benchmark off the cores a build uses.
inline void pinTo(int cpu) {
    static const cpu_set_t allowed = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof set, &set);
        return set;
    }();
    const int cores = CPU_COUNT(&allowed);
    if (cores < 2) return;
    int index = cpu % cores;
    int core = 0;
    for (; core < CPU_SETSIZE; ++core) {
        if (CPU_ISSET(core, &allowed) && index-- == 0) break;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// The calling thread at real-time priority (SCHED_FIFO) for the life of the
// object, where the system allows it, and back to what it had after.
class RealTimePriority {
public:
    explicit RealTimePriority(int priority) noexcept {
        pthread_getschedparam(pthread_self(), &policy_, &saved_);
        sched_param wanted{};
        wanted.sched_priority = priority;
        on_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &wanted) == 0;
    }
    ~RealTimePriority() {
        if (on_) pthread_setschedparam(pthread_self(), policy_, &saved_);
    }
    RealTimePriority(const RealTimePriority&) = delete;
    RealTimePriority& operator=(const RealTimePriority&) = delete;

    bool on() const noexcept { return on_; }

private:
    int policy_ = SCHED_OTHER;
    sched_param saved_{};
    bool on_ = false;
};

// A host's arrays, sized once: room for `records` records of
// `samplesPerRecord` samples on average.
struct HostArrays {
    explicit HostArrays(int records = 1024, std::size_t samplesPerRecord = 2048)
        : capacity(records),
          a(static_cast<std::size_t>(records)),
          b(static_cast<std::size_t>(records)),
          samples(static_cast<std::size_t>(records) * samplesPerRecord),
          tags(static_cast<std::size_t>(records)) {}

    // One read of up to `waiting` records, no more than the arrays hold;
    // returns the records read.
    int read(int waiting) {
        int records = 0;
        int written = 0;
        ReadStreamingData(std::min(waiting, capacity), a.data(), b.data(), tags.data(), &records,
                          static_cast<int>(samples.size()), samples.data(), &written, 0);
        return records;
    }
    // Reads `waiting` records, in reads of the arrays' size, or until a read
    // finds none.
    void readAll(int waiting) {
        while (waiting > 0) {
            const int records = read(waiting);
            if (records == 0) break;
            waiting -= records;
        }
    }

    int capacity;
    std::vector<double> a, b, samples;
    std::vector<int> tags;
};

// Benchmarks that run a scenario once and report what it measured:
// `->Apply(runOnce)`.
inline void runOnce(benchmark::internal::Benchmark* b) {
    b->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace qss::bench
