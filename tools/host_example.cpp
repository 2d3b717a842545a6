// The smallest host: load the module, hand its callback to a (simulated) data
// source that delivers a few packets from a thread of its own, as a driver
// does, wait for them, then read them out.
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

    const auto records = static_cast<std::size_t>(waiting);
    std::vector<double> headerA(records), headerB(records);
    std::vector<double> samples(static_cast<std::size_t>(sampleCount > 0 ? sampleCount : 1));
    std::vector<int> tags(records);
    int taken = 0;
    int written = 0;
    const int status =
        server.ReadStreamingData(waiting, headerA.data(), headerB.data(), tags.data(), &taken,
                                 sampleCount, samples.data(), &written, 0);
    if (status != 0) {
        std::fprintf(stderr, "host-example: ReadStreamingData returned %d\n", status);
        return 1;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(taken); ++i) {
        std::printf("record %zu: tag %d, headers %.0f %.0f\n", i, tags[i], headerA[i], headerB[i]);
    }
    std::printf("samples read: %d, records left: %d\n", written, server.GetBufferCount());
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
