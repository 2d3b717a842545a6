// stream-demo: a simulated instrument streams through the module into a host
// that checks every value it reads, then says how fast and how faithful it
// was. Exits non-zero if anything was lost, duplicated, out of order or wrong.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "module_loader.h"
#include "sim_source.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::uint32_t producers = 2;
    qss::sim::Shape shape{4, 64, 512};
    double rate = 50000;
    double seconds = 10;
    int batch = 256;
    int capacity = 0;  // 0: enough for a whole batch of the largest records
    std::string module = qss::host::builtModulePath();
};

void usage(const char* program) {
    std::printf(
        "usage: %s [options]\n"
        "Streams simulated instrument packets through the module and verifies every record.\n\n"
        "  --producers N      data-source threads (default 2, at most 127)\n"
        "  --blocks N         blocks per packet (default 4)\n"
        "  --samples N|MIN:MAX samples per block, fixed or varying (default 64:512)\n"
        "  --rate N           packets per second, all producers together (default 50000; 0: flat "
        "out)\n"
        "  --seconds S        how long the source runs (default 10)\n"
        "  --batch N          records per read at most (default 256)\n"
        "  --capacity N       sample capacity per read (default: a batch of the largest records)\n"
        "  --module PATH      the module to load (default: the one built beside this program)\n"
        "  --help             this text\n",
        program);
}

double number(const char* text, const char* option) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || value < 0) {
        throw std::invalid_argument(std::string("bad value for ") + option + ": " + text);
    }
    return value;
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(argv[0]);
            std::exit(0);
        }
        if (i + 1 >= argc) throw std::invalid_argument("missing value for " + arg);
        const char* value = argv[++i];
        if (arg == "--producers") {
            options.producers = static_cast<std::uint32_t>(number(value, "--producers"));
        } else if (arg == "--blocks") {
            options.shape.blocks = static_cast<std::uint32_t>(number(value, "--blocks"));
        } else if (arg == "--samples") {
            const std::string text = value;
            const auto colon = text.find(':');
            const std::string low = text.substr(0, colon);
            const std::string high = colon == std::string::npos ? low : text.substr(colon + 1);
            options.shape.minSamples = static_cast<std::uint32_t>(number(low.c_str(), "--samples"));
            options.shape.maxSamples =
                static_cast<std::uint32_t>(number(high.c_str(), "--samples"));
        } else if (arg == "--rate") {
            options.rate = number(value, "--rate");
        } else if (arg == "--seconds") {
            options.seconds = number(value, "--seconds");
        } else if (arg == "--batch") {
            options.batch = static_cast<int>(number(value, "--batch"));
        } else if (arg == "--capacity") {
            options.capacity = static_cast<int>(number(value, "--capacity"));
        } else if (arg == "--module") {
            options.module = value;
        } else {
            throw std::invalid_argument("unknown option " + arg + " (see --help)");
        }
    }
    if (options.producers < 1 || options.producers > 127) {
        throw std::invalid_argument("--producers must be 1 to 127");
    }
    if (options.batch < 1) throw std::invalid_argument("--batch must be at least 1");
    if (options.shape.minSamples > options.shape.maxSamples) {
        throw std::invalid_argument("--samples MIN must not exceed MAX");
    }
    if (options.capacity == 0) {
        const double whole =
            static_cast<double>(options.batch) * options.shape.blocks * options.shape.maxSamples;
        options.capacity = static_cast<int>(std::min(whole, 256.0 * 1024 * 1024));
    }
    return options;
}

std::uint64_t peakMemoryKiB() {
#if defined(_WIN32)
    return 0;
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss);
#endif
}

// Per producer: which sequence numbers have arrived, and the highest so far.
struct ProducerLedger {
    std::vector<bool> seen;
    std::int64_t highest = -1;
};

struct Tally {
    std::uint64_t records = 0;
    std::uint64_t samples = 0;
    std::uint64_t samplesDropped = 0;  // by the capacity the host chose
    std::uint64_t verified = 0;
    std::uint64_t wrong = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t outOfOrder = 0;
    int peakDepth = 0;
};

class Verifier {
public:
    Verifier(const Options& options) : options_(options), ledgers_(options.producers) {}

    // Checks one read's worth of records against what the source sent.
    void check(int records, const double* headerA, const double* headerB, const int* tags,
               const double* samples, int written) {
        std::size_t at = 0;
        const auto available = static_cast<std::size_t>(written);
        for (int r = 0; r < records; ++r) {
            ++tally_.records;
            const std::uint32_t producer = qss::sim::producerOfTag(tags[r]);
            const auto sequence = static_cast<std::uint32_t>(headerA[r]);
            bool good = producer < options_.producers &&
                        tags[r] == qss::sim::tagOf(producer, sequence) &&
                        headerA[r] == qss::sim::headerAOf(producer, sequence) &&
                        headerB[r] == qss::sim::headerBOf(producer, sequence);
            if (good) note(producer, sequence);
            for (std::uint32_t b = 0; b < options_.shape.blocks; ++b) {
                const std::uint32_t n =
                    good ? qss::sim::samplesInBlock(options_.shape, producer, sequence, b) : 0;
                for (std::uint32_t i = 0; i < n; ++i, ++at) {
                    if (at >= available) {
                        ++tally_.samplesDropped;
                        continue;
                    }
                    good = good && samples[at] == qss::sim::sampleValue(producer, sequence, b, i);
                }
            }
            good ? ++tally_.verified : ++tally_.wrong;
        }
        if (at < available) ++tally_.wrong;  // samples that belong to no record
        tally_.samples += available;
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

private:
    void note(std::uint32_t producer, std::uint32_t sequence) {
        ProducerLedger& ledger = ledgers_[producer];
        if (sequence >= ledger.seen.size()) ledger.seen.resize(sequence * 2u + 1024u, false);
        if (ledger.seen[sequence]) {
            ++tally_.duplicated;
            return;
        }
        ledger.seen[sequence] = true;
        if (static_cast<std::int64_t>(sequence) < ledger.highest) ++tally_.outOfOrder;
        ledger.highest = std::max<std::int64_t>(ledger.highest, sequence);
    }

    Options options_;
    std::vector<ProducerLedger> ledgers_;
    Tally tally_;
};

void status(bool terminal, double elapsed, const Tally& tally, int depth) {
    const double rate = elapsed > 0 ? static_cast<double>(tally.records) / elapsed : 0;
    const double megabytes =
        elapsed > 0 ? static_cast<double>(tally.samples) * 4 / 1e6 / elapsed : 0;
    std::printf("%s%6.1f s  %10.0f records/s  %9.1f MB/s  queue %7d%s", terminal ? "\r" : "",
                elapsed, rate, megabytes, depth, terminal ? "   " : "\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parse(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stream-demo: %s\n", e.what());
        return 2;
    }
    try {
        qss::host::Module server(options.module);
        qss::sim::SourceOptions sourceOptions;
        sourceOptions.producers = options.producers;
        sourceOptions.shape = options.shape;
        sourceOptions.packetsPerSecond = options.rate;

        const auto batch = static_cast<std::size_t>(options.batch);
        std::vector<double> headerA(batch), headerB(batch);
        std::vector<int> tags(batch);
        std::vector<double> samples(static_cast<std::size_t>(std::max(options.capacity, 1)));
        Verifier verifier(options);
        Tally& tally = verifier.tally();
        const bool terminal = isatty(fileno(stdout)) != 0;

        const auto start = Clock::now();
        auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
        double nextStatus = terminal ? 0.2 : 1.0;
        qss::sim::Source source(server.callback(), sourceOptions);
        bool stopped = false;
        for (;;) {
            const double elapsed = seconds();
            if (!stopped && elapsed >= options.seconds) {
                source.stop();
                stopped = true;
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
            int records = 0;
            int written = 0;
            server.ReadStreamingData(std::min(waiting, options.batch), headerA.data(),
                                     headerB.data(), tags.data(), &records, options.capacity,
                                     samples.data(), &written, 0);
            verifier.check(records, headerA.data(), headerB.data(), tags.data(), samples.data(),
                           written);
        }
        const double elapsed = seconds();
        if (terminal) std::printf("\n");

        const qss::sim::LatencyHistogram latency = source.latency();
        const std::uint64_t lost = verifier.lost(source);
        std::printf("module: %s\n", options.module.c_str());
        std::printf("producers: %u\n", options.producers);
        std::printf("packet shape: %u blocks x %u..%u samples\n", options.shape.blocks,
                    options.shape.minSamples, options.shape.maxSamples);
        std::printf("seconds: %.2f\n", elapsed);
        std::printf("sent: %" PRIu64 "\n", source.sentTotal());
        std::printf("records: %" PRIu64 "\n", tally.records);
        std::printf("samples: %" PRIu64 "\n", tally.samples);
        std::printf("verified: %" PRIu64 "\n", tally.verified);
        std::printf("wrong: %" PRIu64 "\n", tally.wrong);
        std::printf("lost: %" PRIu64 "\n", lost);
        std::printf("duplicated: %" PRIu64 "\n", tally.duplicated);
        std::printf("out of order: %" PRIu64 "\n", tally.outOfOrder);
        std::printf("samples dropped by capacity: %" PRIu64 "\n", tally.samplesDropped);
        std::printf("packets dropped by the library: %d\n", server.GetDroppedCount());
        std::printf("records/s: %.0f\n", static_cast<double>(tally.records) / elapsed);
        std::printf("MB/s: %.1f\n", static_cast<double>(tally.samples) * 4 / 1e6 / elapsed);
        std::printf("callback latency p50: %" PRIu64 " ns\n", latency.quantile(0.5));
        std::printf("callback latency p99: %" PRIu64 " ns\n", latency.quantile(0.99));
        std::printf("callback latency p99.9: %" PRIu64 " ns\n", latency.quantile(0.999));
        std::printf("callback latency max: %" PRIu64 " ns\n", latency.max());
        std::printf("peak queue depth: %d\n", tally.peakDepth);
        std::printf("peak memory: %" PRIu64 " KiB\n", peakMemoryKiB());
        const bool ok = lost == 0 && tally.duplicated == 0 && tally.outOfOrder == 0 &&
                        tally.wrong == 0 && tally.records == source.sentTotal();
        std::printf("result: %s\n", ok ? "ok" : "FAILED");
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stream-demo: %s\n", e.what());
        return 2;
    }
}
