// Where in the stream the data callback dropped packets: each record read
// carries the drops counted since the record read before it was copied.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "queue/queue_entry.h"

namespace qss::read {

namespace detail {
// The drop count as the newest record read saw it. Under ReadLock.
inline std::uint32_t dropsGiven = 0;
}  // namespace detail

// The packets dropped before `record` and after the records read before it,
// as their copies saw the drop count: every drop is given once, to the first
// record read whose copy began after it was counted. Records from concurrent
// data sources are read in the order their appends took, which is not
// always the order their copies began in: a record whose copy began before
// the record read ahead of it gets 0. Needs ReadLock, and a record that is
// being taken. Inline: every read asks it of every record it takes.
inline int dropsBefore(const QueueEntry& record) noexcept {
    QSS_ASSERT_HELD(ReadLock);
    const std::uint32_t seen = record.dropsSeen();
    if (seen <= detail::dropsGiven) return 0;
    const std::uint32_t before = seen - detail::dropsGiven;
    detail::dropsGiven = seen;
    // The count stops at INT_MAX.
    return static_cast<int>(before);
}

}  // namespace qss::read
