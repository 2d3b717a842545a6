// The queue: two producers append, one consumer takes, through RecordQueue
// (no lock on the producers' side, the readers' lock on the consumer's)
// against a general lock-free queue. Entries are made before the clock
// starts, so that both queues move the same pointers and nothing else.
#include <concurrentqueue.h>

#include <thread>
#include <vector>

#include "bench_support.h"
#include "platform/platform.h"

namespace qss::bench {
namespace {

constexpr int kProducers = 2;
constexpr int kPerProducer = 500000;

template <typename Queue, typename Append, typename Take>
void run(benchmark::State& state, Append append, Take take) {
    std::vector<QueueEntry> entries(kProducers * kPerProducer);
    for (auto _ : state) {
        Queue queue;
        std::thread producers[kProducers];
        for (int p = 0; p < kProducers; ++p) {
            producers[p] = std::thread([&, p] {
                QueueEntry* mine = entries.data() + p * kPerProducer;
                for (int i = 0; i < kPerProducer; ++i) append(queue, &mine[i]);
            });
        }
        int taken = 0;
        while (taken < kProducers * kPerProducer) taken += take(queue);
        for (auto& producer : producers) producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kProducers * kPerProducer);
}

// The reader's way: one hold of the readers' lock takes up to a batch.
void BM_QueueRecordQueue(benchmark::State& state) {
    run<RecordQueue>(
        state, [](RecordQueue& queue, QueueEntry* entry) { queue.append(entry); },
        [](RecordQueue& queue) {
            // The entries are the benchmark's: what leaves the queue is dropped.
            static Retired retired;
            retired.count = 0;
            retired.runCount = 0;
            LockGuard reading(ReadLock);
            return queue
                .take(
                    64, ~std::uint64_t{0}, [](const QueueEntry&) { return true; }, retired)
                .count;
        });
}

void BM_QueueLockFree(benchmark::State& state) {
    run<moodycamel::ConcurrentQueue<QueueEntry*>>(
        state,
        [](moodycamel::ConcurrentQueue<QueueEntry*>& queue, QueueEntry* entry) {
            queue.enqueue(entry);
        },
        [](moodycamel::ConcurrentQueue<QueueEntry*>& queue) {
            QueueEntry* taken[64];
            return static_cast<int>(queue.try_dequeue_bulk(taken, 64));
        });
}

BENCHMARK(BM_QueueRecordQueue)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueLockFree)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qss::bench
