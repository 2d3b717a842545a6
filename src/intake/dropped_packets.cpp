#include "intake/dropped_packets.h"

#include <atomic>
#include <climits>
#include <cstdint>

#include "queue/queue_entry.h"

namespace qss {
namespace {

// A counter that publishes nothing: relaxed. Every copy reads it, so it has
// a line of its own, written only when a packet drops.
struct alignas(kCacheLine) DropCount {
    std::atomic<std::uint32_t> value{0};
};
DropCount droppedPackets;

}  // namespace

void countDroppedPacket() noexcept {
    std::uint32_t seen = droppedPackets.value.load(std::memory_order_relaxed);
    while (seen < static_cast<std::uint32_t>(INT_MAX) &&
           !droppedPackets.value.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) {
    }
}

int droppedPacketCount() noexcept {
    return static_cast<int>(droppedPackets.value.load(std::memory_order_relaxed));
}

}  // namespace qss
