// Tests that use the process's one queue start and end with it empty.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "queue/process_lock.h"
#include "queue/record_queue.h"
#include "read/record_read.h"

namespace qss::test {

// Reads whatever is queued, keeping no samples; the records become spares.
inline void readAll() {
    std::vector<double> a(64), b(64), samples(1);
    std::vector<int> tags(64);
    int records = 0;
    int written = 0;
    do {
        readStreamingData(64, a.data(), b.data(), tags.data(), &records, 0, samples.data(),
                          &written, 0, &monotonicMilliseconds);
    } while (records > 0);
}

// Reads whatever is queued and throws it away, spares included.
inline void drainQueue() {
    readAll();
    recordQueue().dropSpares();
}

// Unlinks the oldest record and hands it to the caller, as a reader would;
// null when the queue is empty.
inline QueueEntry* takeFront(RecordQueue& queue = recordQueue()) {
    LockGuard reading(ReadLock);
    QueueEntry* first = queue.front();
    if (first == nullptr) return nullptr;
    queue.removeFront(first, 1, first->sampleCount, RecordQueue::kindBit(*first));
    return first;
}

class QueueTest : public testing::Test {
protected:
    void SetUp() override { drainQueue(); }
    void TearDown() override { drainQueue(); }
};

}  // namespace qss::test
