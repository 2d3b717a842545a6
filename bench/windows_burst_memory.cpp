// A Windows process's memory around a burst, for docs/api.md: two paced
// producers send mixed sizes at RATE MB/s, the host counts and reads every
// millisecond, stalls for 3 s, catches up; the stream goes on for a second
// after the backlog drained, then stops. Prints the working set and the
// private bytes before the burst, at its peak, a second after the drain and
// a second after the stream stopped. Run by hand, not built by CMake:
// bench/windows-burst-memory.sh builds it with MinGW beside a Windows
// build's DLL and runs it under Wine.
#include <windows.h>
// after windows.h
#include <psapi.h>
#include <quorlan/streaming_server.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Memory {
    double workingSet = 0;
    double privateBytes = 0;
};

Memory memoryNow() {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                         sizeof counters);
    return {counters.WorkingSetSize / 1048576.0, counters.PrivateUsage / 1048576.0};
}

// One packet shape, its blocks filled once.
struct Packet {
    std::vector<std::vector<float>> samples;
    std::vector<StreamBlock> blocks;
    std::vector<StreamBlock*> pointers;
    StreamPacket packet{};
    Packet(int blockCount, int samplesPerBlock)
        : samples(blockCount, std::vector<float>(samplesPerBlock, 1.0f)), blocks(blockCount) {
        for (int i = 0; i < blockCount; ++i) {
            blocks[i].sampleCount = static_cast<std::uint32_t>(samplesPerBlock);
            blocks[i].samples = samples[i].data();
            pointers.push_back(&blocks[i]);
        }
        packet.blockCount = static_cast<std::uint32_t>(blockCount);
        packet.blocks = pointers.data();
    }
};

// Through an integer: GetProcAddress's FARPROC is a function type of its
// own, and a cast from it to the export's type is an error under -Wextra.
template <typename Function>
Function exported(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<std::intptr_t>(GetProcAddress(module, name)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: burst MODULE.dll MB_PER_SECOND\n");
        return 2;
    }
    HMODULE module = LoadLibraryA(argv[1]);
    if (module == nullptr) return 2;
    auto start = exported<QSS_FN_StartServer>(module, QSS_NAME_StartServer);
    auto count = exported<QSS_FN_GetBufferCount>(module, QSS_NAME_GetBufferCount);
    auto read = exported<QSS_FN_ReadStreamingData>(module, QSS_NAME_ReadStreamingData);
    if (!start || !count || !read) return 2;
    auto callback = reinterpret_cast<StreamDataCallbackFunction>(start());
    const double megabytesPerSecond = std::atof(argv[2]);
    // 4 x 288, 1 x 16 and 8 x 1024 samples in turn: 12.5 KB a packet on average.
    const double packetsPerSecond = megabytesPerSecond * 1e6 / 12500;

    constexpr int kRecords = 4096;
    std::vector<double> a(kRecords), b(kRecords), samples(std::size_t{kRecords} * 2048);
    std::vector<int> tags(kRecords);
    std::atomic<bool> streaming{true}, stalled{false}, hostDone{false};
    std::atomic<int> backlog{0};
    const auto begin = Clock::now();

    std::vector<std::thread> producers;
    for (int p = 0; p < 2; ++p) {
        producers.emplace_back([&, p] {
            Packet shapes[] = {{4, 288}, {1, 16}, {8, 1024}};
            const double interval = 2 / packetsPerSecond;
            for (int s = 0; streaming.load(); ++s) {
                std::this_thread::sleep_until(begin +
                                              std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(s * interval)));
                callback(p * 1000000 + s, &shapes[s % 3].packet);
            }
        });
    }
    std::thread reader([&] {
        while (!hostDone.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (stalled.load()) continue;
            int waiting = count();
            while (waiting > 0) {
                int records = 0, written = 0;
                read(std::min(waiting, kRecords), a.data(), b.data(), tags.data(), &records,
                     static_cast<int>(samples.size()), samples.data(), &written, 0);
                if (records == 0) break;
                waiting -= records;
            }
            backlog = count();
        }
    });
    auto sleepFor = [](double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
    sleepFor(0.5);
    const Memory before = memoryNow();
    stalled = true;
    Memory peak = before;
    for (int i = 0; i < 60; ++i) {
        sleepFor(0.05);
        const Memory now = memoryNow();
        peak.workingSet = std::max(peak.workingSet, now.workingSet);
        peak.privateBytes = std::max(peak.privateBytes, now.privateBytes);
    }
    backlog = count();
    const int queued = backlog.load();
    stalled = false;
    while (backlog.load() >= 64) sleepFor(0.001);
    sleepFor(1);
    const Memory drained = memoryNow();
    streaming = false;
    for (auto& producer : producers) producer.join();
    sleepFor(1);
    const Memory stopped = memoryNow();
    hostDone = true;
    reader.join();
    std::printf("records queued in the stall: %d\n", queued);
    std::printf("MiB            working set  private\n");
    std::printf("before         %11.1f  %7.1f\n", before.workingSet, before.privateBytes);
    std::printf("peak           %11.1f  %7.1f\n", peak.workingSet, peak.privateBytes);
    std::printf("1 s after drain%11.1f  %7.1f\n", drained.workingSet, drained.privateBytes);
    std::printf("1 s after stop %11.1f  %7.1f\n", stopped.workingSet, stopped.privateBytes);
    return 0;
}
