/* A host written in C, as the API guide shows one: the module loaded by
 * path, its functions found by the decorated names and typed by the pointer
 * types of the header's export table, a small data source feeding the
 * callback, and the read loop with arrays sized once, taking whole records
 * only (in one read when every sample waiting fits, else record by record,
 * each asked its size). The sample array holds two of the largest records,
 * so that both ways are taken. Exits 0 when every record, header and sample
 * came back as sent. */
#include <stdio.h>
#include <stdlib.h>

#include "c_module.h"

enum { kPackets = 50, kBlocks = 3, kRecords = 8, kCapacity = 2 * kBlocks * 6 };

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

static QSS_FN_GetBufferSampleCount samples_waiting;
static QSS_FN_GetNextRecordSampleCount next_record_samples;
static QSS_FN_ReadStreamingData read_data;
static int ways[2];

/* As many whole records as the arrays hold, as the API guide's loop takes
   them: in one read when every sample waiting fits, else record by record,
   each asked its size first. */
static int read_whole(int max_records, double* a, double* b, int* tags, int capacity,
                      double* samples, int* written) {
    int taken = 0, one, more;
    *written = 0;
    if (samples_waiting() <= capacity) {
        ++ways[0];
        expect(read_data(max_records, a, b, tags, &taken, capacity, samples, written, 0) == 0,
               "read failed", taken);
        return taken;
    }
    ++ways[1];
    while (taken < max_records && next_record_samples() <= capacity - *written) {
        expect(read_data(1, a + taken, b + taken, tags + taken, &one, capacity - *written,
                         samples + *written, &more, 0) == 0,
               "read failed", taken);
        if (one == 0) break;
        taken += one;
        *written += more;
    }
    return taken;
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
    double a[kRecords], b[kRecords], samples[kCapacity];
    int tags[kRecords];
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
        !find(&next_record_samples, sizeof next_record_samples, module,
              QSS_NAME_GetNextRecordSampleCount) ||
        !find(&read_data, sizeof read_data, module, QSS_NAME_ReadStreamingData)) {
        fprintf(stderr, "c_host: a function is missing from the module\n");
        return 2;
    }

    /* The callback's address travels as an integer, as a host hands it to a
       data source. */
    send_packets(callback_at(start()));

    while (next < kPackets) {
        int written = 0, r, blk, i, at = 0;
        int taken = read_whole(kRecords, a, b, tags, kCapacity, samples, &written);
        expect(taken > 0, "records expected but none taken", next);
        if (taken == 0) break;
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
    }
    expect(ways[0] > 0 && ways[1] > 0, "the loop did not take both ways", next);
    expect(next == kPackets, "records missing", next);
    expect(records_waiting() == 0, "records left over", next);
    close_module(module);
    if (fails == 0) printf("c_host: %d records verified\n", next);
    return fails == 0 ? 0 : 1;
}
