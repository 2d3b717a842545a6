/*
 * Tallies dropped packets in one shared atomic that saturates rather than wraps.
 */
#include "intake/dropped_packets.h"

#include <atomic>
#include <climits>
#include <cstdint>

namespace qss {
namespace {

// A counter that publishes nothing: relaxed.
std::atomic<std::uint32_t> droppedPackets{0};

}  // namespace

void countDroppedPacket() noexcept {
    std::uint32_t seen = droppedPackets.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the cap is tested again before each retry.
    while (seen < static_cast<std::uint32_t>(INT_MAX) &&
           !droppedPackets.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) {
    }
}

int droppedPacketCount() noexcept {
    // The cap keeps this cast from going negative.
    return static_cast<int>(droppedPackets.load(std::memory_order_relaxed));
}

}  // namespace qss
