// The queue: two producers append, one consumer takes, through RecordQueue
// with its lock, against a lock-free queue. Entries are made before the clock
// starts, so that both queues move the same pointers and nothing else.
#include <concurrentqueue.h>

#include <thread>
#include <vector>

#include "bench_support.h"
#include "queue/process_lock.h"

namespace qss::bench {
namespace {

constexpr int kProducers = 2;
constexpr int kPerProducer = 500000;

template <typename Append, typename Take>
void run(benchmark::State& state, Append append, Take take) {
    static StreamPacket emptyPacket{};
    std::vector<QueueEntry> entries(kProducers * kPerProducer);
    for (QueueEntry& entry : entries) entry.packet = &emptyPacket;
    for (auto _ : state) {
        std::thread producers[kProducers];
        for (int p = 0; p < kProducers; ++p) {
            producers[p] = std::thread([&, p] {
                QueueEntry* mine = entries.data() + p * kPerProducer;
                for (int i = 0; i < kPerProducer; ++i) append(&mine[i]);
            });
        }
        int taken = 0;
        while (taken < kProducers * kPerProducer) taken += take();
        for (auto& producer : producers) producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kProducers * kPerProducer);
}

// The reader's way: one hold to see up to a batch, one to remove it.
void BM_QueueRecordQueue(benchmark::State& state) {
    RecordQueue queue;
    run(
        state, [&](QueueEntry* entry) { queue.append(entry); },
        [&] {
            LockGuard reading(ReadLock);
            QueueEntry* last = queue.front();
            if (last == nullptr) return 0;
            int count = 1;
            for (QueueEntry* next;
                 count < 64 && (next = last->next.load(std::memory_order_acquire)) != nullptr;
                 ++count) {
                last = next;
            }
            queue.removeFront(last, count, 0, 1u << RecordQueue::kCompact);
            return count;
        });
}

void BM_QueueLockFree(benchmark::State& state) {
    moodycamel::ConcurrentQueue<QueueEntry*> queue;
    run(
        state, [&](QueueEntry* entry) { queue.enqueue(entry); },
        [&] {
            QueueEntry* taken[64];
            return static_cast<int>(queue.try_dequeue_bulk(taken, 64));
        });
}

BENCHMARK(BM_QueueRecordQueue)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueLockFree)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qss::bench
