// Tests that use the process's one queue start and end with it empty.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "queue/process_lock.h"
#include "queue/record_queue.h"
#include "queue/spare_pool.h"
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
    sparePool().drop();
}

inline RecordQueue::Batch takeOne(RecordQueue& queue) {
    LockGuard reading(ReadLock);
    return queue.take(1, ~std::uint64_t{0}, [](const QueueEntry&) { return true; });
}

// The oldest record of a queue whose records the test owns, taken as a read
// takes it; null when none is visible. It stays the queue's head.
inline QueueEntry* takeFront(RecordQueue& queue) {
    return takeOne(queue).first;
}

// The oldest record of the process's queue, taken as a read takes it and
// handed back, as a read hands it back, when the handle goes.
class TakenRecord {
public:
    TakenRecord() : batch_(takeOne(recordQueue())) {}
    TakenRecord(TakenRecord&& other) noexcept : batch_(std::exchange(other.batch_, {})) {}
    TakenRecord& operator=(TakenRecord&&) = delete;
    ~TakenRecord() { recordQueue().recycle(batch_); }

    QueueEntry* get() const { return batch_.first; }
    QueueEntry* operator->() const { return batch_.first; }
    explicit operator bool() const { return batch_.first != nullptr; }

private:
    RecordQueue::Batch batch_;
};

inline TakenRecord takeFront() {
    return TakenRecord();
}

class QueueTest : public testing::Test {
protected:
    void SetUp() override { drainQueue(); }
    void TearDown() override { drainQueue(); }
};

}  // namespace qss::test
