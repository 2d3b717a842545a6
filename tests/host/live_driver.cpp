// What README.md's host leaves to its reader: the instrument driver (here the
// simulated one, two producers sending a few thousand packets) and consume(),
// which checks every record. The README's block is compiled beside this file
// and run against the module; the run fails unless every record arrived.
#include <quorlan/streaming_server.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "sim_source.h"

namespace {

constexpr std::uint32_t kProducers = 2;
constexpr std::uint32_t kPackets = 3000;
const qss::sim::Shape kShape{3, 0, 40};

std::unique_ptr<qss::sim::Source> source;
qss::sim::RecordChecker checker(kShape, kProducers);
std::uint64_t samplesCarried = 0;
std::uint64_t samplesWritten = 0;

// Runs when the host's main returns: the verdict.
struct Verdict {
    ~Verdict() {
        if (!source) {
            std::fprintf(stderr, "readme host: the callback was never registered\n");
            std::_Exit(1);
        }
        source->stop();
        std::uint64_t lost = 0;
        for (std::uint32_t p = 0; p < kProducers; ++p) lost += checker.lost(p, kPackets);
        const qss::sim::RecordChecker::Tally& tally = checker.tally();
        const bool good = lost == 0 && tally.wrong == 0 && tally.duplicated == 0 &&
                          tally.outOfOrder == 0 && samplesCarried == samplesWritten;
        std::printf("readme host: %llu records verified, %llu lost, %llu problems\n",
                    static_cast<unsigned long long>(tally.verified),
                    static_cast<unsigned long long>(lost),
                    static_cast<unsigned long long>(checker.problemCount()));
        for (const std::string& problem : checker.problems())
            std::printf("  %s\n", problem.c_str());
        std::fflush(stdout);
        if (!good) std::_Exit(1);
    }
} verdict;

}  // namespace

void driverRegisterCallback(StreamDataCallbackFunction callback) {
    qss::sim::SourceOptions options;
    options.producers = kProducers;
    options.shape = kShape;
    options.packetsPerProducer = kPackets;
    options.timeCallbacks = false;
    source = std::make_unique<qss::sim::Source>(callback, options);
}

bool driverStreaming() {
    return source && !source->finished();
}

void consume(const double* headerA, const double* headerB, const int* tags, int records,
             const double* samples, int sampleCount) {
    samplesCarried += checker.check({records, sampleCount, headerA, headerB, tags, samples});
    samplesWritten += static_cast<std::uint64_t>(sampleCount);
}
