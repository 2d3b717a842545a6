// stream-demo: a simulated instrument streams through the module into a host
// that checks every value it reads, then says how fast and how faithful it
// was. Exits 1 if anything was lost, duplicated, out of order, wrong or
// dropped, or if a read returned a status other than 0; 2 on a usage or
// setup error.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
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

constexpr std::size_t kReportedProblems = 8;

// Per producer: which sequence numbers have arrived, and what comes next.
struct ProducerLedger {
    std::vector<bool> seen;
    std::uint32_t next = 0;
    std::int64_t highest = -1;
};

struct Tally {
    std::uint64_t records = 0;
    std::uint64_t samples = 0;
    std::uint64_t samplesDropped = 0;  // by a --capacity the user chose
    std::uint64_t verified = 0;
    std::uint64_t wrong = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t outOfOrder = 0;
    std::uint64_t badReads = 0;  // status, or counters the records cannot explain
    int peakDepth = 0;
};

// One call's outputs.
struct Read {
    int status = 0;
    int records = 0;
    int written = 0;
    int capacity = 0;
    const double* headerA = nullptr;
    const double* headerB = nullptr;
    const int* tags = nullptr;
    const double* samples = nullptr;
};

class Verifier {
public:
    explicit Verifier(const Options& options) : options_(options), ledgers_(options.producers) {}

    // Checks one read against what the source sent. The contract fixes the
    // samples written exactly: all the records carry, or the capacity if they
    // carry more; and with the demo's own sizing nothing may be dropped.
    void check(const Read& read) {
        if (read.status != 0) {
            ++tally_.badReads;
            problem("ReadStreamingData returned status " + std::to_string(read.status));
        }
        std::uint64_t carried = 0;
        const auto written = static_cast<std::uint64_t>(std::max(read.written, 0));
        for (int r = 0; r < read.records; ++r) {
            ++tally_.records;
            std::string why;
            const bool good = checkRecord(read, r, carried, written, why);
            if (good) {
                ++tally_.verified;
            } else {
                ++tally_.wrong;
                problem("record " + std::to_string(tally_.records - 1) + ": " + why);
            }
        }
        const std::uint64_t capacity = static_cast<std::uint64_t>(std::max(read.capacity, 0));
        const std::uint64_t due = std::min(carried, capacity);
        if (read.written < 0 || written != due) {
            ++tally_.badReads;
            problem("a read of " + std::to_string(read.records) + " records carrying " +
                    std::to_string(carried) + " samples, capacity " +
                    std::to_string(read.capacity) + ", reported " + std::to_string(read.written) +
                    " samples written (the contract says " + std::to_string(due) + ")");
        } else if (carried > written) {
            tally_.samplesDropped += carried - written;
            if (options_.capacity == 0) {
                ++tally_.badReads;
                problem("samples dropped although the read's capacity was sized to hold them");
            }
        }
        tally_.samples += written;
    }

    std::uint64_t lost(const qss::sim::Source& source) const {
        std::uint64_t lost = 0;
        for (std::uint32_t p = 0; p < options_.producers; ++p) {
            const std::uint64_t sent = source.sent(p);
            const auto& seen = ledgers_[p].seen;
            for (std::uint64_t s = 0; s < sent; ++s) {
                lost += s >= seen.size() || !seen[static_cast<std::size_t>(s)];
            }
        }
        return lost;
    }

    Tally& tally() { return tally_; }
    const std::vector<std::string>& problems() const { return problems_; }
    std::uint64_t problemCount() const { return problemCount_; }

private:
    bool checkRecord(const Read& read, int r, std::uint64_t& carried, std::uint64_t written,
                     std::string& why) {
        const auto index = static_cast<std::size_t>(r);
        const int tag = read.tags[index];
        const std::uint32_t producer = qss::sim::producerOfTag(tag);
        if (producer >= options_.producers) {
            why = "tag " + std::to_string(tag) + " names no producer";
            return false;
        }
        ProducerLedger& ledger = ledgers_[producer];
        const std::uint32_t sequence = qss::sim::sequenceOfTag(tag, ledger.next);
        why = "producer " + std::to_string(producer) + " sequence " + std::to_string(sequence);
        note(producer, sequence);

        const bool blocks = options_.shape.blocks != 0;
        const double a = blocks ? qss::sim::headerAOf(producer, sequence) : 0.0;
        const double b = blocks ? qss::sim::headerBOf(producer, sequence) : 0.0;
        bool good = true;
        if (read.headerA[index] != a || read.headerB[index] != b) {
            why += ": headers " + number(read.headerA[index]) + ", " + number(read.headerB[index]) +
                   " instead of " + number(a) + ", " + number(b);
            good = false;
        }
        for (std::uint32_t block = 0; block < options_.shape.blocks; ++block) {
            const std::uint32_t n =
                qss::sim::samplesInBlock(options_.shape, producer, sequence, block);
            for (std::uint32_t i = 0; i < n; ++i, ++carried) {
                if (carried >= written) continue;
                const double expected = qss::sim::sampleValue(producer, sequence, block, i);
                const double got = read.samples[static_cast<std::size_t>(carried)];
                if (got != expected && good) {
                    why += ": block " + std::to_string(block) + " sample " + std::to_string(i) +
                           " is " + number(got) + " instead of " + number(expected);
                    good = false;
                }
            }
        }
        return good;
    }

    void note(std::uint32_t producer, std::uint32_t sequence) {
        ProducerLedger& ledger = ledgers_[producer];
        if (sequence >= ledger.seen.size()) ledger.seen.resize(sequence * 2u + 1024u, false);
        if (ledger.seen[sequence]) {
            ++tally_.duplicated;
            problem("producer " + std::to_string(producer) + " sequence " +
                    std::to_string(sequence) + " arrived twice");
            return;
        }
        ledger.seen[sequence] = true;
        if (static_cast<std::int64_t>(sequence) < ledger.highest) {
            ++tally_.outOfOrder;
            problem("producer " + std::to_string(producer) + " sequence " +
                    std::to_string(sequence) + " arrived after " + std::to_string(ledger.highest));
        }
        ledger.highest = std::max<std::int64_t>(ledger.highest, sequence);
        ledger.next = std::max(ledger.next, sequence + 1u);
    }

    void problem(std::string what) {
        ++problemCount_;
        if (problems_.size() < kReportedProblems) problems_.push_back(std::move(what));
    }

    static std::string number(double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.9g", value);
        return text;
    }

    Options options_;
    std::vector<ProducerLedger> ledgers_;
    Tally tally_;
    std::vector<std::string> problems_;
    std::uint64_t problemCount_ = 0;
};

void status(bool terminal, double elapsed, const Tally& tally, int depth) {
    const double rate = elapsed > 0 ? static_cast<double>(tally.records) / elapsed : 0;
    const double megabytes =
        elapsed > 0 ? static_cast<double>(tally.samples) * 4 / 1e6 / elapsed : 0;
    std::printf("%s%6.1f s  %10.0f records/s  %9.1f MB/s  queue %7d%s", terminal ? "\r" : "",
                elapsed, rate, megabytes, depth, terminal ? "   " : "\n");
    std::fflush(stdout);
}

int run(const Options& options) {
    qss::host::Module server(options.module);
    qss::sim::SourceOptions sourceOptions;
    sourceOptions.producers = options.producers;
    sourceOptions.shape = options.shape;
    sourceOptions.packetsPerSecond = options.rate;

    const auto batch = static_cast<std::size_t>(options.batch);
    std::vector<double> headerA(batch), headerB(batch);
    std::vector<int> tags(batch);
    // With the demo's own sizing, the array holds a whole batch of the
    // largest records, and each read's capacity is what is waiting.
    const int bufferSize =
        options.capacity != 0 ? options.capacity : qss::demo::batchSamples(options);
    std::vector<double> samples(static_cast<std::size_t>(std::max(bufferSize, 1)));
    Verifier verifier(options);
    Tally& tally = verifier.tally();
    const bool terminal = qss::demo::stdoutIsTerminal();

    const auto start = Clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    double nextStatus = terminal ? 0.2 : 1.0;
    double streamed = 0;
    qss::sim::Source source(server.callback(), sourceOptions);
    bool stopped = false;
    for (;;) {
        const double elapsed = seconds();
        if (!stopped && elapsed >= options.seconds) {
            source.stop();
            stopped = true;
            streamed = seconds();
        }
        const int waiting = server.GetBufferCount();
        tally.peakDepth = std::max(tally.peakDepth, waiting);
        if (elapsed >= nextStatus) {
            status(terminal, elapsed, tally, waiting);
            nextStatus += terminal ? 0.2 : 1.0;
        }
        if (waiting == 0) {
            if (stopped) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        Read read;
        read.capacity = options.capacity != 0 ? options.capacity
                                              : std::min(server.GetBufferSampleCount(), bufferSize);
        read.status = server.ReadStreamingData(std::min(waiting, options.batch), headerA.data(),
                                               headerB.data(), tags.data(), &read.records,
                                               read.capacity, samples.data(), &read.written, 0);
        read.headerA = headerA.data();
        read.headerB = headerB.data();
        read.tags = tags.data();
        read.samples = samples.data();
        verifier.check(read);
    }
    const double drained = seconds() - streamed;
    if (terminal) std::printf("\n");

    const qss::sim::LatencyHistogram latency = source.latency();
    const std::uint64_t lost = verifier.lost(source);
    const std::uint64_t sent = source.sentTotal();
    const int dropped = server.GetDroppedCount();
    std::printf("module: %s\n", options.module.c_str());
    std::printf("producers: %u\n", options.producers);
    std::printf("packet shape: %u blocks x %u..%u samples\n", options.shape.blocks,
                options.shape.minSamples, options.shape.maxSamples);
    std::printf("seconds: %.2f\n", options.seconds);
    if (drained >= 0.01) std::printf("drain after the source stopped: %.2f s\n", drained);
    std::printf("sent: %" PRIu64 "\n", sent);
    std::printf("records: %" PRIu64 "\n", tally.records);
    std::printf("samples: %" PRIu64 "\n", tally.samples);
    std::printf("verified: %" PRIu64 "\n", tally.verified);
    std::printf("wrong: %" PRIu64 "\n", tally.wrong);
    std::printf("lost: %" PRIu64 "\n", lost);
    std::printf("duplicated: %" PRIu64 "\n", tally.duplicated);
    std::printf("out of order: %" PRIu64 "\n", tally.outOfOrder);
    std::printf("bad reads: %" PRIu64 "\n", tally.badReads);
    std::printf("samples dropped by capacity: %" PRIu64 "\n", tally.samplesDropped);
    std::printf("packets dropped by the library: %d\n", dropped);
    const double total = streamed + drained;
    std::printf("records/s: %.0f\n", total > 0 ? static_cast<double>(tally.records) / total : 0);
    std::printf("MB/s: %.1f\n",
                total > 0 ? static_cast<double>(tally.samples) * 4 / 1e6 / total : 0);
    std::printf("callback latency p50: %" PRIu64 " ns\n", latency.quantile(0.5));
    std::printf("callback latency p99: %" PRIu64 " ns\n", latency.quantile(0.99));
    std::printf("callback latency p99.9: %" PRIu64 " ns\n", latency.quantile(0.999));
    std::printf("callback latency max: %" PRIu64 " ns\n", latency.max());
    std::printf("peak queue depth: %d\n", tally.peakDepth);
    std::printf("peak memory: %" PRIu64 " KiB\n", qss::demo::peakMemoryKiB());

    std::vector<std::string> reasons;
    if (sent == 0) reasons.push_back("nothing was sent: the run measured nothing");
    if (lost != 0) reasons.push_back(std::to_string(lost) + " records lost");
    if (tally.records != sent) {
        reasons.push_back(std::to_string(tally.records) + " records read of " +
                          std::to_string(sent) + " sent");
    }
    if (tally.wrong != 0) reasons.push_back(std::to_string(tally.wrong) + " records wrong");
    if (tally.duplicated != 0) reasons.push_back(std::to_string(tally.duplicated) + " duplicated");
    if (tally.outOfOrder != 0)
        reasons.push_back(std::to_string(tally.outOfOrder) + " out of order");
    if (tally.badReads != 0) {
        reasons.push_back(std::to_string(tally.badReads) + " reads with a bad status or count");
    }
    if (tally.samplesDropped != 0) {
        reasons.push_back(std::to_string(tally.samplesDropped) +
                          (options.capacity != 0
                               ? " samples dropped by the capacity chosen with --capacity"
                               : " samples dropped although each read's capacity could hold them"));
    }
    if (dropped != 0)
        reasons.push_back(std::to_string(dropped) + " packets dropped by the library");
    for (const std::string& reason : reasons) std::printf("failed: %s\n", reason.c_str());
    for (const std::string& problem : verifier.problems()) std::printf("  %s\n", problem.c_str());
    if (verifier.problemCount() > verifier.problems().size()) {
        std::printf("  ... and %" PRIu64 " more\n",
                    verifier.problemCount() - verifier.problems().size());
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
