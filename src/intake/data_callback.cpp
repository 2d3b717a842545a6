#include "intake/data_callback.h"

#include <quorlan/streaming_server.h>

#include <cstdint>

#include "intake/dropped_packets.h"
#include "intake/packet_copy.h"
#include "queue/record_queue.h"
#include "spares/spare_pool.h"

namespace qss {

// Takes no lock: a data source never waits for a reader, and no reader ever
// waits for a copy, however long it takes.
int QSS_CALL StreamDataCallback(int tag, const StreamPacket* packet) noexcept {
    if (packet == nullptr) return 0;

    // Once the module is released (unload, exit), packets are turned away
    // whole: neither copied, nor charged against the limit, nor counted.
    // The close reset the charges and froze the counts; a charge made after
    // that would never be given back, and the limit would soon count every
    // packet as dropped.
    RecordQueue& queue = recordQueue();
    if (queue.closed()) return 0;

    // A packet that would take the queue over the host's buffer limit goes
    // as one does when memory runs out: whole, counted, and nothing already
    // queued is touched.
    // The drops counted before this copy began: a read gives them to the
    // first record read that saw them.
    const auto dropsSeen = static_cast<std::uint32_t>(droppedPacketCount());
    NextSpare next;
    PacketCopy copy;
    if (copy.prepare(packet, tag, &queue.limit(), &next) != 0) {
        // A close since the test above may have left a charge behind.
        if (!queue.closed()) countDroppedPacket();
        return 0;
    }
    // Either append is refused only once the module is being unloaded or
    // the process ends.
    alignas(kCacheLine) unsigned char staging[PacketCopy::kStagedBytes];
    if (QueueEntry* staged = copy.stage(staging, sizeof staging)) {
        // Staged, the place is claimed before the record is written: see
        // PacketCopy.
        staged->noteDropsSeen(dropsSeen);
        if (!queue.appendMade([&copy]() noexcept { return copy.placeStaged(); })) copy.abandon();
    } else {
        QueueEntry* record = copy.fill();
        record->noteDropsSeen(dropsSeen);
        if (!queue.append(record)) releaseEntry(record);
    }
    // After the append, not before the copy: the record is the reader's
    // already, and the copy's stores did not queue behind these.
    sparePool().prepareNext(next);
    return 0;
}

}  // namespace qss
