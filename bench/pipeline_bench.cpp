// End to end against the plain pipeline a competent engineer writes instead
// of this library: per packet one malloc'd contiguous copy of its blocks
// and samples, the copy's pointer through a general lock-free queue, and a
// reader that pops, widens the samples to double into its arrays and frees.
// Both run the same producers, pinned the same way (the reader on core 0,
// producer p on core p + 1), sending the same packets, and the same host
// arrays, sized once for a batch of 256; rounds of one and of the other
// alternate in one process, each pair in the other order from the pair
// before, so that the machine's neighbours fall on both alike.
//
// Flat out: each producer sends its share as fast as it can; the time from
// the producers' start to the reader's last record, per packet.
// Paced, the reader keeping up: the producers together at the shape's rate,
// each callback (the peer's copy and enqueue) timed on its own.
#include <concurrentqueue.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "sim_source.h"

namespace qss::bench {
namespace {

constexpr int kBatchRecords = 256;

enum Side { kOurs, kPeer, kSides };

// ---- The peer ------------------------------------------------------------

// A copy in one allocation: this header, one PeerBlock per block, then
// every block's samples one after another.
struct PeerHeader {
    std::int32_t tag;
    std::uint32_t blockCount;
};
struct PeerBlock {
    std::uint32_t headerA;
    std::uint32_t headerB;
    std::int32_t sampleCount;  // -1 for a block the packet left null
    std::uint32_t unused;
};

using PeerQueue = moodycamel::ConcurrentQueue<void*>;
// One queue for the process's life, as the peer's host would keep it: its
// blocks stay warm from round to round, as this library's spares do.
PeerQueue& peerQueue() {
    static PeerQueue queue;
    return queue;
}

int peerCallback(int tag, const StreamPacket* packet) {
    if (packet == nullptr) return 0;
    std::size_t samples = 0;
    for (std::uint32_t b = 0; b < packet->blockCount; ++b) {
        if (packet->blocks[b] != nullptr) samples += packet->blocks[b]->sampleCount;
    }
    const std::size_t blocksAt = sizeof(PeerHeader);
    const std::size_t samplesAt = blocksAt + packet->blockCount * sizeof(PeerBlock);
    auto* copy = static_cast<unsigned char*>(std::malloc(samplesAt + samples * sizeof(float)));
    if (copy == nullptr) return 0;
    const PeerHeader header{tag, packet->blockCount};
    std::memcpy(copy, &header, sizeof header);
    auto* blocks = reinterpret_cast<PeerBlock*>(copy + blocksAt);
    auto* out = reinterpret_cast<float*>(copy + samplesAt);
    for (std::uint32_t b = 0; b < packet->blockCount; ++b) {
        const StreamBlock* block = packet->blocks[b];
        if (block == nullptr) {
            blocks[b] = PeerBlock{0, 0, -1, 0};
            continue;
        }
        blocks[b] = PeerBlock{block->headerA, block->headerB,
                              static_cast<std::int32_t>(block->sampleCount), 0};
        std::memcpy(out, block->samples, block->sampleCount * sizeof(float));
        out += block->sampleCount;
    }
    if (!peerQueue().enqueue(copy)) std::free(copy);
    return 0;
}

// ---- The host's arrays, and the two reads into them ----------------------

struct HostRecords {
    explicit HostRecords(const sim::Shape& shape)
        : tags(kBatchRecords),
          blockCounts(kBatchRecords),
          droppedBefore(kBatchRecords),
          headerA(std::size_t{kBatchRecords} * shape.blocks),
          headerB(headerA.size()),
          sampleCounts(headerA.size()),
          samples(headerA.size() * shape.maxSamples) {}

    std::vector<int> tags, blockCounts, droppedBefore;
    std::vector<double> headerA, headerB;
    std::vector<int> sampleCounts;
    std::vector<double> samples;
};

// The docs' host loop: one whole-record read a batch, waiting up to 100 ms
// for a record when none waits. Returns the records read, or -1 for a
// status other than 0 (the arrays hold any record of the shape).
int readOurs(HostRecords& host) {
    int records = 0;
    int blocks = 0;
    int written = 0;
    const int status = ReadStreamingRecords(
        kBatchRecords, host.tags.data(), host.blockCounts.data(), host.droppedBefore.data(),
        &records, static_cast<int>(host.headerA.size()), host.headerA.data(), host.headerB.data(),
        host.sampleCounts.data(), &blocks, static_cast<int>(host.samples.size()),
        host.samples.data(), &written, 100);
    return status == 0 ? records : -1;
}

// Unpacks one copy into record `r` of the arrays, from block `j` and sample
// `s` on; moves j and s past it.
void unpackPeer(const unsigned char* copy, HostRecords& host, int r, std::size_t& j,
                std::size_t& s) {
    PeerHeader header;
    std::memcpy(&header, copy, sizeof header);
    const auto* blocks = reinterpret_cast<const PeerBlock*>(copy + sizeof(PeerHeader));
    const auto* in = reinterpret_cast<const float*>(blocks + header.blockCount);
    host.tags[r] = header.tag;
    host.blockCounts[r] = static_cast<int>(header.blockCount);
    host.droppedBefore[r] = 0;
    for (std::uint32_t b = 0; b < header.blockCount; ++b, ++j) {
        host.headerA[j] = blocks[b].headerA;
        host.headerB[j] = blocks[b].headerB;
        host.sampleCounts[j] = blocks[b].sampleCount;
        for (std::int32_t i = 0; i < blocks[b].sampleCount; ++i) host.samples[s++] = *in++;
    }
}

// Pops a batch, widens it into the arrays and frees it; when the queue is
// empty, sleeps 100 microseconds before the next look, as a host that
// polls without burning a core does. Returns the records read.
int readPeer(HostRecords& host) {
    void* copies[kBatchRecords];
    const int records = static_cast<int>(peerQueue().try_dequeue_bulk(copies, kBatchRecords));
    if (records == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        return 0;
    }
    std::size_t j = 0;
    std::size_t s = 0;
    for (int r = 0; r < records; ++r) {
        unpackPeer(static_cast<const unsigned char*>(copies[r]), host, r, j, s);
        std::free(copies[r]);
    }
    benchmark::DoNotOptimize(host.samples.data());
    return records;
}

// ---- Threads ---------------------------------------------------------------

// Threads made and pinned once for the whole benchmark, thread i on core i
// (wrapping on a smaller machine), that run one job at a time: neither side
// pays for making threads, nor the peer's queue for meeting new ones.
class Crew {
public:
    explicit Crew(int threads) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this, i] { loop(i); });
    }
    ~Crew() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads_) thread.join();
    }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // Runs job(i) on every thread i at once; returns when all have returned.
    void run(const std::function<void(int)>& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = &job;
        running_ = static_cast<int>(threads_.size());
        ++generation_;
        wake_.notify_all();
        done_.wait(lock, [this] { return running_ == 0; });
    }

private:
    void loop(int i) {
        pinTo(i);
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            lock.unlock();
            (*job_)(i);
            lock.lock();
            if (--running_ == 0) done_.notify_all();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void(int)>* job_ = nullptr;
    std::uint64_t generation_ = 0;
    int running_ = 0;
    bool stopping_ = false;
};

// Every thread of a round arrives here before any goes on; all leave with
// the same start time.
class StartLine {
public:
    explicit StartLine(int threads) : waiting_(threads) {}
    Clock::time_point arrive() {
        if (waiting_.fetch_sub(1) == 1) {
            start_.store(nanosecondsNow(), std::memory_order_relaxed);
            go_.store(true, std::memory_order_release);
        }
        while (!go_.load(std::memory_order_acquire)) {
        }
        return Clock::time_point(std::chrono::nanoseconds(start_.load(std::memory_order_relaxed)));
    }

private:
    std::atomic<int> waiting_;
    std::atomic<std::int64_t> start_{0};
    std::atomic<bool> go_{false};
};

// Waits until `due`: a sleep while it is far, then a spin, since a sleep
// overshoots by more than a fast stream's interval.
void waitUntil(Clock::time_point due) {
    const auto spinFor = std::chrono::microseconds(200);
    if (due - Clock::now() > spinFor) std::this_thread::sleep_until(due - spinFor / 2);
    while (Clock::now() < due) {
    }
}

// ---- One round -------------------------------------------------------------

struct Round {
    sim::Callback callback;
    int (*read)(HostRecords&);
    int producers;
    std::uint64_t perProducer;
    double interval = 0;  // seconds between one producer's packets; 0 flat out
};

// What the reader saw: records, and whether each producer's came in order.
struct Outcome {
    double nanosecondsPerPacket = 0;
    bool complete = false;
    bool inOrder = true;
};

void produce(const Round& round, int p, const sim::Packet& packet, StartLine& line,
             sim::LatencyHistogram& latency) {
    const Clock::time_point start = line.arrive();
    const auto producer = static_cast<std::uint32_t>(p);
    for (std::uint64_t s = 0; s < round.perProducer; ++s) {
        const std::int32_t tag = sim::tagOf(producer, static_cast<std::uint32_t>(s));
        if (round.interval == 0) {
            round.callback(tag, packet.get());
            continue;
        }
        waitUntil(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                              static_cast<double>(s) * round.interval)));
        const std::int64_t before = nanosecondsNow();
        round.callback(tag, packet.get());
        latency.add(static_cast<std::uint64_t>(nanosecondsNow() - before));
    }
}

// Reads until every packet of the round has come, or 10 s pass without one.
void consume(const Round& round, HostRecords& host, StartLine& line, Outcome& outcome) {
    const Clock::time_point start = line.arrive();
    const std::uint64_t total = round.perProducer * static_cast<std::uint64_t>(round.producers);
    std::vector<std::uint32_t> next(static_cast<std::size_t>(round.producers), 0);
    std::uint64_t got = 0;
    auto lastProgress = Clock::now();
    while (got < total && Clock::now() - lastProgress < std::chrono::seconds(10)) {
        const int records = round.read(host);
        if (records <= 0) {
            if (records < 0) break;
            continue;
        }
        for (int r = 0; r < records; ++r) {
            const std::uint32_t p = sim::producerOfTag(host.tags[static_cast<std::size_t>(r)]);
            const std::int32_t expected = sim::tagOf(p, next[p % next.size()]++);
            outcome.inOrder &=
                p < next.size() && host.tags[static_cast<std::size_t>(r)] == expected;
        }
        got += static_cast<std::uint64_t>(records);
        lastProgress = Clock::now();
    }
    const double took = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    outcome.complete = got == total;
    outcome.nanosecondsPerPacket = took / static_cast<double>(total);
}

// The benchmark's fixed parts: the crew (the reader and the producers),
// each producer's packet, filled once, and the host's arrays.
struct Rig {
    Rig(const sim::Shape& shape, int producers) : crew(producers + 1), host(shape) {
        for (int p = 0; p < producers; ++p) {
            packets.emplace_back(shape);
            packets.back().fill(static_cast<std::uint32_t>(p), 0);
        }
    }

    // Runs a round; the producers' callback times go into `latency`.
    Outcome run(const Round& round, std::vector<sim::LatencyHistogram>& latency) {
        StartLine line(round.producers + 1);
        Outcome outcome;
        crew.run([&](int i) {
            if (i == 0) {
                consume(round, host, line, outcome);
            } else {
                const auto p = static_cast<std::size_t>(i - 1);
                produce(round, i - 1, packets[p], line, latency[p]);
            }
        });
        return outcome;
    }

    Crew crew;
    HostRecords host;
    std::vector<sim::Packet> packets;
};

// ---- The benchmarks --------------------------------------------------------

// A round of `side`: ours through the callback whose address StartServer
// hands out, as a host registers it, and the docs' read. False, with the
// benchmark skipped, when the reader did not get every record in order.
bool runRound(benchmark::State& state, Rig& rig, Side side, Round round,
              std::vector<sim::LatencyHistogram>& latency, Outcome& outcome) {
    round.callback = side == kOurs ? reinterpret_cast<sim::Callback>(StartServer()) : &peerCallback;
    round.read = side == kOurs ? &readOurs : &readPeer;
    outcome = rig.run(round, latency);
    if (outcome.complete && outcome.inOrder) return true;
    const bool ours = side == kOurs;
    state.SkipWithError(!outcome.complete
                            ? (ours ? "ours: records missing" : "peer: records missing")
                        : ours ? "ours: records out of order"
                               : "peer: records out of order");
    return false;
}

sim::Shape shapeOf(const benchmark::State& state) {
    const auto samples = static_cast<std::uint32_t>(state.range(1));
    return {static_cast<std::uint32_t>(state.range(0)), samples, samples};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The side that goes first in pair `pair`: ours, then the peer, by turns.
Side firstOf(int pair) {
    return pair % 2 == 0 ? kOurs : kPeer;
}

// The lowest and highest ratio ours / peer of a pair of rounds, as counters
// `name`_min and `name`_max.
void ratioCounters(benchmark::State& state, const std::string& name,
                   const std::vector<double>& ours, const std::vector<double>& peer) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size() && i < peer.size(); ++i) {
        ratios.push_back(peer[i] > 0 ? ours[i] / peer[i] : 0);
    }
    if (ratios.empty()) return;
    state.counters[name + "_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters[name + "_max"] = *std::max_element(ratios.begin(), ratios.end());
}

constexpr int kFlatOutPairs = 7;

// Packets in a flat-out round, all producers together: a few tens of
// milliseconds of work, and at most about 256 MB queued should the reader
// fall behind all the way.
std::uint64_t flatOutPackets(const sim::Shape& shape) {
    const std::uint64_t bytes = std::uint64_t{shape.blocks} * shape.maxSamples * sizeof(float);
    return bytes <= 64 ? 400000 : bytes <= 4096 ? 40000 : 8000;
}

void BM_PipelineFlatOut(benchmark::State& state) {
    const sim::Shape shape = shapeOf(state);
    const int producers = static_cast<int>(state.range(2));
    discardQueue();
    Rig rig(shape, producers);
    std::vector<sim::LatencyHistogram> unused(static_cast<std::size_t>(producers));
    const std::uint64_t perProducer = flatOutPackets(shape) / static_cast<std::uint64_t>(producers);
    for (auto _ : state) {
        std::array<std::vector<double>, kSides> ns;
        // Pair 0 warms both sides up and is not counted.
        for (int pair = 0; pair <= kFlatOutPairs; ++pair) {
            for (int k = 0; k < kSides; ++k) {
                const auto side = static_cast<Side>((firstOf(pair) + k) % kSides);
                Outcome outcome;
                if (!runRound(state, rig, side, {nullptr, nullptr, producers, perProducer}, unused,
                              outcome)) {
                    return;
                }
                if (pair > 0) ns[side].push_back(outcome.nanosecondsPerPacket);
            }
        }
        const double ours = median(ns[kOurs]);
        const double peer = median(ns[kPeer]);
        state.counters["ours_ns"] = ours;
        state.counters["peer_ns"] = peer;
        state.counters["ratio"] = ours / peer;
        ratioCounters(state, "ratio", ns[kOurs], ns[kPeer]);
        state.counters["pairs"] = kFlatOutPairs;
    }
}

constexpr int kPacedPairs = 6;
constexpr double kPacedSeconds = 0.5;
constexpr double kQuantiles[] = {0.5, 0.99, 0.999};
const char* const kQuantileNames[] = {"p50", "p99", "p99.9"};

// Packets per second, all producers together, for the shape.
double pacedRate(const sim::Shape& shape) {
    const std::uint32_t samples = shape.blocks * shape.maxSamples;
    return samples <= 16 ? 100000 : samples <= 1024 ? 50000 : 10000;
}

sim::LatencyHistogram merged(const std::vector<sim::LatencyHistogram>& histograms) {
    sim::LatencyHistogram all;
    for (const auto& histogram : histograms) all.merge(histogram);
    return all;
}

// Each side's quantiles over all its rounds, their ratios, and the lowest
// and highest ratio of a pair of rounds.
void latencyCounters(benchmark::State& state, const std::array<sim::LatencyHistogram, kSides>& all,
                     const std::array<std::array<std::vector<double>, 3>, kSides>& rounds) {
    for (int q = 0; q < 3; ++q) {
        const std::string name = kQuantileNames[q];
        const auto ours = static_cast<double>(all[kOurs].quantile(kQuantiles[q]));
        const auto peer = static_cast<double>(all[kPeer].quantile(kQuantiles[q]));
        state.counters["ours_" + name + "_ns"] = ours;
        state.counters["peer_" + name + "_ns"] = peer;
        state.counters["ratio_" + name] = ours / peer;
        ratioCounters(state, "ratio_" + name, rounds[kOurs][q], rounds[kPeer][q]);
    }
}

void BM_PipelinePaced(benchmark::State& state) {
    const sim::Shape shape = shapeOf(state);
    const int producers = static_cast<int>(state.range(2));
    const double rate = pacedRate(shape);
    const double interval = producers / rate;
    const auto perProducer = static_cast<std::uint64_t>(kPacedSeconds / interval);
    discardQueue();
    Rig rig(shape, producers);
    for (auto _ : state) {
        std::array<sim::LatencyHistogram, kSides> all;
        std::array<std::array<std::vector<double>, 3>, kSides> rounds;
        for (int pair = 0; pair <= kPacedPairs; ++pair) {
            for (int k = 0; k < kSides; ++k) {
                const auto side = static_cast<Side>((firstOf(pair) + k) % kSides);
                std::vector<sim::LatencyHistogram> latency(static_cast<std::size_t>(producers));
                Outcome outcome;
                if (!runRound(state, rig, side,
                              {nullptr, nullptr, producers, perProducer, interval}, latency,
                              outcome)) {
                    return;
                }
                if (pair == 0) continue;
                const sim::LatencyHistogram round = merged(latency);
                all[side].merge(round);
                for (int q = 0; q < 3; ++q) {
                    rounds[side][q].push_back(static_cast<double>(round.quantile(kQuantiles[q])));
                }
            }
        }
        latencyCounters(state, all, rounds);
        state.counters["packets_per_s"] = rate;
        state.counters["pairs"] = kPacedPairs;
    }
}

void pipelineCases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"blocks", "samples", "producers"})
        ->ArgsProduct({{1}, {16}, {1, 2, 4}})
        ->ArgsProduct({{4}, {256}, {1, 2, 4}})
        ->ArgsProduct({{8}, {1024}, {1, 2, 4}})
        ->Apply(runOnce);
}

BENCHMARK(BM_PipelineFlatOut)->Apply(pipelineCases);
BENCHMARK(BM_PipelinePaced)->Apply(pipelineCases);

}  // namespace
}  // namespace qss::bench
