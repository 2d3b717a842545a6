/*
 * Quorlan Streaming Server: the exported interface.
 *
 * The data source (an instrument driver's streaming interface) calls the data
 * callback, whose address StartServer hands out, once per packet. The library
 * deep-copies every packet into a first-in, first-out queue. The host waits
 * for records with WaitForBufferCount (or polls GetBufferCount) and takes
 * them out whole with ReadStreamingRecords, into arrays that it owns and
 * sizes once.
 *
 * Threads. The library has no thread of its own. The data callback may run on
 * any number of data-source threads at once; the exports may be called from
 * any host thread at any time. The data callback takes no lock: it claims
 * its record's place with one atomic add and never waits for a reader. It
 * takes about 5 KiB of its thread's stack: a packet copy of up to 4,608
 * bytes is made there whole before its place is claimed. The
 * reading side (ReadStreamingData, the counts and WaitForBufferCount) has
 * locks of its own, under which nothing is allocated or freed. Overlapping
 * ReadStreamingData calls take turns a batch of records at a time: each
 * record is read exactly once, each call's in queue order.
 *
 * Visibility. No reader waits for a data source. An append claims the next
 * place in the queue, then stores its record there; a read or a count stops
 * at a place whose record is not stored yet, and the next call goes on from
 * there. So a record can be counted and read once every append that claimed
 * a place before it has stored: at once, unless a data-source thread is
 * preempted in those few instructions (for a staged copy, its move into the
 * record). Nothing is read from the data source's packet in between.
 *
 * Ownership. The data source owns its packets; the callback reads a packet
 * only while it runs and keeps no reference to it afterwards. The library owns
 * its copies until a read is done with them. It keeps the memory of records
 * already read, and allocates ahead of the stream on the reader's side, so
 * that the data callback copies into memory that is already there: at most
 * 128 MiB idle in a 64-bit process, 32 MiB in a 32-bit one, all freed at
 * unload. The host owns every array it passes in.
 *
 * Lifetime. Stop the data source's calls before unloading the library:
 * records still queued are freed at unload, but a callback that arrives after
 * unload calls into unmapped code. A process may end (return from main, call
 * exit) while data-source threads are still calling in: callbacks that come
 * once the library has been released queue nothing and return 0.
 *
 * Calling convention and linkage: __cdecl on Windows, spelled out so that a
 * host compiled with another default still sees the right types; C++
 * linkage, so hosts look the functions up by their decorated names. The
 * export table below gives, for every export, its pointer type (QSS_FN_name)
 * and its decorated name on the platform being compiled (QSS_NAME_name):
 *
 *     QSS_FN_GetBufferCount count;
 *     void* address = dlsym(module, QSS_NAME_GetBufferCount);
 *     memcpy(&count, &address, sizeof count);   (or a cast, in C++ or on Windows)
 *
 * Both headers compile as C99 and as C++. The functions are declared for C++
 * only: a C compiler would give them C linkage, under which the module
 * exports nothing, so a C host could call them only to fail at link time.
 */
#ifndef QUORLAN_STREAMING_SERVER_H
#define QUORLAN_STREAMING_SERVER_H

#include <stdint.h>

#include "stream_packet.h"

/* The version of this header, the one GetServerVersion returns for the
   module built with it as major * 10000 + minor * 100 + patch. A host can
   compare the two, or compile against a version it needs. */
#define QSS_VERSION_MAJOR 0
#define QSS_VERSION_MINOR 3
#define QSS_VERSION_PATCH 0

#if defined(_WIN32)
#define QSS_CALL __cdecl
#else
#define QSS_CALL
#endif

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

/* Status of a read when one of its pointer arguments is null. */
#define ERR_NULL_ARGUMENT ((int)0xBFFC0001u)
/* Status of ReadStreamingRecords when the oldest record alone needs more
   blocks or samples than the arrays hold: nothing is taken, and the block
   and sample counters say what that record needs. */
#define ERR_RECORD_TOO_LARGE ((int)0xBFFC0002u)

/* The data callback's type: the data source calls it with its tag and packet.
   It always returns 0. */
typedef int(QSS_CALL* StreamDataCallbackFunction)(int tag, const StreamPacket* packet);

/* clang-format off */
/* The export table, written from cmake/Exports.cmake by
   `cmake -P cmake/UpdateHeader.cmake`; a test fails when they differ. */

/* QSS_EXPORT_LIST(X) expands X(name, always) for every export. `always` is 1
   for the exports every version of the module has had, 0 for those added
   since, which an older module does not have. */
#define QSS_EXPORT_LIST(X) \
    X(StartServer, 1) \
    X(GetBufferCount, 1) \
    X(GetBufferSampleCount, 1) \
    X(GetDroppedCount, 1) \
    X(GetNextRecordSampleCount, 0) \
    X(ReadStreamingData, 1) \
    X(ReadStreamingRecords, 0) \
    X(WaitForBufferCount, 0) \
    X(SetBufferLimit, 0) \
    X(GetServerVersion, 0)

/* Each export's pointer type, for the address that dlsym or GetProcAddress
   returns. */
typedef intptr_t(QSS_CALL* QSS_FN_StartServer)(void);
typedef int(QSS_CALL* QSS_FN_GetBufferCount)(void);
typedef int(QSS_CALL* QSS_FN_GetBufferSampleCount)(void);
typedef int(QSS_CALL* QSS_FN_GetDroppedCount)(void);
typedef int(QSS_CALL* QSS_FN_GetNextRecordSampleCount)(void);
typedef int(QSS_CALL* QSS_FN_ReadStreamingData)(int, double*, double*, int*, int*, int, double*, int*, int);
typedef int(QSS_CALL* QSS_FN_ReadStreamingRecords)(int, int*, int*, int*, int*, int, double*, double*, int*, int*, int, double*, int*, int);
typedef int(QSS_CALL* QSS_FN_WaitForBufferCount)(int, int);
typedef int(QSS_CALL* QSS_FN_SetBufferLimit)(int);
typedef int(QSS_CALL* QSS_FN_GetServerVersion)(void);

/* Each export's name in the module for the platform being compiled, for
   dlsym or GetProcAddress: the Visual C++ decoration on Windows (whichever
   compiler built the DLL), the Itanium C++ one elsewhere. */
#if defined(_WIN64)
#define QSS_NAME_StartServer "?StartServer@@YA_JXZ"
#define QSS_NAME_GetBufferCount "?GetBufferCount@@YAHXZ"
#define QSS_NAME_GetBufferSampleCount "?GetBufferSampleCount@@YAHXZ"
#define QSS_NAME_GetDroppedCount "?GetDroppedCount@@YAHXZ"
#define QSS_NAME_GetNextRecordSampleCount "?GetNextRecordSampleCount@@YAHXZ"
#define QSS_NAME_ReadStreamingData "?ReadStreamingData@@YAHHPEAN0PEAH1H01H@Z"
#define QSS_NAME_ReadStreamingRecords "?ReadStreamingRecords@@YAHHPEAH000HPEAN100H10H@Z"
#define QSS_NAME_WaitForBufferCount "?WaitForBufferCount@@YAHHH@Z"
#define QSS_NAME_SetBufferLimit "?SetBufferLimit@@YAHH@Z"
#define QSS_NAME_GetServerVersion "?GetServerVersion@@YAHXZ"
#elif defined(_WIN32)
#define QSS_NAME_StartServer "?StartServer@@YAHXZ"
#define QSS_NAME_GetBufferCount "?GetBufferCount@@YAHXZ"
#define QSS_NAME_GetBufferSampleCount "?GetBufferSampleCount@@YAHXZ"
#define QSS_NAME_GetDroppedCount "?GetDroppedCount@@YAHXZ"
#define QSS_NAME_GetNextRecordSampleCount "?GetNextRecordSampleCount@@YAHXZ"
#define QSS_NAME_ReadStreamingData "?ReadStreamingData@@YAHHPAN0PAH1H01H@Z"
#define QSS_NAME_ReadStreamingRecords "?ReadStreamingRecords@@YAHHPAH000HPAN100H10H@Z"
#define QSS_NAME_WaitForBufferCount "?WaitForBufferCount@@YAHHH@Z"
#define QSS_NAME_SetBufferLimit "?SetBufferLimit@@YAHH@Z"
#define QSS_NAME_GetServerVersion "?GetServerVersion@@YAHXZ"
#else
#define QSS_NAME_StartServer "_Z11StartServerv"
#define QSS_NAME_GetBufferCount "_Z14GetBufferCountv"
#define QSS_NAME_GetBufferSampleCount "_Z20GetBufferSampleCountv"
#define QSS_NAME_GetDroppedCount "_Z15GetDroppedCountv"
#define QSS_NAME_GetNextRecordSampleCount "_Z24GetNextRecordSampleCountv"
#define QSS_NAME_ReadStreamingData "_Z17ReadStreamingDataiPdS_PiS0_iS_S0_i"
#define QSS_NAME_ReadStreamingRecords "_Z20ReadStreamingRecordsiPiS_S_S_iPdS0_S_S_iS0_S_i"
#define QSS_NAME_WaitForBufferCount "_Z18WaitForBufferCountii"
#define QSS_NAME_SetBufferLimit "_Z14SetBufferLimiti"
#define QSS_NAME_GetServerVersion "_Z16GetServerVersionv"
#endif
/* End of the export table. */
/* clang-format on */

#ifdef __cplusplus

/*
 * Returns the address of the data callback, for the host to register with the
 * data source. Changes nothing; every call returns the same value. On 32-bit
 * targets the result is an int; on 64-bit targets it is pointer-sized so that
 * the whole address fits.
 */
QSS_EXPORT intptr_t QSS_CALL StartServer(void);

/* Number of records waiting in the queue. */
QSS_EXPORT int QSS_CALL GetBufferCount(void);

/*
 * Total number of samples in all queued records, capped at INT_MAX. With
 * GetBufferCount, it lets a host with one reading thread size every array of
 * a read exactly: between the two calls and its read, records can only be
 * added. (With overlapping readers, another read may take them first.)
 */
QSS_EXPORT int QSS_CALL GetBufferSampleCount(void);

/*
 * Number of samples in the oldest queued record, the first one the next read
 * takes, capped at INT_MAX; 0 when the queue is empty. A host with one
 * reading thread can read one record at a time into an array of exactly this
 * size: until it reads, records are only added behind that one.
 */
QSS_EXPORT int QSS_CALL GetNextRecordSampleCount(void);

/*
 * Number of packets the data callback could not queue since the library was
 * loaded: memory ran out while copying or queueing one, its sizes do not
 * fit this process, or it holds more blocks or samples than an int counts
 * (no host's arrays could take it whole). Such packets are dropped whole;
 * the data source is never disturbed. Stops at INT_MAX.
 */
QSS_EXPORT int QSS_CALL GetDroppedCount(void);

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
 *
 * The drops before the records it takes (see ReadStreamingRecords'
 * droppedBefore) are passed over: they are counted in GetDroppedCount
 * alone.
 */
QSS_EXPORT int QSS_CALL ReadStreamingData(int recordCount, double* headerAValues,
                                          double* headerBValues, int* tags, int* recordsRead,
                                          int sampleCapacity, double* samples, int* samplesWritten,
                                          int timeoutSeconds);

/*
 * Takes whole records from the front of the queue, oldest first: up to
 * recordCount of them, each only if all its blocks fit in what is left of
 * blockCapacity and all its samples in what is left of sampleCapacity. It
 * stops at the first record that does not fit, which stays for the next
 * call: no record is skipped, no header or sample dropped.
 *
 * Per record i (tags, blockCounts and droppedBefore hold recordCount
 * elements): tags[i], the record's tag; blockCounts[i], the packet's block
 * count, missing blocks included; droppedBefore[i], the packets the data
 * callback dropped (GetDroppedCount) after the record read before it and
 * before this one. Each drop is given once, to the first record read after
 * it; with several data-source threads, "after" is the order their appends
 * took, and no finer.
 *
 * Per block j, in packet order, running on from record to record:
 * headerAValues[j] and headerBValues[j], the block's headers (unsigned, so
 * 2^31 and up stay positive); sampleCounts[j], its samples, or -1 for a
 * block the packet left null (its headers then read 0). The samples of
 * every block, widened to double, follow one another in samples; the
 * counts tell where each block and record begins.
 *
 * *recordsRead, *blocksWritten and *samplesWritten always equal what has
 * been stored. A timeoutMilliseconds of 0 takes what waits; a positive one
 * first waits up to that long for a record, when none waits, as
 * WaitForBufferCount(1, timeoutMilliseconds) does; a negative one waits
 * without limit. Then it takes what is there, without waiting for more.
 * Nothing but a record ends a wait without limit: a host that must stop a
 * reader on a stream that may have stopped gives a timeout, or sends a
 * packet of its own through the data callback.
 *
 * Returns 0 (with counters of 0 when nothing came, or when recordCount is 0
 * or less); ERR_NULL_ARGUMENT when any of the ten pointers is null, with
 * nothing written; or ERR_RECORD_TOO_LARGE when the oldest record alone
 * needs more room than the arrays have: nothing is taken, *recordsRead is
 * 0, and *blocksWritten and *samplesWritten give the blocks and samples it
 * needs, so that the host can grow its arrays and call again.
 */
QSS_EXPORT int QSS_CALL ReadStreamingRecords(int recordCount, int* tags, int* blockCounts,
                                             int* droppedBefore, int* recordsRead,
                                             int blockCapacity, double* headerAValues,
                                             double* headerBValues, int* sampleCounts,
                                             int* blocksWritten, int sampleCapacity,
                                             double* samples, int* samplesWritten,
                                             int timeoutMilliseconds);

/*
 * Waits until at least minimumRecords records wait, and returns the count
 * then; or returns the count, possibly smaller, once timeoutMilliseconds
 * have passed. Returns at once when minimumRecords is 0 or less or enough
 * records already wait. A negative timeoutMilliseconds waits without limit.
 * It never returns a count below minimumRecords before the time is up.
 *
 * The data callback pays nothing for a wait: the waiting thread looks at the
 * count between short sleeps, paced by the stream it sees, and pays for them
 * with its own CPU. Any number of threads may wait at once, each for its own
 * minimum. docs/api.md gives the wake latency and the cost.
 */
QSS_EXPORT int QSS_CALL WaitForBufferCount(int minimumRecords, int timeoutMilliseconds);

/*
 * Sets the most memory that records queued from now on may hold, in MiB
 * (1,048,576 bytes); 0, the default, sets no limit. Returns the limit before
 * the call; a negative megabytes changes nothing and returns the limit.
 *
 * A packet whose copy would take the queue over the limit is dropped whole
 * and counted in GetDroppedCount, as when memory runs out; records already
 * queued are never dropped. A record's memory is its copy rounded up to the
 * size the library allocates for it.
 */
QSS_EXPORT int QSS_CALL SetBufferLimit(int megabytes);

/* The module's version: major * 10000 + minor * 100 + patch, so 300 for
   0.3.0. */
QSS_EXPORT int QSS_CALL GetServerVersion(void);

#endif /* __cplusplus */

#endif
