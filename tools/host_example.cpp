// The smallest host: load the module, hand its callback to a (simulated) data
// source that delivers a few packets from a thread of its own, as a driver
// does, wait for them, then read them out whole, every block's headers with
// them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "module_loader.h"
#include "sim_source.h"

namespace {

constexpr int kPackets = 3;
// Ample for three packets 50 ms apart: reaching it means they never came.
constexpr int kTimeoutMilliseconds = 10000;

struct Arrival {
    int waiting;
    const char* how;
};

// Waits until `minimum` records wait or the time is up, and says with the
// count then how it waited. A module built before WaitForBufferCount can only
// be polled.
Arrival waitFor(const qss::host::Module& server, int minimum, int timeoutMilliseconds) {
    if (server.WaitForBufferCount != nullptr) {
        return {server.WaitForBufferCount(minimum, timeoutMilliseconds),
                "waited for with WaitForBufferCount"};
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    int waiting = server.GetBufferCount();
    while (waiting < minimum && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        waiting = server.GetBufferCount();
    }
    return {waiting, "polled for: the module has no WaitForBufferCount"};
}

// Reads `records` whole records with ReadStreamingRecords into arrays sized
// once, grown only when the next record alone needs more room than they
// have, and prints every block's headers.
int readRecords(const qss::host::Module& server, int records, int& samplesRead) {
    constexpr int kRecords = 16;
    std::vector<int> tags(kRecords), blockCounts(kRecords), dropped(kRecords);
    std::vector<double> headerA(4 * kRecords), headerB(4 * kRecords), samples(4096);
    std::vector<int> sampleCounts(4 * kRecords);
    int read = 0;
    while (read < records) {
        int taken = 0;
        int blocks = 0;
        int written = 0;
        const int status = server.ReadStreamingRecords(
            std::min(kRecords, records - read), tags.data(), blockCounts.data(), dropped.data(),
            &taken, static_cast<int>(headerA.size()), headerA.data(), headerB.data(),
            sampleCounts.data(), &blocks, static_cast<int>(samples.size()), samples.data(),
            &written, 0);
        if (status == ERR_RECORD_TOO_LARGE) {
            const auto needs = [](int count, std::size_t now) {
                return std::max(now, static_cast<std::size_t>(count));
            };
            headerA.resize(needs(blocks, headerA.size()));
            headerB.resize(headerA.size());
            sampleCounts.resize(headerA.size());
            samples.resize(needs(written, samples.size()));
            continue;
        }
        if (status != 0 || taken == 0) {
            std::fprintf(stderr, "host-example: ReadStreamingRecords returned %d with %d records\n",
                         status, taken);
            return 1;
        }
        std::size_t block = 0;
        for (int r = 0; r < taken; ++r) {
            std::printf("record %d: tag %d, %d dropped before it, blocks:", read + r, tags[r],
                        dropped[r]);
            for (int b = 0; b < blockCounts[r]; ++b, ++block) {
                std::printf(" (headers %.0f %.0f, %d samples)", headerA[block], headerB[block],
                            sampleCounts[block]);
            }
            std::printf("\n");
        }
        read += taken;
        samplesRead += written;
    }
    return 0;
}

// A module before ReadStreamingRecords: one ReadStreamingData of exactly the
// records counted, into arrays of the samples counted after them, so that
// every sample of those records fits (records that came since are left for
// a later read). Only each record's first block's headers come this way.
int readCounted(const qss::host::Module& server, int records, int sampleCount,
                int& samplesRead) {
    const auto count = static_cast<std::size_t>(records);
    std::vector<double> headerA(count), headerB(count);
    std::vector<double> samples(static_cast<std::size_t>(sampleCount > 0 ? sampleCount : 1));
    std::vector<int> tags(count);
    int taken = 0;
    int written = 0;
    const int status =
        server.ReadStreamingData(records, headerA.data(), headerB.data(), tags.data(), &taken,
                                 sampleCount, samples.data(), &written, 0);
    if (status != 0) {
        std::fprintf(stderr, "host-example: ReadStreamingData returned %d\n", status);
        return 1;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(taken); ++i) {
        std::printf("record %zu: tag %d, first block's headers %.0f %.0f\n", i, tags[i],
                    headerA[i], headerB[i]);
    }
    samplesRead = written;
    return 0;
}

int run(const std::string& path) {
    qss::host::Module server(path);

    qss::sim::SourceOptions driver;
    driver.producers = 1;
    driver.shape = qss::sim::Shape{2, 4, 4};
    driver.packetsPerProducer = kPackets;
    driver.packetsPerSecond = 20;
    // Declared after the module, so that its calls stop before the unload.
    qss::sim::Source source(server.callback(), driver);

    const Arrival arrival = waitFor(server, kPackets, kTimeoutMilliseconds);
    const int waiting = arrival.waiting;
    source.wait();
    if (waiting < kPackets) {
        std::fprintf(stderr, "host-example: %d of %d records arrived within %d ms\n", waiting,
                     kPackets, kTimeoutMilliseconds);
        return 1;
    }
    const int sampleCount = server.GetBufferSampleCount();
    std::printf("records waiting: %d (%d samples), %s\n", waiting, sampleCount, arrival.how);
    int samplesRead = 0;
    const int status = server.ReadStreamingRecords != nullptr
                           ? readRecords(server, waiting, samplesRead)
                           : readCounted(server, waiting, sampleCount, samplesRead);
    if (status != 0) return status;
    std::printf("samples read: %d, records left: %d\n", samplesRead, server.GetBufferCount());
    return 0;
}

void usage(std::FILE* to, const char* program) {
    std::fprintf(to,
                 "usage: %s [MODULE]\n"
                 "Loads the module (default: the one built beside this program), lets a\n"
                 "simulated data source on a thread of its own deliver three packets through\n"
                 "its data callback, waits for them and reads them back.\n\n"
                 "Exit status: 0 done; 1 the packets did not arrive in time or a read failed;\n"
                 "2 usage error or the module cannot be loaded.\n",
                 program);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string first = argc >= 2 ? argv[1] : "";
    if (first == "--help" || first == "-h") {
        usage(stdout, argv[0]);
        return 0;
    }
    if (argc > 2 || (!first.empty() && first[0] == '-')) {
        if (argc > 2) {
            std::fprintf(stderr, "host-example: one module path at most, %d given\n", argc - 1);
        } else {
            std::fprintf(stderr, "host-example: unknown option '%s'\n", first.c_str());
        }
        usage(stderr, argv[0]);
        return 2;
    }
    try {
        return run(argc == 2 ? first : qss::host::builtModulePath());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "host-example: %s\n", e.what());
        return 2;
    }
}
