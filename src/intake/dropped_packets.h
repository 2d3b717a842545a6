// Packets the data callback could not queue since load, for the host to see.
#pragma once

namespace qss {

// Counts one more, up to INT_MAX, where it stays. Any data source, lock-free.
void countDroppedPacket() noexcept;
// A plain load of a line that only drops write: every copy takes it, so
// that a read can tell where the drops fell.
int droppedPacketCount() noexcept;

}  // namespace qss
