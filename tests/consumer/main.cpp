// Links the module through the installed package and calls it by its
// declared names, as a host built with the same toolchain can.
#include <quorlan/streaming_server.h>

#include <cstdio>

int main() {
    float samples[3] = {1.0f, 2.0f, 3.0f};
    StreamBlock block{};
    block.headerA = 11;
    block.headerB = 22;
    block.sampleCount = 3;
    block.samples = samples;
    StreamBlock* blocks[1] = {&block};
    StreamPacket packet{};
    packet.blockCount = 1;
    packet.blocks = blocks;

    const auto callback = reinterpret_cast<StreamDataCallbackFunction>(StartServer());
    callback(5, &packet);

    double a = 0, b = 0, out[3] = {};
    int tag = 0, records = 0, written = 0;
    const int status = ReadStreamingData(1, &a, &b, &tag, &records, 3, out, &written, 0);
    std::printf("status %d records %d tag %d samples %d last %.1f\n", status, records, tag, written,
                out[2]);
    return status == 0 && records == 1 && tag == 5 && written == 3 && out[2] == 3.0 ? 0 : 1;
}
