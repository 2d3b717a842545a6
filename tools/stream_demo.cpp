// stream-demo: a simulated instrument streams through the module into a host
// that checks every value it reads, then says how fast and how faithful it
// was. Exits 1 if anything was lost, duplicated, out of order, wrong or
// dropped (packets dropped at a --limit the user chose excepted), or if a
// read returned a status other than 0; 2 on a usage or setup error.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "demo_options.h"
#include "module_loader.h"
#include "process_info.h"
#include "sim_source.h"

namespace {

using Clock = std::chrono::steady_clock;
using qss::demo::Options;

// Short, so that the status line and the stop stay on time while nothing
// arrives.
constexpr int kWaitMilliseconds = 2;
constexpr auto kPollSleep = std::chrono::microseconds(200);

// How the reader learns that records wait, and why.
enum class ReaderMode { kWaits, kPollsByChoice, kPollsForAnOlderModule };

ReaderMode readerMode(const qss::host::Module& server, const Options& options) {
    if (options.poll) return ReaderMode::kPollsByChoice;
    return server.WaitForBufferCount != nullptr ? ReaderMode::kWaits
                                                : ReaderMode::kPollsForAnOlderModule;
}

// What the reads themselves showed, beyond the records they carried.
struct ReadTally {
    std::uint64_t samples = 0;
    std::uint64_t samplesDropped = 0;  // by a --capacity the user chose
    std::uint64_t badReads = 0;        // status, or counters the records cannot explain
    int peakDepth = 0;
};

// One call's outputs.
struct Read {
    int status = 0;
    int capacity = 0;
    qss::sim::Batch batch;
};

class Verifier {
public:
    explicit Verifier(const Options& options)
        : options_(options), checker_(options.shape, options.producers) {}

    // Checks one read against what the source sent. The contract fixes the
    // samples written exactly: all the records carry, or the capacity if they
    // carry more; and with the demo's own sizing nothing may be dropped.
    void check(const Read& read) {
        if (read.status != 0) {
            ++reads_.badReads;
            checker_.problem("ReadStreamingData returned status " + std::to_string(read.status));
        }
        const std::uint64_t carried = checker_.check(read.batch);
        const int reported = read.batch.written;
        const auto written = static_cast<std::uint64_t>(std::max(reported, 0));
        const auto capacity = static_cast<std::uint64_t>(std::max(read.capacity, 0));
        const std::uint64_t due = std::min(carried, capacity);
        if (reported < 0 || written != due) {
            ++reads_.badReads;
            checker_.problem("a read of " + std::to_string(read.batch.records) +
                             " records carrying " + std::to_string(carried) +
                             " samples, capacity " + std::to_string(read.capacity) + ", reported " +
                             std::to_string(reported) + " samples written (the contract says " +
                             std::to_string(due) + ")");
        } else if (carried > written) {
            reads_.samplesDropped += carried - written;
            if (options_.capacity == 0) {
                ++reads_.badReads;
                checker_.problem(
                    "samples dropped although the read's capacity was sized to hold them");
            }
        }
        reads_.samples += written;
    }

    std::uint64_t lost(const qss::sim::Source& source) const {
        std::uint64_t lost = 0;
        for (std::uint32_t p = 0; p < options_.producers; ++p) {
            lost += checker_.lost(p, source.sent(p));
        }
        return lost;
    }

    ReadTally& reads() { return reads_; }
    const ReadTally& reads() const { return reads_; }
    const qss::sim::RecordChecker& records() const { return checker_; }

private:
    Options options_;
    qss::sim::RecordChecker checker_;
    ReadTally reads_;
};

// The host's arrays, sized once: a batch of the largest records, unless the
// user chose the capacity.
struct HostArrays {
    explicit HostArrays(const Options& options)
        : headerA(static_cast<std::size_t>(options.batch)),
          headerB(static_cast<std::size_t>(options.batch)),
          tags(static_cast<std::size_t>(options.batch)),
          samples(static_cast<std::size_t>(std::max(
              options.capacity != 0 ? options.capacity : qss::demo::batchSamples(options), 1))) {}
    std::vector<double> headerA, headerB;
    std::vector<int> tags;
    std::vector<double> samples;
};

// One read of what waits, checked.
void readWaiting(const qss::host::Module& server, const Options& options, int waiting,
                 HostArrays& arrays, Verifier& verifier) {
    const int size = static_cast<int>(arrays.samples.size());
    Read read;
    read.capacity =
        options.capacity != 0 ? options.capacity : std::min(server.GetBufferSampleCount(), size);
    read.status =
        server.ReadStreamingData(std::min(waiting, options.batch), arrays.headerA.data(),
                                 arrays.headerB.data(), arrays.tags.data(), &read.batch.records,
                                 read.capacity, arrays.samples.data(), &read.batch.written, 0);
    read.batch.headerA = arrays.headerA.data();
    read.batch.headerB = arrays.headerB.data();
    read.batch.tags = arrays.tags.data();
    read.batch.samples = arrays.samples.data();
    verifier.check(read);
}

void status(bool terminal, double elapsed, const Verifier& verifier, int depth) {
    const double records = static_cast<double>(verifier.records().tally().records);
    const double samples = static_cast<double>(verifier.reads().samples);
    const double rate = elapsed > 0 ? records / elapsed : 0;
    const double megabytes = elapsed > 0 ? samples * 4 / 1e6 / elapsed : 0;
    std::printf("%s%6.1f s  %10.0f records/s  %9.1f MB/s  queue %7d%s", terminal ? "\r" : "",
                elapsed, rate, megabytes, depth, terminal ? "   " : "\n");
    std::fflush(stdout);
}

struct Timing {
    double streamed = 0;  // seconds the source ran
    double drained = 0;   // seconds reading what was left once it stopped
};

// Reads while the source streams for --seconds, then until nothing waits.
Timing stream(const qss::host::Module& server, const Options& options, ReaderMode mode,
              qss::sim::Source& source, Verifier& verifier) {
    HostArrays arrays(options);
    const bool waits = mode == ReaderMode::kWaits;
    const bool terminal = qss::demo::stdoutIsTerminal();
    const auto start = Clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    double nextStatus = terminal ? 0.2 : 1.0;
    Timing timing;
    bool stopped = false;
    for (;;) {
        const double elapsed = seconds();
        if (!stopped && elapsed >= options.seconds) {
            source.stop();
            stopped = true;
            timing.streamed = seconds();
        }
        // A batch, or what is there after a short wait: a wait for every
        // record would have most appends wake the reader, a cost on the data
        // source's thread. Once the source has stopped every append is done,
        // and a count of 0 is final.
        const int waiting = !waits    ? server.GetBufferCount()
                            : stopped ? server.WaitForBufferCount(1, 0)
                                      : server.WaitForBufferCount(options.batch, kWaitMilliseconds);
        verifier.reads().peakDepth = std::max(verifier.reads().peakDepth, waiting);
        if (elapsed >= nextStatus) {
            status(terminal, elapsed, verifier, waiting);
            nextStatus += terminal ? 0.2 : 1.0;
        }
        if (waiting == 0) {
            if (stopped) break;
            if (!waits) std::this_thread::sleep_for(kPollSleep);
            continue;
        }
        readWaiting(server, options, waiting, arrays, verifier);
    }
    timing.drained = seconds() - timing.streamed;
    if (terminal) std::printf("\n");
    return timing;
}

void printLatency(const char* what, const qss::sim::LatencyHistogram& latency) {
    std::printf("%s p50: %" PRIu64 " ns\n", what, latency.quantile(0.5));
    std::printf("%s p99: %" PRIu64 " ns\n", what, latency.quantile(0.99));
    std::printf("%s p99.9: %" PRIu64 " ns\n", what, latency.quantile(0.999));
    std::printf("%s max: %" PRIu64 " ns\n", what, latency.max());
}

// Packets the library dropped in this run, and which of them the user's
// --limit accounts for. The library does not say which packets a drop hit, so
// with a limit every drop counts against it: the records that did arrive
// must then be exactly those sent less the drops, each verified and in order.
struct Drops {
    std::uint64_t counted = 0;
    std::uint64_t atLimit = 0;
};

void printReport(const qss::host::Module& server, const Options& options, ReaderMode mode,
                 const qss::sim::Source& source, const Verifier& verifier, const Timing& timing,
                 std::uint64_t lost, const Drops& drops) {
    const qss::sim::RecordChecker::Tally& records = verifier.records().tally();
    const ReadTally& reads = verifier.reads();
    std::printf("module: %s\n", options.module.c_str());
    for (const std::string& name : server.missing()) {
        std::printf("module lacks: %s (added since it was built; not needed here)\n", name.c_str());
    }
    std::printf("producers: %u\n", options.producers);
    std::printf("packet shape: %u blocks x %u..%u samples\n", options.shape.blocks,
                options.shape.minSamples, options.shape.maxSamples);
    std::printf("seconds: %.2f\n", options.seconds);
    switch (mode) {
        case ReaderMode::kWaits:
            std::printf("reader: waits (WaitForBufferCount, for a batch or %d ms)\n",
                        kWaitMilliseconds);
            break;
        case ReaderMode::kPollsByChoice:
            std::printf("reader: polls (--poll: GetBufferCount, %d us sleep when none wait)\n",
                        static_cast<int>(kPollSleep.count()));
            break;
        case ReaderMode::kPollsForAnOlderModule:
            std::printf("reader: polls (the module has no WaitForBufferCount)\n");
            break;
    }
    if (options.limit != 0) std::printf("buffer limit: %d MiB\n", options.limit);
    if (timing.drained >= 0.01) {
        std::printf("drain after the source stopped: %.2f s\n", timing.drained);
    }
    std::printf("sent: %" PRIu64 "\n", source.sentTotal());
    std::printf("records: %" PRIu64 "\n", records.records);
    std::printf("samples: %" PRIu64 "\n", reads.samples);
    std::printf("verified: %" PRIu64 "\n", records.verified);
    std::printf("wrong: %" PRIu64 "\n", records.wrong);
    std::printf("lost: %" PRIu64 "\n", lost);
    std::printf("duplicated: %" PRIu64 "\n", records.duplicated);
    std::printf("out of order: %" PRIu64 "\n", records.outOfOrder);
    std::printf("bad reads: %" PRIu64 "\n", reads.badReads);
    std::printf("samples dropped by capacity: %" PRIu64 "\n", reads.samplesDropped);
    if (options.limit != 0) {
        std::printf("packets dropped at the buffer limit: %" PRIu64 "\n", drops.atLimit);
    } else {
        std::printf("packets dropped by the library: %" PRIu64 "\n", drops.counted);
    }
    const double total = timing.streamed + timing.drained;
    std::printf("records/s: %.0f\n", total > 0 ? static_cast<double>(records.records) / total : 0);
    std::printf("MB/s: %.1f\n",
                total > 0 ? static_cast<double>(reads.samples) * 4 / 1e6 / total : 0);
    printLatency("callback latency", source.latency());
    // The same samples copied on the same thread into warm memory: what the
    // callback's figures would be if the library only copied.
    printLatency("reference copy", source.referenceLatency());
    std::printf("peak queue depth: %d\n", reads.peakDepth);
    std::printf("peak memory: %" PRIu64 " KiB\n", qss::demo::peakMemoryKiB());
}

std::vector<std::string> failures(const Options& options, const qss::sim::Source& source,
                                  const Verifier& verifier, std::uint64_t missing,
                                  std::uint64_t lost, const Drops& drops) {
    const qss::sim::RecordChecker::Tally& records = verifier.records().tally();
    const ReadTally& reads = verifier.reads();
    const std::uint64_t sent = source.sentTotal();
    std::vector<std::string> reasons;
    if (sent == 0) reasons.push_back("nothing was sent: the run measured nothing");
    if (lost != 0) reasons.push_back(std::to_string(lost) + " records lost");
    if (drops.atLimit > missing) {
        reasons.push_back(std::to_string(drops.atLimit) +
                          " packets counted as dropped at the limit, but only " +
                          std::to_string(missing) + " records missing");
    }
    if (records.records + drops.atLimit != sent) {
        reasons.push_back(
            std::to_string(records.records) + " records read of " + std::to_string(sent) + " sent" +
            (drops.atLimit != 0 ? " less " + std::to_string(drops.atLimit) + " dropped at the limit"
                                : std::string()));
    }
    if (records.wrong != 0) reasons.push_back(std::to_string(records.wrong) + " records wrong");
    if (records.duplicated != 0) {
        reasons.push_back(std::to_string(records.duplicated) + " duplicated");
    }
    if (records.outOfOrder != 0) {
        reasons.push_back(std::to_string(records.outOfOrder) + " out of order");
    }
    if (reads.badReads != 0) {
        reasons.push_back(std::to_string(reads.badReads) + " reads with a bad status or count");
    }
    if (reads.samplesDropped != 0) {
        reasons.push_back(std::to_string(reads.samplesDropped) +
                          (options.capacity != 0
                               ? " samples dropped by the capacity chosen with --capacity"
                               : " samples dropped although each read's capacity could hold them"));
    }
    if (drops.counted != drops.atLimit) {
        reasons.push_back(std::to_string(drops.counted - drops.atLimit) +
                          " packets dropped by the library");
    }
    return reasons;
}

int run(const Options& options) {
    qss::host::Module server(options.module);
    if (options.limit != 0) {
        if (server.SetBufferLimit == nullptr) {
            throw std::runtime_error(
                "--limit: the module has no SetBufferLimit (built before it was added)");
        }
        server.SetBufferLimit(options.limit);
    }
    const ReaderMode mode = readerMode(server, options);
    const int droppedBefore = server.GetDroppedCount();
    qss::sim::SourceOptions sourceOptions;
    sourceOptions.producers = options.producers;
    sourceOptions.shape = options.shape;
    sourceOptions.packetsPerSecond = options.rate;
    sourceOptions.timeReferenceCopy = true;

    Verifier verifier(options);
    qss::sim::Source source(server.callback(), sourceOptions);
    const Timing timing = stream(server, options, mode, source, verifier);

    Drops drops;
    drops.counted = static_cast<std::uint64_t>(server.GetDroppedCount() - droppedBefore);
    if (options.limit != 0) drops.atLimit = drops.counted;
    const std::uint64_t missing = verifier.lost(source);
    const std::uint64_t lost = missing > drops.atLimit ? missing - drops.atLimit : 0;
    printReport(server, options, mode, source, verifier, timing, lost, drops);
    const std::vector<std::string> reasons =
        failures(options, source, verifier, missing, lost, drops);
    for (const std::string& reason : reasons) std::printf("failed: %s\n", reason.c_str());
    const qss::sim::RecordChecker& records = verifier.records();
    for (const std::string& problem : records.problems()) std::printf("  %s\n", problem.c_str());
    if (records.problemCount() > records.problems().size()) {
        std::printf("  ... and %" PRIu64 " more\n",
                    records.problemCount() - records.problems().size());
    }
    std::printf("result: %s\n", reasons.empty() ? "ok" : "FAILED");
    return reasons.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    switch (qss::demo::parse(argc, argv, options, error)) {
        case qss::demo::Parsed::kHelp:
            qss::demo::usage(stdout, argv[0]);
            return 0;
        case qss::demo::Parsed::kError:
            std::fprintf(stderr, "stream-demo: %s\n", error.c_str());
            return 2;
        case qss::demo::Parsed::kRun:
            break;
    }
    try {
        return run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stream-demo: %s\n", e.what());
        return 2;
    }
}
