/*
 * The packet layout that the data source (the instrument driver's streaming
 * interface) hands to the data callback, and that the library's own copies
 * share so that anything able to read a packet can read a copy.
 *
 * The layout belongs to the data source. In a 32-bit process a StreamPacket is
 * 20 bytes and a StreamBlock 44 bytes, every field at the offset the driver
 * uses; the static_asserts below hold us to it. A 64-bit data source uses the
 * same declarations at natural alignment (pointers 8 bytes, so `blocks` moves
 * to offset 8 and `samples` to offset 24).
 *
 * Fields named `reserved*` belong to the data source and are never read.
 */
#ifndef QUORLAN_STREAM_PACKET_H
#define QUORLAN_STREAM_PACKET_H

#include <stddef.h>
#include <stdint.h>

struct StreamBlock {
    uint32_t reserved0;
    uint32_t headerA; /* per-record value, delivered as a double */
    uint32_t headerB; /* per-record value, delivered as a double */
    uint32_t reserved1;
    uint32_t sampleCount; /* number of floats that `samples` points to */
    float* samples;       /* IEEE 754 single precision */
    uint32_t reserved2;
    /* Cleared in the library's copies: the driver's meaning for these words
       does not survive a copy. */
    uint32_t clearedOnCopy[2];
    /* Two 32-bit words rather than one 64-bit field: a 64-bit member would be
       8-aligned by some 32-bit compilers and move the tail of the record. */
    uint32_t reserved3[2];
};

struct StreamPacket {
    uint32_t blockCount;  /* number of pointers in `blocks` */
    StreamBlock** blocks; /* blocks may live anywhere; only reached through here */
    uint32_t reserved[3];
};

#ifdef __cplusplus
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(StreamPacket) == 20, "32-bit StreamPacket is 20 bytes");
static_assert(offsetof(StreamPacket, blockCount) == 0, "blockCount at 0");
static_assert(offsetof(StreamPacket, blocks) == 4, "blocks at 4");
static_assert(sizeof(StreamBlock) == 44, "32-bit StreamBlock is 44 bytes");
static_assert(offsetof(StreamBlock, headerA) == 4, "headerA at 4");
static_assert(offsetof(StreamBlock, headerB) == 8, "headerB at 8");
static_assert(offsetof(StreamBlock, sampleCount) == 16, "sampleCount at 16");
static_assert(offsetof(StreamBlock, samples) == 20, "samples at 20");
static_assert(offsetof(StreamBlock, clearedOnCopy) == 28, "cleared words at 28 and 32");
static_assert(offsetof(StreamBlock, reserved3) == 36, "tail at 36");
#else
static_assert(offsetof(StreamPacket, blocks) == 8, "64-bit: blocks at 8");
static_assert(offsetof(StreamBlock, sampleCount) == 16, "64-bit: sampleCount at 16");
static_assert(offsetof(StreamBlock, samples) == 24, "64-bit: samples at 24");
#endif
static_assert(sizeof(float) == 4, "samples are 4-byte IEEE 754 floats");
#endif

#endif
