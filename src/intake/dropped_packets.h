// Packets the data callback could not queue since load, for the host to see.
#pragma once

namespace qss {

// Counts one more, up to INT_MAX, where it stays. Any data source, lock-free.
void countDroppedPacket() noexcept;
int droppedPacketCount() noexcept;

}  // namespace qss
