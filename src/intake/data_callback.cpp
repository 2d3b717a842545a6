#include "intake/data_callback.h"

#include <quorlan/streaming_server.h>

#include "intake/heap.h"
#include "intake/packet_copy.h"
#include "queue/record_queue.h"

namespace qss {

// Everything up to the append runs without the queue's lock: the copy may
// take long, and a reader must never wait on it.
int StreamDataCallback(int tag, const StreamPacket* packet) noexcept {
    if (packet == nullptr) return 0;

    auto* copy = static_cast<StreamPacket*>(heap::allocate(sizeof(StreamPacket)));
    if (copy == nullptr) {
        countDroppedPacket();
        return 0;
    }
    if (CopyStreamPacket(packet, copy) != 0) {
        FreeStreamPacket(copy);
        countDroppedPacket();
        return 0;
    }
    if (!recordQueue().append(QueueEntry{copy, tag})) {
        FreeStreamPacket(copy);
        countDroppedPacket();
    }
    return 0;
}

}  // namespace qss

intptr_t StartServer() {
    const StreamDataCallbackFunction callback = &qss::StreamDataCallback;
    return reinterpret_cast<intptr_t>(callback);
}
