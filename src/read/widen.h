// The hot loop of every read: samples widened from float to double.
#pragma once

#include <cstddef>

namespace qss::read {

// Written eight at a time so that compilers turn it into vector conversions
// even at the optimisation levels that leave plain loops of unknown length
// alone.
inline void widen(const float* __restrict from, double* __restrict to, std::size_t count) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        to[i + 0] = static_cast<double>(from[i + 0]);
        to[i + 1] = static_cast<double>(from[i + 1]);
        to[i + 2] = static_cast<double>(from[i + 2]);
        to[i + 3] = static_cast<double>(from[i + 3]);
        to[i + 4] = static_cast<double>(from[i + 4]);
        to[i + 5] = static_cast<double>(from[i + 5]);
        to[i + 6] = static_cast<double>(from[i + 6]);
        to[i + 7] = static_cast<double>(from[i + 7]);
    }
    for (; i < count; ++i) to[i] = static_cast<double>(from[i]);
}

}  // namespace qss::read
