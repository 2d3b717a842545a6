/* A host that returns from main while data-source threads are still calling
 * the data callback and a reader is still reading: the process must end
 * cleanly, whatever the threads were doing when the module was released.
 * Written in C with the system's own threads, so that the only runtime in the
 * picture at exit besides the system's is the module's.
 * Usage: exit_with_producers MODULE. Exits 0 on success; anything else (a
 * crash, a hang caught by the test's timeout) is a failure. */
#include <stdio.h>
#include <stdlib.h>

#include "c_module.h"

#if defined(_WIN32)
typedef DWORD(WINAPI* thread_fn)(void*);
#define THREAD_RESULT DWORD WINAPI
static int start_thread(thread_fn body, void* argument) {
    HANDLE thread = CreateThread(NULL, 0, body, argument, 0, NULL);
    if (thread == NULL) return 0;
    CloseHandle(thread);
    return 1;
}
static void yield_now(void) {
    SwitchToThread();
}
static volatile LONG sent = 0;
static LONG count_sent(void) {
    return InterlockedIncrement(&sent);
}
static LONG read_sent(void) {
    return InterlockedCompareExchange(&sent, 0, 0);
}
#else
#include <pthread.h>
#include <sched.h>
#define THREAD_RESULT void*
typedef void* (*thread_fn)(void*);
static int start_thread(thread_fn body, void* argument) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, body, argument) != 0) return 0;
    pthread_detach(thread);
    return 1;
}
static void yield_now(void) {
    sched_yield();
}
static long sent = 0;
static long count_sent(void) {
    return __atomic_add_fetch(&sent, 1, __ATOMIC_RELAXED);
}
static long read_sent(void) {
    return __atomic_load_n(&sent, __ATOMIC_RELAXED);
}
#endif

enum { kProducers = 3, kBlocks = 2, kSamples = 300, kBatch = 64 };

static StreamDataCallbackFunction callback;
static volatile int forever = 1; /* the threads never stop; main returns under them */
static QSS_FN_ReadStreamingData read_data;

static THREAD_RESULT produce(void* argument) {
    static const float zeros[kSamples] = {0};
    StreamBlock blocks[kBlocks];
    StreamBlock* pointers[kBlocks];
    StreamPacket packet;
    int tag = (int)(intptr_t)argument, b;
    memset(blocks, 0, sizeof blocks);
    for (b = 0; b < kBlocks; ++b) {
        blocks[b].sampleCount = kSamples;
        blocks[b].samples = (float*)zeros;
        pointers[b] = &blocks[b];
    }
    packet.blockCount = kBlocks;
    packet.blocks = pointers;
    while (forever) {
        callback(tag, &packet);
        count_sent();
    }
    return 0;
}

static THREAD_RESULT consume(void* unused) {
    static double a[kBatch], b[kBatch], samples[kBatch * kBlocks * kSamples];
    static int tags[kBatch];
    (void)unused;
    while (forever) {
        int records = 0, written = 0;
        read_data(kBatch, a, b, tags, &records, kBatch * kBlocks * kSamples, samples, &written, 0);
    }
    return 0;
}

int main(int argc, char** argv) {
    void* module;
    QSS_FN_StartServer start;
    int p;

    /* Tells the test driver that the program started: only from here on is
       the module involved. */
    printf("main started\n");
    fflush(stdout);
    if (argc != 2) {
        fprintf(stderr, "usage: exit_with_producers MODULE\n");
        return 2;
    }
    /* Never unloaded by the host: the module is released as the process exits. */
    module = open_module(argv[1]);
    if (module == NULL || !find(&start, sizeof start, module, QSS_NAME_StartServer) ||
        !find(&read_data, sizeof read_data, module, QSS_NAME_ReadStreamingData)) {
        fprintf(stderr, "exit_with_producers: cannot load %s\n", argv[1]);
        return 2;
    }
    callback = callback_at(start());

    for (p = 0; p < kProducers; ++p) {
        if (!start_thread(produce, (void*)(intptr_t)p)) return 2;
    }
    if (!start_thread(consume, NULL)) return 2;

    /* Return while every thread is busy in the module. */
    while (read_sent() < 2000) yield_now();
    printf("returning from main after %ld packets\n", (long)read_sent());
    return 0;
}
