// The host's limit on the bytes that queued records may hold.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "queue/queue_entry.h"

namespace qss {

// Data sources charge a record's bytes before they make it and the reader
// discharges them when it takes the record; the close forgets every charge.
// Counters that publish nothing: relaxed throughout.
class BufferLimit {
public:
    constexpr BufferLimit() noexcept = default;
    BufferLimit(const BufferLimit&) = delete;
    BufferLimit& operator=(const BufferLimit&) = delete;

    // Charges `bytes` and sets `charged` to what it charged (0 while no
    // limit is set); false, with nothing charged, when they would go over
    // the limit. While no limit is set it only reads the limit.
    bool charge(std::size_t bytes, std::size_t& charged) noexcept {
        charged = 0;
        const std::uint64_t limit = limitBytes_.load(std::memory_order_relaxed);
        return limit == 0 || chargeWithin(bytes, limit, charged);
    }
    // Takes back what charge() charged.
    void discharge(std::uint64_t bytes) noexcept {
        if (bytes != 0) chargedBytes_.fetch_sub(bytes, std::memory_order_relaxed);
    }
    // Forgets every charge: the close, which frees what was charged.
    void forgetCharges() noexcept { chargedBytes_.store(0, std::memory_order_relaxed); }

    // The limit in MiB: 0 for none, a negative value to leave it as it is.
    // Returns the limit before.
    int set(int megabytes) noexcept;

private:
    bool chargeWithin(std::size_t bytes, std::uint64_t limit, std::size_t& charged) noexcept;

    // Read by every append and written only when the host sets it: a line
    // that appends never write.
    alignas(kCacheLine) std::atomic<std::uint64_t> limitBytes_{0};
    alignas(kCacheLine) std::atomic<std::uint64_t> chargedBytes_{0};
};

}  // namespace qss
