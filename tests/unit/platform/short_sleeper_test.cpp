// The short sleeps of a waiting thread, on Linux: the timer slack they cap
// is the host thread's own, and goes back exactly as it was.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace qss {
namespace {

// The thread's slack in full: prctl's int return cuts off slacks of 2^31 ns
// and more, which the system call itself returns whole.
unsigned long timerSlack() {
    return static_cast<unsigned long>(syscall(SYS_prctl, PR_GET_TIMERSLACK, 0, 0, 0, 0));
}

// Whatever slack the host gave its thread, a fine sleep runs with at most a
// microsecond of it and a coarse one with at most the system's default
// 50 us, a sleeper that goes from one to the other follows, and the slack is
// the host's again once the sleeper goes. Slacks of 2^31 ns and more (a few
// seconds, as a host that cares little when its timers fire may set) are
// where the system's answer overflows an int. A sleep that kept such a
// slack would end up to seconds late, even one to a moment already past:
// this test then takes that long to fail.
TEST(ShortSleeper, CapsTheThreadsTimerSlackForTheWaitAndGivesItBack) {
    static constexpr unsigned long kFine = 1000;
    static constexpr unsigned long kCoarse = 50000;
    std::vector<unsigned long> slacks = {kCoarse, 50001, kFine, 1, 3000000000UL};
    if (sizeof(unsigned long) > 4) {
        const unsigned long wide = 1UL << 31;
        slacks.push_back(wide * 2 + 5000);
    }
    for (const unsigned long slack : slacks) {
        std::thread([slack] {
            ASSERT_EQ(prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0), 0) << slack;
            ASSERT_EQ(timerSlack(), slack);
            {
                ShortSleeper sleeper;
                // Moments already past: the sleeps end at once.
                for (const bool fine : {false, true, false}) {
                    sleeper.until(monotonicMicroseconds(), fine);
                    EXPECT_EQ(timerSlack(), std::min(slack, fine ? kFine : kCoarse))
                        << slack << (fine ? ", fine" : ", coarse");
                }
            }
            EXPECT_EQ(timerSlack(), slack);
        }).join();
    }
}

// A sleeper whose last sleep was fine, or that began fine, gives the host's
// slack back too; slacks of exactly the fine and coarse values included.
TEST(ShortSleeper, GivesTheSlackBackWhateverItsLastSleepWas) {
    using Order = std::vector<bool>;
    const Order orders[] = {{true}, {false, true}, {true, false, true}, {true, true, false}};
    for (const unsigned long slack : {1UL, 999UL, 1000UL, 1001UL, 49999UL, 50000UL, 50001UL}) {
        for (const Order& order : orders) {
            std::thread([&] {
                ASSERT_EQ(prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0), 0);
                {
                    ShortSleeper sleeper;
                    for (const bool fine : order) {
                        sleeper.until(monotonicMicroseconds(), fine);
                        EXPECT_EQ(timerSlack(), std::min(slack, fine ? 1000UL : 50000UL)) << slack;
                    }
                }
                EXPECT_EQ(timerSlack(), slack) << slack << " after " << order.size();
            }).join();
        }
    }
}

}  // namespace
}  // namespace qss
