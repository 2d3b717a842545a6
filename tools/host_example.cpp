// The smallest host: load the module, hand its callback to a (simulated) data
// source, let the source deliver a few packets, then read them out.
#include <cstdio>
#include <vector>

#include "module_loader.h"
#include "sim_source.h"

int main(int argc, char** argv) {
    qss::host::Module server(argc > 1 ? argv[1] : qss::host::builtModulePath());
    const qss::host::CallbackFunction callback = server.callback();

    const qss::sim::Shape shape{2, 4, 4};
    qss::sim::Packet packet(shape);
    for (std::uint32_t sequence = 0; sequence < 3; ++sequence) {
        packet.fill(0, sequence);
        callback(packet.tag(), packet.get());
    }

    const int waiting = server.GetBufferCount();
    std::printf("records waiting: %d\n", waiting);

    std::vector<double> headerA(waiting), headerB(waiting), samples(3 * 8);
    std::vector<int> tags(waiting);
    int records = 0;
    int written = 0;
    server.ReadStreamingData(waiting, headerA.data(), headerB.data(), tags.data(), &records,
                             static_cast<int>(samples.size()), samples.data(), &written, 0);
    for (int i = 0; i < records; ++i) {
        std::printf("record %d: tag %d, headers %.0f %.0f\n", i, tags[i], headerA[i], headerB[i]);
    }
    std::printf("samples read: %d, records left: %d\n", written, server.GetBufferCount());
    return 0;
}
