// The queue: two producers append, one consumer takes, through RecordQueue
// with its lock, against a lock-free queue.
#include <concurrentqueue.h>

#include <atomic>
#include <thread>

#include "bench_support.h"

namespace qss::bench {
namespace {

constexpr int kProducers = 2;
constexpr int kPerProducer = 500000;

StreamPacket emptyPacket{};

template <typename Append, typename Take>
void run(benchmark::State& state, Append append, Take take) {
    for (auto _ : state) {
        std::thread producers[kProducers];
        for (int p = 0; p < kProducers; ++p) {
            producers[p] = std::thread([&, p] {
                for (int i = 0; i < kPerProducer; ++i) append(QueueEntry{&emptyPacket, p});
            });
        }
        int taken = 0;
        QueueEntry entry{};
        while (taken < kProducers * kPerProducer) {
            if (take(entry)) ++taken;
        }
        for (auto& producer : producers) producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kProducers * kPerProducer);
}

void BM_QueueRecordQueue(benchmark::State& state) {
    RecordQueue queue;
    run(
        state, [&](QueueEntry entry) { queue.append(entry); },
        [&](QueueEntry& entry) {
            if (!queue.front(entry)) return false;
            queue.removeFront(entry);
            return true;
        });
}

void BM_QueueLockFree(benchmark::State& state) {
    moodycamel::ConcurrentQueue<QueueEntry> queue;
    run(
        state, [&](QueueEntry entry) { queue.enqueue(entry); },
        [&](QueueEntry& entry) { return queue.try_dequeue(entry); });
}

BENCHMARK(BM_QueueRecordQueue)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueLockFree)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qss::bench
