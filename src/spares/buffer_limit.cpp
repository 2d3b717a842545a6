#include "spares/buffer_limit.h"

namespace qss {

bool BufferLimit::chargeWithin(std::size_t bytes, std::uint64_t limit,
                               std::size_t& charged) noexcept {
    // A compare-and-swap rather than an add taken back: a packet that does
    // not fit never raises the total, so it cannot make others look over.
    std::uint64_t queued = chargedBytes_.load(std::memory_order_relaxed);
    do {
        if (bytes > limit || queued > limit - bytes) return false;
    } while (
        !chargedBytes_.compare_exchange_weak(queued, queued + bytes, std::memory_order_relaxed));
    charged = bytes;
    return true;
}

int BufferLimit::set(int megabytes) noexcept {
    std::uint64_t before = limitBytes_.load(std::memory_order_relaxed);
    if (megabytes >= 0) {
        before = limitBytes_.exchange(std::uint64_t(megabytes) << 20, std::memory_order_relaxed);
    }
    return static_cast<int>(before >> 20);
}

}  // namespace qss
