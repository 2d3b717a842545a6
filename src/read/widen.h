// The hot loop of every read: samples widened from float to double.
#pragma once

#include <cstddef>

namespace qss::read {

namespace detail {
// Written out eight at a time so that compilers turn it into vector
// conversions even at the optimisation levels that leave plain loops of
// unknown length alone.
inline void widenEight(const float* __restrict from, double* __restrict to) noexcept {
    to[0] = static_cast<double>(from[0]);
    to[1] = static_cast<double>(from[1]);
    to[2] = static_cast<double>(from[2]);
    to[3] = static_cast<double>(from[3]);
    to[4] = static_cast<double>(from[4]);
    to[5] = static_cast<double>(from[5]);
    to[6] = static_cast<double>(from[6]);
    to[7] = static_cast<double>(from[7]);
}
}  // namespace detail

// From eight samples on, the last eight are widened in one go, over what the
// loop before them may have written already: the same values again, in place
// of a tail loop whose length changes from block to block, and whose branches
// were a fair part of a block of 16 (both reads 3-5% faster at 1 x 16).
inline void widen(const float* __restrict from, double* __restrict to, std::size_t count) noexcept {
    if (count < 8) {
        for (std::size_t i = 0; i < count; ++i) to[i] = static_cast<double>(from[i]);
        return;
    }
    const std::size_t last = count - 8;
    for (std::size_t i = 0; i < last; i += 8) detail::widenEight(from + i, to + i);
    detail::widenEight(from + last, to + last);
}

}  // namespace qss::read
