// The library's intake: the callback the data source calls once per packet.
#pragma once

#include <quorlan/streaming_server.h>

namespace qss {

// Copies `packet` and queues the copy with `tag`. Always returns 0, the only
// answer a data source expects. A null packet queues nothing; a packet that
// cannot be copied for lack of memory, or whose sizes do not fit this
// process, is dropped and counted. Once the module is unloading, packets are
// turned away uncounted.
int QSS_CALL StreamDataCallback(int tag, const StreamPacket* packet) noexcept;

}  // namespace qss
