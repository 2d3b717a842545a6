/* A host written in C, as the API guide shows one: the module loaded by
 * path, its functions found by the decorated names and typed by the pointer
 * types of the header's export table, and the read loop: whole records with
 * ReadStreamingRecords into arrays sized once, grown only when the next
 * record alone needs more room than they have.
 *
 * The data source stands in for an instrument driver: producer threads that
 * keep sending while the host reads. Packets vary in their number of blocks
 * (none included) and in their blocks' sizes; some block pointers and some
 * sample arrays are null; and now and then a record holds more blocks, or
 * more samples, than the host's arrays, each more than the one before.
 * A producer waits while kBacklog of its packets are unchecked, so that it
 * goes on sending for as long as the host reads. Exits 0 when every record,
 * block header and sample came back as sent, each producer's records in
 * order. */
#include <stdio.h>
#include <stdlib.h>

#include "c_module.h"

enum {
    kProducers = 3,
    kPackets = 300,  /* per producer */
    kRecords = 8,    /* per read */
    kLargeEvery = 50, /* a record larger than the arrays, every so many packets */
    kBacklog = 32     /* a producer waits while this many of its packets are unchecked */
};

static int fails = 0;

static void expect(int good, const char* what, int producer, int packet) {
    if (!good) {
        if (fails < 10) fprintf(stderr, "c_host: %s (producer %d, packet %d)\n", what, producer, packet);
        ++fails;
    }
}

/* What packet n of producer p holds. Every value is exact in a float and a
   double; headers of 2^31 and up must arrive positive. */
static int blocks_of(int p, int n) {
    if (p == 0 && n % kLargeEvery == 1) return 4 * kRecords + 1 + n / kLargeEvery;
    if (p == 1 && n % kLargeEvery == 2) return 2;
    return (n * 7 + p) % 5;
}
static int block_is_null(int p, int n, int b) {
    return !(p == 1 && n % kLargeEvery == 2) && (n + b + p) % 11 == 3;
}
static int samples_are_null(int p, int n, int b) {
    return (n * 3 + b + p) % 13 == 5;
}
/* The block's sampleCount; null samples make it read as 0. */
static int samples_of(int p, int n, int b) {
    if (p == 1 && n % kLargeEvery == 2) return 600 + 40 * (n / kLargeEvery);
    if (p == 0 && n % kLargeEvery == 1) return b % 3;
    return (n * 31 + b * 17 + p * 5) % 97;
}
static uint32_t header_a_of(int p, int n, int b) {
    return 0x80000000u + (uint32_t)p * 0x1000000u + (uint32_t)n * 64u + (uint32_t)b;
}
static uint32_t header_b_of(int p, int n, int b) {
    return (uint32_t)(p * 100000 + n * 3 + b);
}
static float sample_of(int p, int n, int b, int i) {
    return (float)((p * 7919 + n * 131 + b * 31 + i) % 1000003);
}
static int tag_of(int p, int n) {
    return p * 100000 + n;
}

/* The data source's threads, and the counts they share with the host. */
#if defined(_WIN32)
typedef HANDLE thread_t;
typedef LONG counter_t;
#define THREAD_RESULT DWORD WINAPI
static int load(volatile counter_t* count) {
    return (int)InterlockedCompareExchange(count, 0, 0);
}
static void store(volatile counter_t* count, int value) {
    InterlockedExchange(count, value);
}
static void count_down(volatile counter_t* count) {
    InterlockedDecrement(count);
}
static void give_way(void) {
    SwitchToThread();
}
#else
#include <pthread.h>
#include <sched.h>
typedef pthread_t thread_t;
typedef int counter_t;
#define THREAD_RESULT void*
static int load(volatile counter_t* count) {
    return __atomic_load_n(count, __ATOMIC_ACQUIRE);
}
static void store(volatile counter_t* count, int value) {
    __atomic_store_n(count, value, __ATOMIC_RELEASE);
}
static void count_down(volatile counter_t* count) {
    __atomic_sub_fetch(count, 1, __ATOMIC_RELEASE);
}
static void give_way(void) {
    sched_yield();
}
#endif

static StreamDataCallbackFunction callback;
static volatile counter_t sending;             /* producers still sending */
static volatile counter_t checked[kProducers]; /* each one's packets the host has checked */

static THREAD_RESULT produce(void* argument) {
    int p = (int)(intptr_t)argument, n, b, i;
    /* The driver's own memory for a packet, used again for every packet. */
    enum { kMostBlocks = 4 * kRecords + 1 + kPackets / kLargeEvery };
    StreamBlock blocks[kMostBlocks];
    StreamBlock* pointers[kMostBlocks];
    float* samples = malloc((size_t)(2 * (600 + 40 * kPackets / kLargeEvery)) * sizeof *samples);
    expect(samples != NULL, "no memory for the data source", p, 0);
    for (n = 0; n < kPackets && samples != NULL; ++n) {
        StreamPacket packet;
        int at = 0;
        while (n - load(&checked[p]) >= kBacklog) give_way();
        for (b = 0; b < blocks_of(p, n); ++b) {
            memset(&blocks[b], 0, sizeof blocks[b]);
            blocks[b].headerA = header_a_of(p, n, b);
            blocks[b].headerB = header_b_of(p, n, b);
            blocks[b].sampleCount = (uint32_t)samples_of(p, n, b);
            blocks[b].samples = samples_are_null(p, n, b) ? NULL : samples + at;
            for (i = 0; blocks[b].samples != NULL && i < samples_of(p, n, b); ++i) {
                samples[at++] = sample_of(p, n, b, i);
            }
            pointers[b] = block_is_null(p, n, b) ? NULL : &blocks[b];
        }
        memset(&packet, 0, sizeof packet);
        packet.blockCount = (uint32_t)blocks_of(p, n);
        packet.blocks = pointers;
        expect(callback(tag_of(p, n), &packet) == 0, "the callback returned non-zero", p, n);
    }
    free(samples);
    count_down(&sending);
    return 0;
}

static int start_producers(thread_t* threads) {
    int p;
    store(&sending, kProducers);
    for (p = 0; p < kProducers; ++p) {
#if defined(_WIN32)
        threads[p] = CreateThread(NULL, 0, produce, (void*)(intptr_t)p, 0, NULL);
        if (threads[p] == NULL) return 0;
#else
        if (pthread_create(&threads[p], NULL, produce, (void*)(intptr_t)p) != 0) return 0;
#endif
    }
    return 1;
}

static void join_producers(thread_t* threads) {
    int p;
    for (p = 0; p < kProducers; ++p) {
#if defined(_WIN32)
        WaitForSingleObject(threads[p], INFINITE);
        CloseHandle(threads[p]);
#else
        pthread_join(threads[p], NULL);
#endif
    }
}

/* Checks one read's records against what was sent; next[p] is the packet
   expected next from producer p. */
static void check(int taken, const int* tags, const int* block_counts, const int* dropped,
                  const double* a, const double* b, const int* sample_counts,
                  const double* samples, int blocks_written, int written, int* next) {
    int r, blk, i, j = 0, s = 0;
    for (r = 0; r < taken; ++r) {
        int p = tags[r] / 100000, n = tags[r] % 100000;
        if (p < 0 || p >= kProducers || n != next[p]) {
            expect(0, "a record out of order, lost or duplicated", p, n);
            return;
        }
        ++next[p];
        expect(dropped[r] == 0, "packets dropped before it", p, n);
        expect(block_counts[r] == blocks_of(p, n), "wrong block count", p, n);
        if (block_counts[r] != blocks_of(p, n)) return;
        for (blk = 0; blk < blocks_of(p, n); ++blk, ++j) {
            int null_block = block_is_null(p, n, blk);
            int count = null_block ? -1 : samples_are_null(p, n, blk) ? 0 : samples_of(p, n, blk);
            expect(j < blocks_written, "blocks past those written", p, n);
            expect(sample_counts[j] == count, "wrong sample count", p, n);
            expect(a[j] == (null_block ? 0.0 : (double)header_a_of(p, n, blk)), "wrong headerA", p, n);
            expect(b[j] == (null_block ? 0.0 : (double)header_b_of(p, n, blk)), "wrong headerB", p, n);
            if (sample_counts[j] != count) return;
            for (i = 0; i < count; ++i, ++s) {
                expect(s < written && samples[s] == (double)sample_of(p, n, blk, i), "wrong sample", p, n);
            }
        }
    }
    expect(j == blocks_written, "blocks written differ from those of the records", -1, taken);
    expect(s == written, "samples written differ from those of the records", -1, taken);
}

int main(int argc, char** argv) {
    void* module;
    QSS_FN_StartServer start;
    QSS_FN_GetBufferCount records_waiting;
    QSS_FN_ReadStreamingRecords read_records;
    thread_t threads[kProducers];
    /* Sized once: the per-record arrays for good, the others until a record
       needs more. */
    int tags[kRecords], block_counts[kRecords], dropped[kRecords];
    int block_room = 4 * kRecords, sample_room = 512, grown = 0, next[kProducers] = {0}, p;
    double* a = malloc((size_t)block_room * sizeof *a);
    double* b = malloc((size_t)block_room * sizeof *b);
    int* sample_counts = malloc((size_t)block_room * sizeof *sample_counts);
    double* samples = malloc((size_t)sample_room * sizeof *samples);

    if (argc != 2) {
        fprintf(stderr, "usage: c_host MODULE\n");
        return 2;
    }
    module = open_module(argv[1]);
    if (module == NULL) {
        fprintf(stderr, "c_host: cannot load %s\n", argv[1]);
        return 2;
    }
    if (!find(&start, sizeof start, module, QSS_NAME_StartServer) ||
        !find(&records_waiting, sizeof records_waiting, module, QSS_NAME_GetBufferCount) ||
        !find(&read_records, sizeof read_records, module, QSS_NAME_ReadStreamingRecords)) {
        fprintf(stderr, "c_host: a function is missing from the module\n");
        return 2;
    }

    /* The callback's address travels as an integer, as a host hands it to a
       data source. */
    callback = callback_at(start());
    if (!start_producers(threads)) {
        fprintf(stderr, "c_host: cannot start the data source's threads\n");
        return 2;
    }

    while (load(&sending) != 0 || records_waiting() > 0) {
        int taken, blocks_written, written;
        int status = read_records(kRecords, tags, block_counts, dropped, &taken, block_room, a, b,
                                  sample_counts, &blocks_written, sample_room, samples, &written,
                                  100);
        if (status == ERR_RECORD_TOO_LARGE) { /* the next record alone needs more room */
            ++grown;
            if (blocks_written > block_room) {
                block_room = blocks_written;
                a = realloc(a, (size_t)block_room * sizeof *a);
                b = realloc(b, (size_t)block_room * sizeof *b);
                sample_counts = realloc(sample_counts, (size_t)block_room * sizeof *sample_counts);
            }
            if (written > sample_room) {
                sample_room = written;
                samples = realloc(samples, (size_t)sample_room * sizeof *samples);
            }
            if (a == NULL || b == NULL || sample_counts == NULL || samples == NULL) {
                fprintf(stderr, "c_host: no memory for a record of %d blocks and %d samples\n",
                        blocks_written, written);
                return 2;
            }
            continue;
        }
        expect(status == 0, "the read failed", -1, status);
        if (status != 0) break;
        check(taken, tags, block_counts, dropped, a, b, sample_counts, samples, blocks_written,
              written, next);
        for (p = 0; p < kProducers; ++p) store(&checked[p], next[p]);
    }
    join_producers(threads);
    for (p = 0; p < kProducers; ++p) expect(next[p] == kPackets, "records missing", p, next[p]);
    expect(grown >= 2, "no record was larger than the arrays", -1, grown);
    close_module(module); /* once the data source has stopped calling */
    free(a);
    free(b);
    free(sample_counts);
    free(samples);
    if (fails == 0) printf("c_host: %d records verified\n", kProducers * kPackets);
    return fails == 0 ? 0 : 1;
}
