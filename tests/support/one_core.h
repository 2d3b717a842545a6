// Runs the calling thread, and the threads it starts from then on, on the
// core it is on: how tests put readers and data sources on one core.
#pragma once

#include <sched.h>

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

}  // namespace qss::test
