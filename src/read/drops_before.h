// Where in the stream the data callback dropped packets: each record read
// carries the drops counted since the record read before it was copied.
#pragma once

#include "queue/queue_entry.h"

namespace qss::read {

// The packets dropped before `record` and after the records read before it,
// as their copies saw the drop count: every drop is given once, to the first
// record read whose copy began after it was counted. Records from concurrent
// data sources are read in the order their appends took, which is not
// always the order their copies began in: a record whose copy began before
// the record read ahead of it gets 0. Needs ReadLock, and a record that is
// being taken.
int dropsBefore(const QueueEntry& record) noexcept;

}  // namespace qss::read
