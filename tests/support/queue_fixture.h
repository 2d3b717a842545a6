// Tests that use the process's one queue start and end with it empty.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "probes.h"
#include "read_arrays.h"
#include "queue/record_queue.h"
#include "spares/spare_pool.h"

namespace qss::test {

// Reads whatever is queued, keeping no samples; the records become spares.
inline void readAll() {
    ReadArrays arrays(64);
    do {
        arrays.readAll();
    } while (arrays.records > 0);
}

// Reads whatever is queued and throws it away, spares and the queue's
// segments included.
inline void drainQueue() {
    readAll();
    test::dropSpares();
    RecordQueueProbe::startAfresh(recordQueue());
}

inline RecordQueue::Batch takeOne(RecordQueue& queue, Retired& retired) {
    LockGuard reading(ReadLock);
    return queue.take(
        1, ~std::uint64_t{0}, [](const QueueEntry&) { return true; }, retired);
}

// The oldest record of a queue whose records the test owns, taken as a read
// takes it; null when none is visible.
inline QueueEntry* takeFront(RecordQueue& queue) {
    Retired owned;  // the test's own records: nothing to recycle
    return takeOne(queue, owned).first;
}

// The oldest record of the process's queue, taken as a read takes it and
// handed back, as a read hands it back, when the handle goes.
class TakenRecord {
public:
    TakenRecord()
        : retired_(std::make_unique<Retired>()), record_(takeOne(recordQueue(), *retired_).first) {}
    TakenRecord(TakenRecord&&) noexcept = default;
    TakenRecord& operator=(TakenRecord&&) = delete;
    ~TakenRecord() {
        if (retired_) sparePool().recycle(*retired_);
    }

    QueueEntry* get() const { return record_; }
    QueueEntry* operator->() const { return record_; }
    explicit operator bool() const { return record_ != nullptr; }

private:
    std::unique_ptr<Retired> retired_;
    QueueEntry* record_;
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
