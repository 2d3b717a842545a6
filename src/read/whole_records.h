// The whole-record read: every block's headers and samples, where each
// record and block begins, and where packets were dropped.
#pragma once

#include "wait/waiting.h"

namespace qss {

// ReadStreamingRecords with the waiting clock handed in, so that a timeout
// can be tested without waiting for it.
int readStreamingRecords(int recordCount, int* tags, int* blockCounts, int* droppedBefore,
                         int* recordsRead, int blockCapacity, double* headerAValues,
                         double* headerBValues, int* sampleCounts, int* blocksWritten,
                         int sampleCapacity, double* samples, int* samplesWritten,
                         int timeoutMilliseconds, WaitClock& clock) noexcept;

}  // namespace qss
