// The reader: moves records from the queue into the host's arrays.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "queue/record_queue.h"

namespace qss {

// ReadStreamingData with its clock handed in, so that a deadline can be
// tested without waiting for it.
int readStreamingData(int recordCount, double* headerAValues, double* headerBValues, int* tags,
                      int* recordsRead, int sampleCapacity, double* samples, int* samplesWritten,
                      int timeoutSeconds, MonotonicClock now) noexcept;

}  // namespace qss
