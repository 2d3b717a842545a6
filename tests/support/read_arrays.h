// A host's arrays for the library's read, sized once, and the read into
// them: the one way the unit tests call readStreamingData with its ten
// arguments. Every element starts as a marker (-1, and -7 for the two
// counts), so that what a read left alone shows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/platform.h"
#include "read/record_read.h"

namespace qss::test {

struct ReadArrays {
    // Room for `recordRoom` records and `sampleRoom` samples. With no
    // samples a read keeps none: its samples array is one element it never
    // writes.
    explicit ReadArrays(std::size_t recordRoom, std::size_t sampleRoom = 0)
        : a(recordRoom, -1.0),
          b(recordRoom, -1.0),
          samples(std::max<std::size_t>(sampleRoom, 1), -1.0),
          tags(recordRoom, -1),
          capacity(static_cast<int>(sampleRoom)) {}

    // Reads up to `upTo` records and `capacity` samples, giving up waiting
    // for the first after `timeoutSeconds` by `clock`; returns the status.
    int read(int upTo, MonotonicClock clock = &monotonicMilliseconds, int timeoutSeconds = 0) {
        return readStreamingData(upTo, a.data(), b.data(), tags.data(), &records, capacity,
                                 samples.data(), &written, timeoutSeconds, clock);
    }
    // As many records as the arrays hold.
    int readAll(MonotonicClock clock = &monotonicMilliseconds) {
        return read(static_cast<int>(tags.size()), clock);
    }
    // The tags of the records the last read took.
    std::vector<int> tagsRead() const {
        return std::vector<int>(tags.begin(), tags.begin() + std::max(records, 0));
    }

    std::vector<double> a, b, samples;
    std::vector<int> tags;
    int capacity;
    int records = -7;
    int written = -7;
};

}  // namespace qss::test
