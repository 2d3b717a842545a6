// The short sleeps of a waiting thread, on Linux: the timer slack they cap
// is the host thread's own, and goes back exactly as it was.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// The most slack a sleep may run with: a fine one a microsecond, a coarse
// one the system's default 50 us. Below these the library may choose; a
// sleep with more would end later than the wake latency allows.
constexpr unsigned long kMostFine = 1000;
constexpr unsigned long kMostCoarse = 50000;

// A sleep's slack is capped, and never more than the host's own.
void expectCapped(unsigned long hosts, bool fine) {
    const unsigned long now = timerSlack();
    EXPECT_LE(now, fine ? kMostFine : kMostCoarse) << hosts << (fine ? ", fine" : ", coarse");
    EXPECT_LE(now, hosts) << hosts << (fine ? ", fine" : ", coarse");
}

// Whatever slack the host gave its thread, a sleep runs with at most the
// most its kind allows, a sleeper that goes from one kind to the other
// follows, and the slack is the host's again once the sleeper goes. Slacks
// of 2^31 ns and more (a few seconds, as a host that cares little when its
// timers fire may set) are where the system's answer overflows an int. A
// sleep that kept such a slack would end up to seconds late, even one to a
// moment already past: this test then takes that long to fail.
TEST(ShortSleeper, CapsTheThreadsTimerSlackForTheWaitAndGivesItBack) {
    std::vector<unsigned long> slacks = {kMostCoarse, 50001, kMostFine, 1, 3000000000UL};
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
                    expectCapped(slack, fine);
                }
            }
            EXPECT_EQ(timerSlack(), slack);
        }).join();
    }
}

// A sleeper whose last sleep was fine, or that began fine, gives the host's
// slack back too, from either side of each cap and from each cap itself.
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
                        expectCapped(slack, fine);
                    }
                }
                EXPECT_EQ(timerSlack(), slack) << slack << " after " << order.size();
            }).join();
        }
    }
}

}  // namespace
}  // namespace qss
