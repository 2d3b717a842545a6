// The smallest host: load the module, hand its callback to a (simulated) data
// source, let the source deliver a few packets, then read them out.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "module_loader.h"
#include "sim_source.h"

namespace {

int run(const std::string& path) {
    qss::host::Module server(path);
    const qss::host::CallbackFunction callback = server.callback();

    const qss::sim::Shape shape{2, 4, 4};
    qss::sim::Packet packet(shape);
    for (std::uint32_t sequence = 0; sequence < 3; ++sequence) {
        packet.fill(0, sequence);
        callback(packet.tag(), packet.get());
    }

    const int waiting = server.GetBufferCount();
    const int sampleCount = server.GetBufferSampleCount();
    std::printf("records waiting: %d (%d samples)\n", waiting, sampleCount);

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
                 "Loads the module (default: the one built beside this program), feeds it\n"
                 "three packets through its data callback and reads them back.\n\n"
                 "Exit status: 0 done; 1 a read failed; 2 usage error or the module cannot be\n"
                 "loaded.\n",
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
