// Read: ReadStreamingData against a plain float-to-double loop over the same
// number of separately allocated blocks, freeing them as it goes.
#include <cstdlib>
#include <vector>

#include "bench_support.h"
#include "intake/data_callback.h"
#include "read/record_read.h"
#include "sim_source.h"

namespace qss::bench {
namespace {

// A quarter of the batch, at least one: 1024 records of 16 samples, but 3 of 1048576, since 15 / 4
// rounds down.
int recordsPerRead(const benchmark::State& state) {
    const int batch = batchFor(state) / 4;
    return batch < 1 ? 1 : batch;
}

void BM_Read(benchmark::State& state) {
    const auto samples = static_cast<std::uint32_t>(state.range(1));
    sim::Packet packet({static_cast<std::uint32_t>(state.range(0)), samples, samples});
    packet.fill(0, 1);
    const int records = recordsPerRead(state);
    // Exactly the samples of all the records of one read; it also serves as the sample capacity
    // passed to the read, so the output has no slack.
    const auto total = static_cast<std::size_t>(records * state.range(0) * state.range(1));
    std::vector<double> a(static_cast<std::size_t>(records)), b(a.size()), out(total);
    std::vector<int> tags(a.size());
    // Records left by an earlier benchmark would be read in place of the ones queued below.
    discardQueue();
    for (auto _ : state) {
        state.PauseTiming();
        // A read takes its records off the queue, so each iteration queues a fresh set with the
        // clock paused.
        for (int r = 0; r < records; ++r) StreamDataCallback(packet.tag(), packet.get());
        state.ResumeTiming();
        int read = 0;
        int written = 0;
        readStreamingData(records, a.data(), b.data(), tags.data(), &read, static_cast<int>(total),
                          out.data(), &written, 0, &monotonicMilliseconds);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * total));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total * sizeof(float)));
}

// Uses as many blocks as BM_Read has for the same shape, records times blocks per record: 511 x 8
// = 4088 for 8 x 1024 samples.
void BM_ReadFloor(benchmark::State& state) {
    const auto perBlock = static_cast<std::size_t>(state.range(1));
    const auto blocks = static_cast<std::size_t>(recordsPerRead(state) * state.range(0));
    std::vector<float*> scattered(blocks);
    std::vector<double> out(blocks * perBlock);
    for (auto _ : state) {
        state.PauseTiming();
        for (float*& block : scattered) {
            block = static_cast<float*>(std::malloc(perBlock * sizeof(float)));
            // Writing every sample here touches the new memory before the clock resumes, so the
            // timed loop does not pay for its first use.
            for (std::size_t i = 0; i < perBlock; ++i) block[i] = static_cast<float>(i);
        }
        state.ResumeTiming();
        double* to = out.data();
        for (float* block : scattered) {
            for (std::size_t i = 0; i < perBlock; ++i) to[i] = block[i];
            to += perBlock;
            // Freed inside the timed loop, which is why the blocks have to be allocated again on
            // every iteration.
            std::free(block);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
    // Bytes are counted as the floats read, not the doubles written, in both benchmarks, so their
    // rates compare directly.
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * out.size() * sizeof(float)));
}

BENCHMARK(BM_Read)->Apply(shapes);
BENCHMARK(BM_ReadFloor)->Apply(shapes);

}  // namespace
}  // namespace qss::bench
