/* A host written in C, as the API guide shows one: the module loaded by
 * path, its functions found by the decorated names and typed by the pointer
 * types of the header's export table, a small data source
 * feeding the callback, and the read loop sizing its arrays from the counts.
 * Exits 0 when every record, header and sample came back as sent. */
#include <stdio.h>
#include <stdlib.h>

#include "c_module.h"

enum { kPackets = 50, kBlocks = 3 };

static int fails = 0;

static void expect(int good, const char* what, int index) {
    if (!good) {
        fprintf(stderr, "c_host: %s (at %d)\n", what, index);
        ++fails;
    }
}

/* Record n carries n % 7 samples in each of its blocks. */
static float sample_of(int n, int block, int i) {
    return (float)(n * 100 + block * 10 + i) + 0.25f;
}

static void send_packets(StreamDataCallbackFunction callback) {
    int n, b, i;
    for (n = 0; n < kPackets; ++n) {
        float samples[kBlocks][7];
        StreamBlock blocks[kBlocks];
        StreamBlock* pointers[kBlocks];
        StreamPacket packet;
        for (b = 0; b < kBlocks; ++b) {
            for (i = 0; i < n % 7; ++i) samples[b][i] = sample_of(n, b, i);
            blocks[b].headerA = 0xFFFFFF00u + (uint32_t)n + (uint32_t)b * 1000u;
            blocks[b].headerB = (uint32_t)n * 3u + (uint32_t)b;
            blocks[b].sampleCount = (uint32_t)(n % 7);
            blocks[b].samples = samples[b];
            pointers[b] = &blocks[b];
        }
        packet.blockCount = kBlocks;
        packet.blocks = pointers;
        expect(callback(1000 + n, &packet) == 0, "the callback returned non-zero", n);
    }
}

int main(int argc, char** argv) {
    void* module;
    QSS_FN_StartServer start;
    QSS_FN_GetBufferCount records_waiting;
    QSS_FN_GetBufferSampleCount samples_waiting;
    QSS_FN_ReadStreamingData read_data;
    int next = 0;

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
        !find(&samples_waiting, sizeof samples_waiting, module, QSS_NAME_GetBufferSampleCount) ||
        !find(&read_data, sizeof read_data, module, QSS_NAME_ReadStreamingData)) {
        fprintf(stderr, "c_host: a function is missing from the module\n");
        return 2;
    }

    /* The callback's address travels as an integer, as a host hands it to a
       data source. */
    send_packets(callback_at(start()));

    while (next < kPackets) {
        int n = records_waiting();
        int m = samples_waiting();
        double* a = malloc((size_t)(n > 0 ? n : 1) * sizeof *a);
        double* b = malloc((size_t)(n > 0 ? n : 1) * sizeof *b);
        int* tags = malloc((size_t)(n > 0 ? n : 1) * sizeof *tags);
        double* samples = malloc((size_t)(m > 0 ? m : 1) * sizeof *samples);
        int taken = 0, written = 0, r, blk, i, at = 0;
        if (!a || !b || !tags || !samples) return 2;
        expect(n > 0, "records expected but none waiting", next);
        if (n == 0) break;
        expect(read_data(n, a, b, tags, &taken, m, samples, &written, 0) == 0, "read failed", next);
        expect(taken == n, "not every record waiting was taken", next);
        for (r = 0; r < taken; ++r, ++next) {
            expect(tags[r] == 1000 + next, "wrong tag", next);
            expect(a[r] == (double)(0xFFFFFF00u + (uint32_t)next), "wrong headerA", next);
            expect(b[r] == (double)(next * 3), "wrong headerB", next);
            for (blk = 0; blk < kBlocks; ++blk) {
                for (i = 0; i < next % 7; ++i, ++at) {
                    expect(at < written && samples[at] == (double)sample_of(next, blk, i),
                           "wrong sample", next);
                }
            }
        }
        expect(at == written, "samples written differ from those carried", next);
        free(a);
        free(b);
        free(tags);
        free(samples);
    }
    expect(next == kPackets, "records missing", next);
    expect(records_waiting() == 0, "records left over", next);
    close_module(module);
    if (fails == 0) printf("c_host: %d records verified\n", next);
    return fails == 0 ? 0 : 1;
}
