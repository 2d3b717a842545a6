// An older module, reduced to the three functions the client needs to load
// one: StartServer, GetBufferCount and ReadStreamingData. The client must load
// it and name any other function only when asked for it. Its count is 7, so that a test can tell it
// from the real module.
#include <quorlan/streaming_server.h>

intptr_t StartServer() {
    return 0;
}
int GetBufferCount() {
    return 7;
}
int ReadStreamingData(int, double*, double*, int*, int* recordsRead, int, double*,
                      int* samplesWritten, int) {
    *recordsRead = 0;
    *samplesWritten = 0;
    return 0;
}
