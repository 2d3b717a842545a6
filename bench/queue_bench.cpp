// The queue: two producers append, one consumer takes, through RecordQueue
// (no lock on the producers' side, the readers' lock on the consumer's)
// against a general lock-free queue, which keeps order only per producer,
// and against the least a queue with one order across producers pays: one
// contended atomic add per entry, and the store into the slot it claims.
// Entries are made before the clock starts, so that all three move the same
// pointers and nothing else.
#include <concurrentqueue.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "platform/platform.h"

namespace qss::bench {
namespace {

constexpr int kProducers = 2;
constexpr int kPerProducer = 500000;

template <typename Queue, typename Append, typename Take, typename End>
void run(benchmark::State& state, Append append, Take take, End end) {
    std::vector<QueueEntry> entries(kProducers * kPerProducer);
    for (auto _ : state) {
        auto owned = std::make_unique<Queue>();
        Queue& queue = *owned;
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
        end(queue);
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
            RecordQueue::Batch batch;
            {
                LockGuard reading(ReadLock);
                batch = queue.take(
                    64, ~std::uint64_t{0}, [](const QueueEntry&) { return true; }, retired);
            }
            // As a read does with the segments its batches passed.
            if (batch.surplus) queue.freeSurplus();
            queue.makeSegments(batch.segmentsWanted);
            return batch.count;
        },
        // Nothing queued: the close frees the segments alone.
        [](RecordQueue& queue) { queue.close(); });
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
        },
        [](moodycamel::ConcurrentQueue<QueueEntry*>&) {});
}

// One slot per entry, claimed with one atomic add on a shared position; the
// consumer walks the slots in order as RecordQueue's reader does.
struct OneAtomicPerEntry {
    OneAtomicPerEntry() : slots(kProducers * kPerProducer) {}
    alignas(64) std::atomic<std::uint32_t> tail{0};
    alignas(64) std::uint32_t head = 0;
    std::vector<std::atomic<QueueEntry*>> slots;
};

void BM_QueueOneAtomicPerEntry(benchmark::State& state) {
    run<OneAtomicPerEntry>(
        state,
        [](OneAtomicPerEntry& queue, QueueEntry* entry) {
            queue.slots[queue.tail.fetch_add(1)].store(entry, std::memory_order_release);
        },
        [](OneAtomicPerEntry& queue) {
            int taken = 0;
            while (taken < 64 && queue.head < queue.slots.size() &&
                   queue.slots[queue.head].load(std::memory_order_acquire) != nullptr) {
                ++queue.head;
                ++taken;
            }
            return taken;
        },
        [](OneAtomicPerEntry&) {});
}

BENCHMARK(BM_QueueRecordQueue)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueLockFree)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueOneAtomicPerEntry)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qss::bench
