/*
 * Quorlan Streaming Server: the exported interface.
 *
 * The data source (an instrument driver's streaming interface) calls the data
 * callback, whose address StartServer hands out, once per packet. The library
 * deep-copies every packet into a first-in, first-out queue. The host polls
 * GetBufferCount and takes records out with ReadStreamingData into arrays
 * that it owns.
 *
 * Threads. The library has no thread of its own. The data callback may run on
 * any number of data-source threads at once; the exports may be called from
 * any host thread at any time. One lock guards the queue and is held for one
 * queue operation at a time, never while data is copied, converted,
 * allocated or freed: a data-source thread waits on a reader for at most one
 * queue operation. Overlapping ReadStreamingData calls are serialised.
 *
 * Ownership. The data source owns its packets; the callback reads a packet
 * only while it runs and keeps no reference to it afterwards. The library owns
 * its copies until a read frees them (or the library is unloaded). The host
 * owns every array it passes in.
 *
 * Lifetime. Stop the data source's calls before unloading the library:
 * records still queued are freed at unload, but a callback that arrives after
 * unload calls into unmapped code.
 *
 * Functions use the compiler's default calling convention (__cdecl on 32-bit
 * Windows) and C++ linkage: hosts look them up by their decorated names.
 */
#ifndef QUORLAN_STREAMING_SERVER_H
#define QUORLAN_STREAMING_SERVER_H

#include <stdint.h>

#include "stream_packet.h"

#if defined(_WIN32)
#if defined(_MSC_VER) && !defined(QSS_BUILDING_MODULE)
#define QSS_EXPORT __declspec(dllimport)
#else
/* The DLL's module-definition file exports these functions under the names
   Visual C++ gives them, whichever compiler builds it. */
#define QSS_EXPORT
#endif
#else
#define QSS_EXPORT __attribute__((visibility("default")))
#endif

/* Status of ReadStreamingData when one of its pointer arguments is null. */
#define ERR_NULL_ARGUMENT ((int)0xBFFC0001u)

/* The data callback's type: the data source calls it with its tag and packet.
   It always returns 0. */
typedef int (*StreamDataCallbackFunction)(int tag, const StreamPacket* packet);

/*
 * Returns the address of the data callback, for the host to register with the
 * data source. Changes nothing; every call returns the same value. On 32-bit
 * targets the result is an int; on 64-bit targets it is pointer-sized so that
 * the whole address fits.
 */
QSS_EXPORT intptr_t StartServer();

/* Number of records waiting in the queue. */
QSS_EXPORT int GetBufferCount();

/*
 * Total number of samples in all queued records, capped at INT_MAX. With
 * GetBufferCount, it lets a host size every array of a read exactly: records
 * are only ever added between the two calls and the read.
 */
QSS_EXPORT int GetBufferSampleCount();

/*
 * Number of packets the data callback could not queue since the library was
 * loaded: memory ran out while copying or queueing one, or its sizes do not
 * fit this process. Such packets are dropped whole; the data source is never
 * disturbed. Stops at INT_MAX.
 */
QSS_EXPORT int GetDroppedCount();

/*
 * Takes up to recordCount records from the front of the queue, oldest first.
 *
 * For the i-th record taken, headerAValues[i] and headerBValues[i] receive the
 * first block's headerA and headerB and tags[i] the record's tag. The samples
 * of every block of every record taken are widened to double and stored one
 * after another in samples, up to sampleCapacity elements; samples that do not
 * fit are dropped for good, while their records are still taken and freed.
 *
 * The three per-record arrays must hold recordCount elements. *recordsRead and
 * *samplesWritten are set to 0 first and always equal what has been stored.
 * The call never waits for records: it stops when the queue is empty. A
 * positive timeoutSeconds stops it taking further records once
 * timeoutSeconds + 30 seconds have passed since it began; 0 or a negative
 * value sets no deadline.
 *
 * Returns 0, or ERR_NULL_ARGUMENT (nothing written, queue untouched) when any
 * of the six pointers is null.
 */
QSS_EXPORT int ReadStreamingData(int recordCount, double* headerAValues, double* headerBValues,
                                 int* tags, int* recordsRead, int sampleCapacity, double* samples,
                                 int* samplesWritten, int timeoutSeconds);

#endif
