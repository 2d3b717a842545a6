// Intake: the data callback against the mallocs and memcpys that any deep
// copy of the same shape needs, and against one memcpy into a warm buffer.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "intake/data_callback.h"
#include "sim_source.h"

namespace qss::bench {
namespace {

sim::Shape shapeOf(const benchmark::State& state) {
    const auto samples = static_cast<std::uint32_t>(state.range(1));
    return {static_cast<std::uint32_t>(state.range(0)), samples, samples};
}

// Times the callback alone: queued records are dropped with the clock paused, so what they cost to
// take out stays out of the figure.
void BM_Intake(benchmark::State& state) {
    sim::Packet packet(shapeOf(state));
    packet.fill(0, 1);
    // Starts from a drained queue, so `pending` counts just the records this run adds.
    discardQueue();
    const int batch = batchFor(state);
    int pending = 0;
    for (auto _ : state) {
        StreamDataCallback(packet.tag(), packet.get());
        // With 1 x 16 samples a record counts as 128 bytes, and the batch is capped at 4096; with
        // 1 x 1048576 it is 4194368 bytes, so the queue is drained every 15 packets.
        if (++pending == batch) {
            state.PauseTiming();
            discardQueue();
            pending = 0;
            state.ResumeTiming();
        }
    }
    // The last batch is usually incomplete; its records would otherwise stay queued for the next
    // benchmark.
    discardQueue();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sampleBytes(state)));
}

// The same allocations and copies, kept until freed, with nothing else.
void BM_IntakeFloor(benchmark::State& state) {
    sim::Packet packet(shapeOf(state));
    packet.fill(0, 1);
    const StreamPacket& source = *packet.get();
    std::vector<void*> kept;
    const int batch = batchFor(state);
    for (auto _ : state) {
        auto* header = static_cast<StreamPacket*>(std::malloc(sizeof(StreamPacket)));
        auto** blocks = static_cast<StreamBlock**>(std::malloc(source.blockCount * sizeof(void*)));
        for (std::uint32_t b = 0; b < source.blockCount; ++b) {
            const StreamBlock& from = *source.blocks[b];
            auto* block = static_cast<StreamBlock*>(std::malloc(sizeof(StreamBlock)));
            // One malloc for the samples and one for the block, on top of the two for the header
            // and the pointer array: a packet of 8 blocks makes 18 mallocs and 8 memcpys.
            block->samples = static_cast<float*>(std::malloc(from.sampleCount * sizeof(float)));
            std::memcpy(block->samples, from.samples, from.sampleCount * sizeof(float));
            blocks[b] = block;
            kept.push_back(block->samples);
            kept.push_back(block);
        }
        header->blocks = blocks;
        kept.push_back(blocks);
        kept.push_back(header);
        benchmark::DoNotOptimize(header);
        // `kept` gains 2 + 2 x blockCount pointers per packet, so this is true once `batch`
        // packets are held: for 8 x 1024 samples, 2044 packets of 18 pointers, 36792 in all.
        // Change the number of pushes above and this factor must change too.
        if (kept.size() >= static_cast<std::size_t>(batch) * (2 + 2 * source.blockCount)) {
            state.PauseTiming();
            for (void* block : kept) std::free(block);
            // Clearing keeps the vector's capacity, so later batches push without growing it.
            kept.clear();
            state.ResumeTiming();
        }
    }
    for (void* block : kept) std::free(block);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sampleBytes(state)));
}

// The same bytes copied into one warm buffer: what memory speed allows.
void BM_IntakeMemcpy(benchmark::State& state) {
    sim::Packet packet(shapeOf(state));
    packet.fill(0, 1);
    const StreamPacket& source = *packet.get();
    // Sized as blocks x samples per block and zeroed here, before the clock runs. The copies below
    // have no bounds check, so the blocks' sample counts must not add up to more than this.
    std::vector<float> target(static_cast<std::size_t>(state.range(0) * state.range(1)));
    for (auto _ : state) {
        float* to = target.data();
        for (std::uint32_t b = 0; b < source.blockCount; ++b) {
            std::memcpy(to, source.blocks[b]->samples,
                        source.blocks[b]->sampleCount * sizeof(float));
            to += source.blocks[b]->sampleCount;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sampleBytes(state)));
}

BENCHMARK(BM_Intake)->Apply(shapes);
BENCHMARK(BM_IntakeFloor)->Apply(shapes);
BENCHMARK(BM_IntakeMemcpy)->Apply(shapes);

}  // namespace
}  // namespace qss::bench
