// A count walks a backlog in steps, each under a hold of the readers' lock
// of its own, so that other readers get the lock between them. Reads that
// run between two steps take records the count has counted, or all of them
// and more, whose memory a new record may then reuse; other counts count
// past where it stands. The count counts up to the tail as it was when it
// began, and no further, whatever runs between its steps: its work is
// bounded by what waited when it began.
#include <gtest/gtest.h>
#include <quorlan/streaming_server.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "case_name.h"
#include "intake/data_callback.h"
#include "platform/platform.h"
#include "probes.h"
#include "queue_fixture.h"
#include "read_arrays.h"
#include "sim_source.h"

namespace qss {
namespace {

struct Between {
    const char* name;
    int backlog;      // records waiting when the count begins
    int readBetween;  // records a read takes after the count's first step
    int sentBetween;  // records sent after that read, before the second step
    bool dropSpares;  // the read's records go back to the heap, which hands them out again
};

// The process's queue, and a packet of 16 samples to send into it.
class CountTest : public test::QueueTest {
protected:
    CountTest() { packet_.fill(0, 0); }
    void send(int records) {
        for (int i = 0; i < records; ++i) ASSERT_EQ(StreamDataCallback(i, packet_.get()), 0);
    }
    sim::Packet packet_{sim::Shape{1, 16, 16}};
};

class CountInSteps : public CountTest, public testing::WithParamInterface<Between> {};
class CountInStepsWithAWaiter : public CountTest {};

std::thread::id countingThread;
std::atomic<int> countingLocks{0};
const Between* between = nullptr;
sim::Packet* packetToSend = nullptr;

// On the counting thread's second hold of the lock, before it takes it:
// another reader's read, and data sources' records.
void readAndSendBetweenSteps() {
    if (std::this_thread::get_id() != countingThread || ++countingLocks != 2) return;
    lockcheck::setLockHook(nullptr);
    test::ReadArrays arrays(static_cast<std::size_t>(between->readBetween) + 1);
    arrays.read(between->readBetween);
    if (between->dropSpares) test::dropSpares();
    for (int i = 0; i < between->sentBetween; ++i) {
        StreamDataCallback(100000 + i, packetToSend->get());
    }
}

TEST_P(CountInSteps, CountsWhatReadsBetweenItsStepsLeft) {
    const Between& c = GetParam();
    ASSERT_GT(c.backlog, static_cast<int>(RecordQueue::kCountSteps));
    send(c.backlog);
    if (HasFatalFailure()) return;
    between = &c;
    packetToSend = &packet_;
    countingThread = std::this_thread::get_id();
    countingLocks = 0;
    lockcheck::setLockHook(&readAndSendBetweenSteps);
    const int counted = GetBufferCount();
    lockcheck::setLockHook(nullptr);
    EXPECT_GE(countingLocks.load(), 2) << "the count took the lock once";
    // What is left of the records there when the count began; the count
    // after it sees the records sent meanwhile too.
    EXPECT_EQ(counted, c.backlog - c.readBetween);
    const int visible = c.backlog - c.readBetween + c.sentBetween;
    EXPECT_EQ(GetBufferCount(), visible);
    // Every record counted is there to read, each once.
    test::readAll();
    EXPECT_EQ(GetBufferCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Backlogs, CountInSteps,
    testing::Values(Between{"nothing between", 5000, 0, 0, false},
                    Between{"a read of part of what was counted", 5000, 500, 0, false},
                    Between{"a read of more than was counted", 5000, 3000, 200, false},
                    Between{"a read of everything, then new records", 5000, 5000, 700, false},
                    Between{"a read of everything, its memory handed out again", 5000, 5000, 3000,
                            true}),
    test::CaseName());

// A reader that asks for the lock while a count walks a long backlog gets
// it before the count's next step, or the one after, not after all of them:
// with the real, priority-inheriting locks, and with plain mutexes, which,
// as a Windows critical section, do not hand themselves to the thread
// waiting: a count that let one go and took it again at once would take it
// back before the waiter woke.
//
// What the system's scheduler does is taken out of it. Before one of the
// count's holds, the lock hook has the counting thread hold the lock until
// the reader has asked for it, so that the reader is waiting when the count
// takes the lock and lets it go; and the yield the count makes between
// steps (sched_yield, at the end of this file) gives the reader all the time
// it needs to take the lock, where the system might keep it off its core
// for longer than the count waits. A count that does not wait for the
// reader finds the plain mutex free when it takes it again, and walks on;
// a priority-inheriting lock is the reader's as soon as it is let go.
struct LockKind {
    const char* name;
    bool inheritPriority;
};

class ACountWithAWaiter : public CountTest, public testing::WithParamInterface<LockKind> {
protected:
    void SetUp() override {
        test::QueueTest::SetUp();
        lockcheck::remakeLocks(GetParam().inheritPriority);
    }
    void TearDown() override {
        lockcheck::remakeLocks(true);
        test::QueueTest::TearDown();
    }
};

// The count's hold before which the reader asks for the lock: the first
// ones are no different, but a count that kept the lock for the whole walk
// would not get that far.
constexpr long kAskBefore = 3;

std::thread::id stepper;
std::atomic<long> stepperLocks{0};   // the count's holds begun so far
std::atomic<long> stepsAtReply{-1};  // the count's holds when the reader had had the lock
std::atomic<bool> readerMayAsk{false};
std::atomic<bool> requestSeen{false};
std::atomic<bool> countEnded{false};
std::atomic<bool> yieldsWaitForTheReader{false};
bool holdingForTheReader = false;  // the counting thread's own

void systemYield() noexcept {
    syscall(SYS_sched_yield);
}

// Spins until `done`; ten seconds at most, so that a count or a reader that
// never comes fails the test instead of hanging it. Whether it came.
template <class Done>
bool spinUntil(Done done) noexcept {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= giveUp) return false;
        systemYield();
    }
    return true;
}

// The threads that asked for ReadLock and do not have it yet: while the
// counting thread does not ask, the reader, if any.
bool readerAsking() noexcept {
    return detail::lockAsking[ReadLock.slot()].load(std::memory_order_relaxed) != 0;
}

// A thread stops asking as it takes the lock.
bool readerHadTheLock() noexcept {
    return requestSeen.load() && !readerAsking();
}

// On the counting thread before each hold of the count, and on the reader's
// before it takes the lock (nothing there). Before hold kAskBefore, the
// counting thread holds the lock itself while the reader asks for it, so
// that the reader is waiting when the count takes the lock and lets it go.
// (The hook runs for that hold too.)
void holdWhileTheReaderAsks() {
    if (std::this_thread::get_id() != stepper || holdingForTheReader) return;
    const long step = ++stepperLocks;
    if (step == kAskBefore) {
        holdingForTheReader = true;
        {
            LockGuard holding(ReadLock);
            readerMayAsk = true;
            requestSeen = spinUntil([] { return readerAsking(); });
        }
        holdingForTheReader = false;
    }
    if (stepsAtReply.load() < 0 && readerHadTheLock()) stepsAtReply = step - 1;
}

// The count's yield between two holds, while it lets a reader that asked
// in: returns once that reader has had the lock. A reader that cannot get
// it is waited for once, not at every step.
void waitForTheReaderOnYield() noexcept {
    if (yieldsWaitForTheReader.load(std::memory_order_acquire) &&
        std::this_thread::get_id() == stepper && !spinUntil([] { return !readerAsking(); })) {
        yieldsWaitForTheReader = false;
    }
}

TEST_P(ACountWithAWaiter, AReaderWaitingForTheLockGetsItWithinAStepOrTwo) {
    constexpr int kSteps = 300;
    // A plain mutex lets the reader in now and then by chance, when it wakes
    // just as the count lets go: a few rounds, so that a count that takes
    // the lock back straight away shows whatever the chance.
    constexpr int kRounds = 8;
    const int backlog = kSteps * static_cast<int>(RecordQueue::kCountSteps);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        send(backlog);
        if (HasFatalFailure()) return;
        stepper = std::this_thread::get_id();
        stepperLocks = 0;
        stepsAtReply = -1;
        readerMayAsk = false;
        requestSeen = false;
        countEnded = false;
        lockcheck::setLockHook(&holdWhileTheReaderAsks);
        yieldsWaitForTheReader.store(true, std::memory_order_release);
        std::thread reader([] {
            spinUntil([] { return readerMayAsk.load() || countEnded.load(); });
            EXPECT_EQ(GetNextRecordSampleCount(), 16);
        });
        EXPECT_EQ(GetBufferCount(), backlog);
        countEnded = true;
        reader.join();
        yieldsWaitForTheReader.store(false, std::memory_order_release);
        lockcheck::setLockHook(nullptr);
        test::drainQueue();
        const long holds = stepperLocks.load();
        ASSERT_GT(holds, kAskBefore) << "the count held the lock " << holds << " times";
        ASSERT_TRUE(requestSeen.load()) << "the reader's request never showed";
        // Before the count's next hold, or the one after.
        const long reply = stepsAtReply.load() >= 0 ? stepsAtReply.load() : holds;
        EXPECT_LE(reply, kAskBefore + 1) << "the reader asked before hold " << kAskBefore << " of "
                                         << holds << " and had the lock before hold " << reply + 1
                                         << (stepsAtReply.load() < 0 ? ", after the count" : "");
    }
}

INSTANTIATE_TEST_SUITE_P(Locks, ACountWithAWaiter,
                         testing::Values(LockKind{"priority inheriting", true},
                                         LockKind{"plain", false}),
                         test::CaseName());

// Another thread's count between two steps of a count walks past the end
// the first count aims for; a count that then walked on to the newest
// record would walk every record appended since, step after step, for as
// long as the data sources append faster than it walks.
std::thread::id firstCounter;
std::atomic<int> firstCounterLocks{0};
bool inOtherWork = false;
sim::Packet* appended = nullptr;

void countAndAppendBetweenSteps() {
    if (std::this_thread::get_id() != firstCounter || inOtherWork) return;
    const int step = ++firstCounterLocks;
    inOtherWork = true;
    if (step == 2) {
        for (int i = 0; i < 100; ++i) StreamDataCallback(1, appended->get());
        GetBufferCount();  // the other thread's count, to the newest record
    }
    if (step >= 2 && step < 60) {
        for (int i = 0; i < 2000; ++i) StreamDataCallback(1, appended->get());
    }
    inOtherWork = false;
}

TEST_F(CountInStepsWithAWaiter, ACountPassedByAnotherStillEndsAtItsEnd) {
    appended = &packet_;
    send(5000);
    if (HasFatalFailure()) return;
    firstCounter = std::this_thread::get_id();
    firstCounterLocks = 0;
    lockcheck::setLockHook(&countAndAppendBetweenSteps);
    const int counted = GetBufferCount();
    lockcheck::setLockHook(nullptr);
    EXPECT_LE(firstCounterLocks.load(), 8);
    EXPECT_LE(counted, 5000 + 100 + 2000);
}


// Two readers whose holds of the lock alternate, the data sources
// appending 1,000 records before each hold: two counts, whose steps carry
// the shared position past each other's ends; or a count and a reading
// thread, whose reads count a little ahead to tell whether they caught up.
// Each count's holds are bounded by the records waiting when it began, and
// it returns no more than were waiting when the later of the two began
// (and what a read counts ahead, a batch at most).
struct Pairing {
    const char* name;
    bool secondReads;  // the second thread reads rather than counts
};

class CountsInterleaved : public CountTest, public testing::WithParamInterface<Pairing> {};

constexpr int kAppendedPerHold = 1000;
constexpr int kHoldsWithAppends = 300;
std::atomic<std::thread::id> pairIds[2];
std::atomic<int> turn{0};
std::atomic<bool> pairDone[2];
std::atomic<int> pairHolds[2];
std::atomic<int> backlogAtFirstHold[2];
int holdsWithAppendsLeft = 0;  // written by the thread whose turn it is
int backlogNow = 0;            // the same
sim::Packet* interleavedPacket = nullptr;

void alternateAndAppend() {
    const std::thread::id self = std::this_thread::get_id();
    const int me = self == pairIds[0].load() ? 0 : self == pairIds[1].load() ? 1 : -1;
    if (me < 0) return;
    const int other = 1 - me;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (turn.load() != me && !pairDone[other].load()) {
        if (std::chrono::steady_clock::now() >= giveUp) return;
        std::this_thread::yield();
    }
    if (holdsWithAppendsLeft > 0) {
        --holdsWithAppendsLeft;
        for (int i = 0; i < kAppendedPerHold; ++i) StreamDataCallback(i, interleavedPacket->get());
        backlogNow += kAppendedPerHold;
    }
    if (pairHolds[me]++ == 0) backlogAtFirstHold[me] = backlogNow;
    turn = other;
}

TEST_P(CountsInterleaved, EachCountsWorkIsBoundedByWhatWaitedWhenItBegan) {
    constexpr int kBacklog = 1500;
    send(kBacklog);
    if (HasFatalFailure()) return;
    interleavedPacket = &packet_;
    holdsWithAppendsLeft = kHoldsWithAppends;
    backlogNow = kBacklog;
    turn = 0;
    for (int t = 0; t < 2; ++t) {
        pairIds[t] = std::thread::id();
        pairDone[t] = false;
        pairHolds[t] = 0;
        backlogAtFirstHold[t] = 0;
    }
    int counted[2] = {-1, -1};
    const bool secondReads = GetParam().secondReads;
    lockcheck::setLockHook(&alternateAndAppend);
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
        threads[t] = std::thread([&, t] {
            pairIds[t] = std::this_thread::get_id();
            if (t == 1 && secondReads) {
                while (!pairDone[0].load()) test::readAll();
            } else {
                counted[t] = GetBufferCount();
            }
            pairDone[t] = true;
        });
    }
    for (std::thread& thread : threads) thread.join();
    lockcheck::setLockHook(nullptr);

    // The other thread may append its next 1,000 as a count takes the lock
    // and reads the tail: a count that began with `b` waiting saw at most
    // b + 1,000.
    const int later = std::max(backlogAtFirstHold[0].load(), backlogAtFirstHold[1].load()) +
                      kAppendedPerHold;
    for (int t = 0; t < (secondReads ? 1 : 2); ++t) {
        SCOPED_TRACE(t);
        const int began = backlogAtFirstHold[t] + kAppendedPerHold;
        const int steps = began / static_cast<int>(RecordQueue::kCountSteps) + 1;
        EXPECT_LE(pairHolds[t].load(), steps + 1) << "began with " << began << " or fewer";
        EXPECT_LE(counted[t], later + (secondReads ? 64 : 0));
        EXPECT_GE(counted[t], 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, CountsInterleaved,
                         testing::Values(Pairing{"two counts", false},
                                         Pairing{"a count and a read", true}),
                         test::CaseName());

}  // namespace
}  // namespace qss

// The system's yield, for every caller in this program; on the counting
// thread of ACountWithAWaiter, while a round has it so, it comes back only
// once the reader has had the lock: the count yields (giveTurn) only while
// a reader asks for the lock it let go.
extern "C" int sched_yield() noexcept {
    qss::waitForTheReaderOnYield();
    return static_cast<int>(syscall(SYS_sched_yield));
}
