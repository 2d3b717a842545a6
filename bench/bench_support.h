// Helpers shared by the benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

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

}  // namespace qss::bench
