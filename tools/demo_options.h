// stream-demo's options: strict parsing, ranges, and the memory a run needs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "module_loader.h"
#include "sim_source.h"

namespace qss::demo {

// How the host reads: whole records (ReadStreamingRecords), or the records it
// counted with the read that keeps only the first block's headers
// (ReadStreamingData).
enum class ReadChoice { kRecords, kData };

struct Options {
    std::uint32_t producers = 2;
    qss::sim::Shape shape{4, 64, 512};
    double rate = 50000;
    double seconds = 10;
    int batch = 256;
    int capacity = 0;      // 0: sized by the demo, so that nothing is ever dropped
    int limit = 0;         // MiB the queue may hold; 0 leaves the library's default, none
    bool poll = false;     // the reader sleeps between counts instead of waiting
    bool verbose = false;  // the report's internals too, beside what a user checks
    ReadChoice read = ReadChoice::kRecords;
    std::string module = qss::host::builtModulePath();
};

enum class Parsed { kRun, kHelp, kError };

// Fills `options` from the command line. On kError, `error` is one line that
// names the option and what it accepts.
Parsed parse(int argc, char** argv, Options& options, std::string& error);

void usage(std::FILE* to, const char* program);

// Records one read takes at most: --batch, or fewer when --batch of the
// largest packets would need a sample array of more than 64 MiB (unless the
// user chose the capacity): the host sizes its arrays once, for what it can
// afford, and bounds its reads by them.
int readBatch(const Options& options);

// Samples readBatch() of the largest records carries: the demo's own
// sample array. parse() refuses shapes where it exceeds INT_MAX.
int batchSamples(const Options& options);

// Blocks the whole-record read's block arrays hold: readBatch() records'
// worth, or fewer for packets of very many blocks (a read then takes fewer
// records), but always one record's.
int batchBlocks(const Options& options);

// The most packets the source may get ahead of the reader: producers pause
// while that many are unread.
std::uint64_t backlogBound(const Options& options);

// Bytes a run of these options may hold at its peak: the producers' packets
// and reference copies, the library's copies of a full backlog and its
// spares, and the host's arrays. parse() refuses a shape where it exceeds
// what the process can use, before anything is allocated.
double memoryNeeded(const Options& options);

}  // namespace qss::demo
