// A module as the first ones were: StartServer, GetBufferCount and
// ReadStreamingData, nothing else. The client must load it and name a later
// function only when asked for it. Its count is 7, so that a test can tell it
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
