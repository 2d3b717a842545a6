// A broken module on purpose, to prove that our verifiers catch broken
// libraries. It loads the real module and forwards every export to it, with
// one fault switched on by QSS_FAULT (none when unset) in StartServer's
// callback, in ReadStreamingData or in ReadStreamingRecords; the other
// exports are generated from cmake/Exports.cmake and pass straight through.
// The faults, in both reads unless said:
//
//   drop          one record in N vanishes
//   swap          one record in N changes places with the one before it
//   corrupt       one read in N has one sample off by one
//   nosamples     no samples are stored, and none are reported
//   lag           *samplesWritten leaves out the last record's samples
//   shrink        only half of the room is used: ReadStreamingData fills half
//                 of sampleCapacity; ReadStreamingRecords stores half of the
//                 samples its records carry, as a read with half the room
//                 that still took them would
//   lastheaders   the first block's headers come from the last block
//   status        one read in N returns 1 instead of 0
//   blockheaders  ReadStreamingRecords gives every block after a record's
//                 first the first one's headers (ReadStreamingData shows
//                 first blocks alone, so it has nothing to get wrong)
//   boundaries    ReadStreamingRecords moves a block boundary of one record
//                 in N by a sample: the record's first sample is counted in
//                 the last block of the record before it or, for the first
//                 record of a read, the last sample of its first block in
//                 its second; the samples stay where they are
//
// N is QSS_FAULT_EVERY (default 7). QSS_REAL_MODULE overrides the path of the
// module it wraps. Built with QSS_WITHOUT_READ_RECORDS, it has no
// ReadStreamingRecords, as a module from before it was added.
#include <quorlan/streaming_server.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "module_loader.h"

namespace {

enum class Fault {
    kNone,
    kDrop,
    kSwap,
    kCorrupt,
    kNoSamples,
    kLag,
    kShrink,
    kLastHeaders,
    kStatus,
    kBlockHeaders,
    kBoundaries
};

Fault chosenFault() {
    const char* name = std::getenv("QSS_FAULT");
    const std::string text = name != nullptr ? name : "";
    const std::pair<const char*, Fault> names[] = {{"drop", Fault::kDrop},
                                                   {"swap", Fault::kSwap},
                                                   {"corrupt", Fault::kCorrupt},
                                                   {"nosamples", Fault::kNoSamples},
                                                   {"lag", Fault::kLag},
                                                   {"shrink", Fault::kShrink},
                                                   {"lastheaders", Fault::kLastHeaders},
                                                   {"status", Fault::kStatus},
                                                   {"blockheaders", Fault::kBlockHeaders},
                                                   {"boundaries", Fault::kBoundaries}};
    for (const auto& [known, fault] : names) {
        if (text == known) return fault;
    }
    if (!text.empty() && text != "none") std::abort();  // a typo must not pass as "no fault"
    return Fault::kNone;
}

const Fault fault = chosenFault();

std::uint64_t every() {
    const char* text = std::getenv("QSS_FAULT_EVERY");
    const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return value > 0 ? static_cast<std::uint64_t>(value) : 7;
}

qss::host::Module& real() {
    static qss::host::Module module([] {
        const char* path = std::getenv("QSS_REAL_MODULE");
        return std::string(path != nullptr ? path : QSS_REAL_MODULE_PATH);
    }());
    return module;
}

std::atomic<std::uint64_t> recordsSeen{0};
std::atomic<std::uint64_t> readsSeen{0};

int QSS_CALL forwardingCallback(int tag, const StreamPacket* packet) {
    static const qss::host::CallbackFunction callback = real().callback();
    // Packets with no first or last block to take headers from pass as they are.
    if (fault != Fault::kLastHeaders || packet == nullptr || packet->blocks == nullptr ||
        packet->blockCount < 2 || packet->blocks[0] == nullptr ||
        packet->blocks[packet->blockCount - 1] == nullptr) {
        return callback(tag, packet);
    }
    // The same packet, but its first block carries the last block's headers.
    const std::uint32_t count = packet->blockCount;
    StreamBlock first = *packet->blocks[0];
    first.headerA = packet->blocks[count - 1]->headerA;
    first.headerB = packet->blocks[count - 1]->headerB;
    std::vector<StreamBlock*> pointers(packet->blocks, packet->blocks + count);
    pointers[0] = &first;
    StreamPacket changed = *packet;
    changed.blocks = pointers.data();
    return callback(tag, &changed);
}

// Swaps record i-1 and i, whose samples are [from, middle) and [middle, to).
void swapWithPrevious(int i, double* a, double* b, int* tags, double* samples, int from, int middle,
                      int to) {
    const auto k = static_cast<std::size_t>(i);
    std::swap(a[k], a[k - 1]);
    std::swap(b[k], b[k - 1]);
    std::swap(tags[k], tags[k - 1]);
    std::rotate(samples + from, samples + middle, samples + to);
}

}  // namespace

// The exports this file does not define pass straight through to the real
// module (see qss_write_forwarders).
void* realFunction(const char* decoratedName) {
    void* address = real().address(decoratedName);
    if (address == nullptr) std::abort();  // the real module lacks an export of the table
    return address;
}

intptr_t QSS_CALL StartServer() {
    const StreamDataCallbackFunction callback = &forwardingCallback;
    return reinterpret_cast<intptr_t>(callback);
}

// Takes the records one at a time from the real module, which is the same as
// one call for all of them, so that it knows where each record's samples are.
int QSS_CALL ReadStreamingData(int recordCount, double* headerAValues, double* headerBValues,
                               int* tags, int* recordsRead, int sampleCapacity, double* samples,
                               int* samplesWritten, int timeoutSeconds) {
    if (headerAValues == nullptr || headerBValues == nullptr || tags == nullptr ||
        recordsRead == nullptr || samples == nullptr || samplesWritten == nullptr) {
        return real().ReadStreamingData(recordCount, headerAValues, headerBValues, tags,
                                        recordsRead, sampleCapacity, samples, samplesWritten,
                                        timeoutSeconds);
    }
    const std::uint64_t n = every();
    const std::uint64_t call = ++readsSeen;
    const int capacity = fault == Fault::kShrink ? sampleCapacity / 2 : sampleCapacity;
    *recordsRead = 0;
    *samplesWritten = 0;
    int taken = 0;
    int stored = 0;
    int previousStart = 0;
    int lastStart = 0;
    while (taken < recordCount) {
        const auto i = static_cast<std::size_t>(taken);
        int records = 0;
        int written = 0;
        const int room = capacity > stored ? capacity - stored : 0;
        const int status =
            real().ReadStreamingData(1, headerAValues + i, headerBValues + i, tags + i, &records,
                                     room, samples + stored, &written, timeoutSeconds);
        if (status != 0) return status;
        if (records == 0) break;
        const std::uint64_t record = ++recordsSeen;
        if (fault == Fault::kDrop && record % n == 0) continue;
        previousStart = lastStart;
        lastStart = stored;
        stored += written;
        ++taken;
        if (fault == Fault::kSwap && taken >= 2 && record % n == 0) {
            swapWithPrevious(taken - 1, headerAValues, headerBValues, tags, samples, previousStart,
                             lastStart, stored);
            lastStart = previousStart + (stored - lastStart);
        }
        *recordsRead = taken;
        *samplesWritten = fault == Fault::kNoSamples ? 0 : stored;
    }
    if (fault == Fault::kCorrupt && stored > 0 && call % n == 0) samples[stored / 2] += 1.0;
    if (fault == Fault::kLag) *samplesWritten = lastStart;
    if (fault == Fault::kStatus && call % n == 0) return 1;
    return 0;
}

#if !defined(QSS_WITHOUT_READ_RECORDS)
namespace {

// The arrays of a whole-record read, and where the last two records taken
// begin in them.
struct RecordArrays {
    int* tags;
    int* blockCounts;
    int* droppedBefore;
    double* headerA;
    double* headerB;
    int* sampleCounts;
    double* samples;
    int records = 0;
    int blocks = 0;
    int stored = 0;
    int previousBlock = 0, previousSample = 0;
    int lastBlock = 0, lastSample = 0;

    // Record i-1 and i change places.
    void swapLastTwo() {
        const auto k = static_cast<std::size_t>(records - 1);
        std::swap(tags[k], tags[k - 1]);
        std::swap(blockCounts[k], blockCounts[k - 1]);
        std::swap(droppedBefore[k], droppedBefore[k - 1]);
        std::rotate(headerA + previousBlock, headerA + lastBlock, headerA + blocks);
        std::rotate(headerB + previousBlock, headerB + lastBlock, headerB + blocks);
        std::rotate(sampleCounts + previousBlock, sampleCounts + lastBlock, sampleCounts + blocks);
        std::rotate(samples + previousSample, samples + lastSample, samples + stored);
        lastBlock = previousBlock + (blocks - lastBlock);
        lastSample = previousSample + (stored - lastSample);
    }

    // The last record's later blocks take its first block's headers.
    void copyFirstHeaders() {
        for (int b = lastBlock + 1; b < blocks; ++b) {
            headerA[b] = headerA[lastBlock];
            headerB[b] = headerB[lastBlock];
        }
    }

    // See "boundaries" above.
    void moveBoundary() {
        const int first = lastBlock;
        const int other = records >= 2 ? lastBlock - 1 : lastBlock + 1;
        if (first >= blocks || other < 0 || other >= blocks) return;
        if (records >= 2 && other < previousBlock) return;  // the record before has no block
        if (sampleCounts[first] <= 0 || sampleCounts[other] < 0) return;
        --sampleCounts[first];
        ++sampleCounts[other];
    }
};

}  // namespace

// Takes the records one at a time from the real module, as ReadStreamingData
// does here, so that it knows where each record's blocks and samples are.
// Only the first call waits; one that finds a record too large for what is
// left ends the read, and is the read's answer when it is the first.
int QSS_CALL ReadStreamingRecords(int recordCount, int* tags, int* blockCounts, int* droppedBefore,
                                  int* recordsRead, int blockCapacity, double* headerAValues,
                                  double* headerBValues, int* sampleCounts, int* blocksWritten,
                                  int sampleCapacity, double* samples, int* samplesWritten,
                                  int timeoutMilliseconds) {
    if (tags == nullptr || blockCounts == nullptr || droppedBefore == nullptr ||
        recordsRead == nullptr || headerAValues == nullptr || headerBValues == nullptr ||
        sampleCounts == nullptr || blocksWritten == nullptr || samples == nullptr ||
        samplesWritten == nullptr || recordCount <= 0) {
        return real().ReadStreamingRecords(recordCount, tags, blockCounts, droppedBefore,
                                           recordsRead, blockCapacity, headerAValues, headerBValues,
                                           sampleCounts, blocksWritten, sampleCapacity, samples,
                                           samplesWritten, timeoutMilliseconds);
    }
    const std::uint64_t n = every();
    const std::uint64_t call = ++readsSeen;
    RecordArrays out{tags,          blockCounts,  droppedBefore, headerAValues,
                     headerBValues, sampleCounts, samples};
    *recordsRead = 0;
    *blocksWritten = 0;
    *samplesWritten = 0;
    int wait = timeoutMilliseconds;
    while (out.records < recordCount) {
        const auto i = static_cast<std::size_t>(out.records);
        const auto b = static_cast<std::size_t>(out.blocks);
        const auto s = static_cast<std::size_t>(out.stored);
        int records = 0;
        int blocks = 0;
        int written = 0;
        const int status = real().ReadStreamingRecords(
            1, tags + i, blockCounts + i, droppedBefore + i, &records,
            std::max(blockCapacity - out.blocks, 0), headerAValues + b, headerBValues + b,
            sampleCounts + b, &blocks, std::max(sampleCapacity - out.stored, 0), samples + s,
            &written, wait);
        wait = 0;
        if (status == ERR_RECORD_TOO_LARGE && out.records == 0) {
            *blocksWritten = blocks;
            *samplesWritten = written;
            return status;
        }
        if (status == ERR_RECORD_TOO_LARGE) break;
        if (status != 0) return status;
        if (records == 0) break;
        const std::uint64_t record = ++recordsSeen;
        if (fault == Fault::kDrop && record % n == 0) continue;
        out.previousBlock = out.lastBlock;
        out.previousSample = out.lastSample;
        out.lastBlock = out.blocks;
        out.lastSample = out.stored;
        out.blocks += blocks;
        out.stored += written;
        ++out.records;
        if (fault == Fault::kSwap && out.records >= 2 && record % n == 0) out.swapLastTwo();
        if (fault == Fault::kBlockHeaders) out.copyFirstHeaders();
        if (fault == Fault::kBoundaries && record % n == 0) out.moveBoundary();
        *recordsRead = out.records;
        *blocksWritten = out.blocks;
        *samplesWritten = fault == Fault::kNoSamples ? 0 : out.stored;
    }
    if (fault == Fault::kCorrupt && out.stored > 0 && call % n == 0) samples[out.stored / 2] += 1.0;
    if (fault == Fault::kLag) *samplesWritten = out.lastSample;
    if (fault == Fault::kShrink) *samplesWritten = out.stored / 2;
    if (fault == Fault::kStatus && call % n == 0) return 1;
    return 0;
}
#endif
