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
 *
 * Plain C99 and C++: the typedefs let both languages name the records alike.
 */
#ifndef QUORLAN_STREAM_PACKET_H
#define QUORLAN_STREAM_PACKET_H

#include <stddef.h>
#include <stdint.h>

typedef struct StreamBlock {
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
} StreamBlock;

typedef struct StreamPacket {
    uint32_t blockCount;  /* number of pointers in `blocks` */
    StreamBlock** blocks; /* blocks may live anywhere; only reached through here */
    uint32_t reserved[3];
} StreamPacket;

#if defined(__cplusplus)
#define QSS_LAYOUT_CHECK static_assert
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QSS_LAYOUT_CHECK _Static_assert
#endif
#ifdef QSS_LAYOUT_CHECK
#if UINTPTR_MAX == 0xFFFFFFFFu
QSS_LAYOUT_CHECK(sizeof(StreamPacket) == 20, "32-bit StreamPacket is 20 bytes");
QSS_LAYOUT_CHECK(offsetof(StreamPacket, blockCount) == 0, "blockCount at 0");
QSS_LAYOUT_CHECK(offsetof(StreamPacket, blocks) == 4, "blocks at 4");
QSS_LAYOUT_CHECK(sizeof(StreamBlock) == 44, "32-bit StreamBlock is 44 bytes");
QSS_LAYOUT_CHECK(offsetof(StreamBlock, headerA) == 4, "headerA at 4");
QSS_LAYOUT_CHECK(offsetof(StreamBlock, headerB) == 8, "headerB at 8");
QSS_LAYOUT_CHECK(offsetof(StreamBlock, sampleCount) == 16, "sampleCount at 16");
QSS_LAYOUT_CHECK(offsetof(StreamBlock, samples) == 20, "samples at 20");
QSS_LAYOUT_CHECK(offsetof(StreamBlock, clearedOnCopy) == 28, "cleared words at 28 and 32");
QSS_LAYOUT_CHECK(offsetof(StreamBlock, reserved3) == 36, "tail at 36");
#else
QSS_LAYOUT_CHECK(offsetof(StreamPacket, blocks) == 8, "64-bit: blocks at 8");
QSS_LAYOUT_CHECK(offsetof(StreamBlock, sampleCount) == 16, "64-bit: sampleCount at 16");
QSS_LAYOUT_CHECK(offsetof(StreamBlock, samples) == 24, "64-bit: samples at 24");
#endif
QSS_LAYOUT_CHECK(sizeof(float) == 4, "samples are 4-byte IEEE 754 floats");
#undef QSS_LAYOUT_CHECK
#endif

#endif
