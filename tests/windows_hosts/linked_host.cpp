// A Windows host that links the module through an import library and calls
// the functions by their declared names, as a Visual C++ or MinGW program
// built against the release archive does. It needs no C runtime (the Visual
// C++ build has none here): output and exit go through kernel32 directly.
#include <quorlan/stream_packet.h>
#include <quorlan/streaming_server.h>

extern "C" {
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
#if defined(_MSC_VER)
// Marks a program that uses floating point; the C runtime would define it.
int _fltused = 0;
#endif
}

namespace {

void say(const char* text) {
    unsigned long size = 0;
    while (text[size] != '\0') {
        ++size;
    }
    unsigned long written = 0;
    WriteFile(GetStdHandle(static_cast<unsigned long>(-11)), text, size, &written, nullptr);
}

constexpr int kRecords = 3;
constexpr int kSamples = 4;

float samples[kRecords][kSamples];
StreamBlock blocks[kRecords];
StreamBlock* blockPointers[kRecords];
StreamPacket packets[kRecords];

// Sends three one-block packets through the callback that StartServer hands
// out and reads them back through ReadStreamingData: every tag, header and
// sample must arrive as sent.
int run() {
    if (GetBufferCount() != 0) {
        say("linked host: the queue is not empty at start\n");
        return 1;
    }
    auto callback = reinterpret_cast<StreamDataCallbackFunction>(StartServer());
    for (int r = 0; r < kRecords; ++r) {
        for (int s = 0; s < kSamples; ++s) {
            samples[r][s] = static_cast<float>(r * 10 + s) + 0.5f;
        }
        blocks[r].headerA = static_cast<uint32_t>(100 + r);
        blocks[r].headerB = 0xFFFFFFF0u + static_cast<uint32_t>(r);
        blocks[r].sampleCount = kSamples;
        blocks[r].samples = samples[r];
        blockPointers[r] = &blocks[r];
        packets[r].blockCount = 1;
        packets[r].blocks = &blockPointers[r];
        if (callback(7 + r, &packets[r]) != 0) {
            say("linked host: the callback did not return 0\n");
            return 1;
        }
    }
    if (GetBufferCount() != kRecords || GetBufferSampleCount() != kRecords * kSamples) {
        say("linked host: the counts do not match what was sent\n");
        return 1;
    }
    double headerA[kRecords], headerB[kRecords], read[kRecords * kSamples];
    int tags[kRecords], taken = 0, written = 0;
    int status = ReadStreamingData(kRecords, headerA, headerB, tags, &taken, kRecords * kSamples,
                                   read, &written, 0);
    if (status != 0 || taken != kRecords || written != kRecords * kSamples) {
        say("linked host: the read did not take every record\n");
        return 1;
    }
    for (int r = 0; r < kRecords; ++r) {
        bool same = tags[r] == 7 + r && headerA[r] == 100.0 + r && headerB[r] == 4294967280.0 + r;
        for (int s = 0; s < kSamples; ++s) {
            same = same && read[r * kSamples + s] == static_cast<double>(samples[r][s]);
        }
        if (!same) {
            say("linked host: a record came back changed\n");
            return 1;
        }
    }
    if (GetBufferCount() != 0 || GetDroppedCount() != 0) {
        say("linked host: records left over or dropped\n");
        return 1;
    }
    say("linked host: ok\n");
    return 0;
}

}  // namespace

int main() {
    ExitProcess(static_cast<unsigned int>(run()));
}
