/* Both public headers as a Visual C++ host would include them. */
#include <quorlan/stream_packet.h>
#include <quorlan/streaming_server.h>

typedef char qss_cdecl_callback_type[sizeof(StreamDataCallbackFunction) == sizeof(void*) ? 1 : -1];
