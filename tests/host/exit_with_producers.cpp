// A host that returns from main while data-source threads are still calling
// the data callback and a reader is still reading: the process must end
// cleanly, whatever the threads were doing when the module was released.
// Exits 0 on success; anything else (a crash, a hang caught by the test's
// timeout) is a failure.
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "module_loader.h"
#include "sim_source.h"

int main() {
    // Tells the test driver that the program started: only from here on is
    // the module involved.
    std::printf("main started\n");
    std::fflush(stdout);

    // Never unloaded by the host: the module is released as the process exits.
    auto* server = new qss::host::Module(qss::host::modulePathForTests());
    const qss::host::CallbackFunction callback = server->callback();

    constexpr std::uint32_t kProducers = 3;
    static std::atomic<std::uint64_t> sent{0};
    for (std::uint32_t p = 0; p < kProducers; ++p) {
        std::thread([callback, p] {
            qss::sim::Packet packet({2, 1, 300});
            for (std::uint32_t s = 0;; ++s) {
                packet.fill(p, s);
                callback(packet.tag(), packet.get());
                sent.fetch_add(1, std::memory_order_relaxed);
            }
        }).detach();
    }
    std::thread([server] {
        std::vector<double> a(64), b(64), samples(64 * 600);
        std::vector<int> tags(64);
        for (;;) {
            int records = 0;
            int written = 0;
            server->ReadStreamingData(64, a.data(), b.data(), tags.data(), &records,
                                      static_cast<int>(samples.size()), samples.data(), &written,
                                      0);
        }
    }).detach();

    // Return while every thread is busy in the module.
    while (sent.load(std::memory_order_relaxed) < 2000) std::this_thread::yield();
    std::printf("returning from main after %llu packets\n",
                static_cast<unsigned long long>(sent.load()));
    return 0;
}
