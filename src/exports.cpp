// Every entry point into the module, in the order of cmake/Exports.cmake,
// each handing over to the subsystem that does the work; and, last, the
// release at unload that the platform file calls.
#include <quorlan/streaming_server.h>

#include "intake/data_callback.h"
#include "intake/dropped_packets.h"
#include "platform/platform.h"
#include "queue/record_queue.h"
#include "read/record_read.h"
#include "read/whole_records.h"
#include "spares/spare_pool.h"
#include "wait/waiting.h"

intptr_t QSS_CALL StartServer() {
    const StreamDataCallbackFunction callback = &qss::StreamDataCallback;
    return reinterpret_cast<intptr_t>(callback);
}

int QSS_CALL GetBufferCount() {
    const int waiting = qss::recordQueue().count();
    // A host that only counts once a burst is over still gives its memory
    // back, a slice a count of an empty queue.
    if (waiting == 0) qss::sparePool().trimSlabs();
    return waiting;
}

int QSS_CALL GetBufferSampleCount() {
    return qss::recordQueue().sampleCount();
}

int QSS_CALL GetDroppedCount() {
    return qss::droppedPacketCount();
}

int QSS_CALL GetNextRecordSampleCount() {
    return qss::recordQueue().frontSampleCount();
}

int QSS_CALL ReadStreamingData(int recordCount, double* headerAValues, double* headerBValues,
                               int* tags, int* recordsRead, int sampleCapacity, double* samples,
                               int* samplesWritten, int timeoutSeconds) {
    return qss::readStreamingData(recordCount, headerAValues, headerBValues, tags, recordsRead,
                                  sampleCapacity, samples, samplesWritten, timeoutSeconds,
                                  &qss::monotonicMilliseconds);
}

int QSS_CALL ReadStreamingRecords(int recordCount, int* tags, int* blockCounts, int* droppedBefore,
                                  int* recordsRead, int blockCapacity, double* headerAValues,
                                  double* headerBValues, int* sampleCounts, int* blocksWritten,
                                  int sampleCapacity, double* samples, int* samplesWritten,
                                  int timeoutMilliseconds) {
    qss::SystemWaitClock clock;
    return qss::readStreamingRecords(recordCount, tags, blockCounts, droppedBefore, recordsRead,
                                     blockCapacity, headerAValues, headerBValues, sampleCounts,
                                     blocksWritten, sampleCapacity, samples, samplesWritten,
                                     timeoutMilliseconds, clock);
}

int QSS_CALL WaitForBufferCount(int minimumRecords, int timeoutMilliseconds) {
    qss::SystemWaitClock clock;
    const int waiting =
        qss::waitForRecords(qss::recordQueue(), minimumRecords, timeoutMilliseconds, clock);
    // A host that only waits once a burst is over, and does not read, still
    // gives the burst's memory back, a slice a quiet wait.
    if (waiting < minimumRecords || waiting == 0) qss::sparePool().trimSlabs();
    return waiting;
}

int QSS_CALL SetBufferLimit(int megabytes) {
    return qss::recordQueue().limit().set(megabytes);
}

int QSS_CALL GetServerVersion() {
    return QSS_VERSION_NUMBER;
}

namespace qss {

void releaseAtUnload() noexcept {
    recordQueue().close();
    sparePool().close();
}

}  // namespace qss
