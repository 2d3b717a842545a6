#include "read/drops_before.h"

#include <cstdint>

#include "platform/platform.h"

namespace qss::read {
namespace {

// The drop count as the newest record read saw it. Under ReadLock.
std::uint32_t dropsGiven = 0;

}  // namespace

int dropsBefore(const QueueEntry& record) noexcept {
    QSS_ASSERT_HELD(ReadLock);
    const std::uint32_t seen = record.dropsSeen();
    if (seen <= dropsGiven) return 0;
    const std::uint32_t before = seen - dropsGiven;
    dropsGiven = seen;
    // The count stops at INT_MAX.
    return static_cast<int>(before);
}

}  // namespace qss::read
