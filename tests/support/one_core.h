// Runs the calling thread, and the threads it starts from then on, on the
// core it is on: how tests put readers and data sources on one core; and
// a reader at real-time priority, as a host's acquisition thread runs.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <utility>

namespace qss::test {

class OnOneCore {
public:
    OnOneCore() noexcept {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        pinned_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0 &&
                  sched_setaffinity(0, sizeof one, &one) == 0;
    }
    OnOneCore(const OnOneCore&) = delete;
    OnOneCore& operator=(const OnOneCore&) = delete;
    // An assertion that ends the test early still gives the cores back.
    ~OnOneCore() { restore(); }

    bool pinned() const noexcept { return pinned_; }
    // Back to the cores the thread had before.
    void restore() noexcept {
        if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
        pinned_ = false;
    }

private:
    cpu_set_t saved_{};
    bool pinned_ = false;
};

// Puts the calling thread at real-time priority (SCHED_FIFO); returns 0, or
// the error where the system refuses it.
inline int runAtRealTimePriority(int priority) noexcept {
    sched_param realTime{};
    realTime.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime);
}

// A thread that runs `body(realTime)` at real-time priority if the system
// allows it (realTime then true), and at its own priority otherwise.
class RealTimeThread {
public:
    template <class Body>
    RealTimeThread(int priority, Body body)
        : thread_([this, priority, body = std::move(body)]() mutable {
              status_ = runAtRealTimePriority(priority);
              body(status_.load() == 0);
          }) {}
    RealTimeThread(const RealTimeThread&) = delete;
    RealTimeThread& operator=(const RealTimeThread&) = delete;
    ~RealTimeThread() { join(); }

    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // Once joined: whether it ran at real-time priority, and if not, why.
    bool realTime() const noexcept { return status_.load() == 0; }
    const char* whyNot() const noexcept { return std::strerror(status_.load()); }

private:
    std::atomic<int> status_{-1};
    std::thread thread_;  // last: it starts once status_ is there
};

}  // namespace qss::test
