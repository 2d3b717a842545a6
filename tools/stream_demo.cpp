// stream-demo: a simulated instrument streams through the module into a host
// that checks every value it reads, then says how fast and how faithful it
// was. Exits 1 if anything was lost, duplicated, out of order, wrong or
// dropped (packets dropped at a --limit the user chose excepted, as long as
// the reads say where they were), or if a read returned a status other than
// 0 or counters its records do not explain; 2 on a usage or setup error.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "demo_options.h"
#include "module_loader.h"
#include "process_info.h"
#include "sim_source.h"

namespace {

using Clock = std::chrono::steady_clock;
using qss::demo::Options;

// Short, so that the status line and the stop stay on time while nothing
// arrives.
constexpr int kWaitMilliseconds = 2;
constexpr auto kPollSleep = std::chrono::microseconds(200);

using qss::demo::backlogBound;

// What the rate allows each producer in the run: packets fall due every
// period from the start, and those due before --seconds are sent.
std::uint64_t packetsPerProducer(const Options& options) {
    if (options.rate <= 0) return 0;
    const double due = options.rate / options.producers * options.seconds;
    return static_cast<std::uint64_t>(std::max(1.0, std::ceil(due - 1e-9)));
}

// A wait for what the stream brings in about a millisecond, a batch at most,
// within the backlog bound: such waits end at their minimum, not at their
// time, so they measure the wake latency, and a wait costs the data source
// nothing whatever its minimum. Flat out, a batch.
int waitMinimum(const Options& options) {
    std::uint64_t most = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(qss::demo::readBatch(options)), backlogBound(options) / 2);
    if (options.rate > 0) {
        most = std::min<std::uint64_t>(most, static_cast<std::uint64_t>(options.rate / 1000));
    }
    return static_cast<int>(std::max<std::uint64_t>(most, 1));
}

// The time from the append that completed a wait to the wait's return, per
// wait that slept; see noteWake().
struct WakeTally {
    qss::sim::LatencyHistogram latency;
    std::uint64_t unstored = 0;  // returned before the append's time was stored: counted as 0
};

// How the reader learns that records wait, and why.
enum class ReaderMode { kWaits, kPollsByChoice, kPollsForAnOlderModule };

ReaderMode readerMode(const qss::host::Module& server, const Options& options) {
    if (options.poll) return ReaderMode::kPollsByChoice;
    return server.WaitForBufferCount != nullptr ? ReaderMode::kWaits
                                                : ReaderMode::kPollsForAnOlderModule;
}

// How it reads them, and why.
enum class ReadKind { kRecords, kDataByChoice, kDataForAnOlderModule };

ReadKind readKind(const qss::host::Module& server, const Options& options) {
    if (options.read == qss::demo::ReadChoice::kData) return ReadKind::kDataByChoice;
    return server.ReadStreamingRecords != nullptr ? ReadKind::kRecords
                                                  : ReadKind::kDataForAnOlderModule;
}

// What the reads themselves showed, beyond the records they carried.
struct ReadTally {
    std::uint64_t samples = 0;
    std::uint64_t samplesDropped = 0;  // by a --capacity the user chose
    std::uint64_t badReads = 0;        // status, or counters the records cannot explain
    std::uint64_t grown = 0;           // times a record exceeded the arrays
    int peakDepth = 0;
};

// One ReadStreamingData call's outputs.
struct Read {
    int status = 0;
    int capacity = 0;
    qss::sim::Batch batch;
};

// One ReadStreamingRecords call's outputs, and the room it was given.
struct RecordsRead {
    int status = 0;
    int asked = 0;
    int blockCapacity = 0;
    int sampleCapacity = 0;
    qss::sim::RecordsBatch batch;
};

class Verifier {
public:
    explicit Verifier(const Options& options)
        : options_(options), checker_(options.shape, options.producers) {}

    // Checks one read against what the source sent. The contract fixes the
    // samples written exactly: all the records carry, or the capacity if they
    // carry more; and with the demo's own sizing nothing may be dropped.
    void check(const Read& read) {
        if (read.status != 0) {
            ++reads_.badReads;
            checker_.problem("ReadStreamingData returned status " + std::to_string(read.status));
        }
        const std::uint64_t carried = checker_.check(read.batch);
        const int reported = read.batch.written;
        const auto written = static_cast<std::uint64_t>(std::max(reported, 0));
        const auto capacity = static_cast<std::uint64_t>(std::max(read.capacity, 0));
        const std::uint64_t due = std::min(carried, capacity);
        if (reported < 0 || written != due) {
            ++reads_.badReads;
            checker_.problem("a read of " + std::to_string(read.batch.records) +
                             " records carrying " + std::to_string(carried) +
                             " samples, capacity " + std::to_string(read.capacity) + ", reported " +
                             std::to_string(reported) + " samples written (the contract says " +
                             std::to_string(due) + ")");
        } else if (carried > written) {
            reads_.samplesDropped += carried - written;
            if (options_.capacity == 0) {
                ++reads_.badReads;
                checker_.problem(
                    "samples dropped although the read's capacity was sized to hold them");
            }
        }
        reads_.samples += written;
    }

    // Checks a whole-record read: its status, counters within the arrays,
    // and every record, block and sample by the counts it reported.
    void check(RecordsRead read) {
        if (read.status != 0) {
            ++reads_.badReads;
            checker_.problem("ReadStreamingRecords returned status " + std::to_string(read.status));
        }
        qss::sim::RecordsBatch& batch = read.batch;
        if (batch.records > read.asked || batch.blocks > read.blockCapacity ||
            batch.written > read.sampleCapacity) {
            ++reads_.badReads;
            checker_.problem("a read asked for " + std::to_string(read.asked) + " records into " +
                             std::to_string(read.blockCapacity) + " blocks and " +
                             std::to_string(read.sampleCapacity) + " samples reported " +
                             std::to_string(batch.records) + ", " + std::to_string(batch.blocks) +
                             " and " + std::to_string(batch.written));
            // Only what the arrays hold is looked at.
            batch.records = std::min(batch.records, read.asked);
            batch.blocks = std::min(batch.blocks, read.blockCapacity);
            batch.written = std::min(batch.written, read.sampleCapacity);
        }
        if (!checker_.checkRecords(batch)) ++reads_.badReads;
        reads_.samples += static_cast<std::uint64_t>(std::max(batch.written, 0));
    }

    // A record larger than the arrays: the blocks and samples it needs must
    // be more than they hold, and no more than a packet of the shape has;
    // and once the arrays have grown to that, the next call takes it (the
    // demo reads on one thread). False (the read is then bad, and the
    // reader gives up: no call could take that record) otherwise.
    bool tooLarge(const RecordsRead& read, bool grownForIt) {
        const qss::sim::RecordsBatch& needs = read.batch;
        const double most = static_cast<double>(options_.shape.blocks) * options_.shape.maxSamples;
        const bool exceeds =
            needs.blocks > read.blockCapacity || needs.written > read.sampleCapacity;
        const bool plausible = needs.records == 0 && needs.blocks >= 0 && needs.written >= 0 &&
                               static_cast<std::uint32_t>(needs.blocks) <= options_.shape.blocks &&
                               needs.written <= most;
        if (exceeds && plausible && !grownForIt) {
            ++reads_.grown;
            return true;
        }
        ++reads_.badReads;
        stuck_ = true;
        checker_.problem("ReadStreamingRecords said a record is too large for " +
                         std::to_string(read.blockCapacity) + " blocks and " +
                         std::to_string(read.sampleCapacity) + " samples" +
                         (grownForIt ? ", grown for it," : "") + " reporting " +
                         std::to_string(needs.records) + " records, " +
                         std::to_string(needs.blocks) + " blocks and " +
                         std::to_string(needs.written) + " samples");
        return false;
    }
    // A read the reader cannot get past; it stops reading.
    bool stuck() const { return stuck_; }

    std::uint64_t lost(const qss::sim::Source& source) const {
        std::uint64_t lost = 0;
        for (std::uint32_t p = 0; p < options_.producers; ++p) {
            lost += checker_.lost(p, source.sent(p));
        }
        return lost;
    }

    ReadTally& reads() { return reads_; }
    const ReadTally& reads() const { return reads_; }
    const qss::sim::RecordChecker& records() const { return checker_; }

private:
    Options options_;
    qss::sim::RecordChecker checker_;
    ReadTally reads_;
    bool stuck_ = false;
};

// The host's arrays for ReadStreamingData, sized once: a batch of the largest
// records, unless the user chose the capacity.
struct DataArrays {
    explicit DataArrays(const Options& options)
        : headerA(static_cast<std::size_t>(qss::demo::readBatch(options))),
          headerB(static_cast<std::size_t>(qss::demo::readBatch(options))),
          tags(static_cast<std::size_t>(qss::demo::readBatch(options))),
          samples(static_cast<std::size_t>(std::max(
              options.capacity != 0 ? options.capacity : qss::demo::batchSamples(options), 1))) {}
    std::vector<double> headerA, headerB;
    std::vector<int> tags;
    std::vector<double> samples;
};

// The host's arrays for ReadStreamingRecords, sized once as for the other
// read, with a header pair and a count per block; grown only for a record
// that exceeds them.
struct RecordArrays {
    explicit RecordArrays(const Options& options)
        : tags(static_cast<std::size_t>(qss::demo::readBatch(options))),
          blockCounts(tags.size()),
          droppedBefore(tags.size()),
          headerA(static_cast<std::size_t>(qss::demo::batchBlocks(options))),
          headerB(headerA.size()),
          sampleCounts(headerA.size()),
          samples(static_cast<std::size_t>(std::max(
              options.capacity != 0 ? options.capacity : qss::demo::batchSamples(options), 1))) {}
    std::vector<int> tags, blockCounts, droppedBefore;
    std::vector<double> headerA, headerB;
    std::vector<int> sampleCounts;
    std::vector<double> samples;
};

// One read of the records counted, checked: the capacity is what they
// carry, so that samples of records appended since the count are not taken
// with no room left for them.
void readCounted(const qss::host::Module& server, const Options& options, int waiting,
                 DataArrays& arrays, Verifier& verifier) {
    const int size = static_cast<int>(arrays.samples.size());
    Read read;
    read.capacity =
        options.capacity != 0 ? options.capacity : std::min(server.GetBufferSampleCount(), size);
    read.status = server.ReadStreamingData(std::min(waiting, static_cast<int>(arrays.tags.size())),
                                           arrays.headerA.data(), arrays.headerB.data(),
                                           arrays.tags.data(), &read.batch.records, read.capacity,
                                           arrays.samples.data(), &read.batch.written, 0);
    read.batch.headerA = arrays.headerA.data();
    read.batch.headerB = arrays.headerB.data();
    read.batch.tags = arrays.tags.data();
    read.batch.samples = arrays.samples.data();
    verifier.check(read);
}

void growFor(const RecordsRead& read, RecordArrays& arrays) {
    const auto blocks = static_cast<std::size_t>(read.batch.blocks);
    if (blocks > arrays.headerA.size()) {
        arrays.headerA.resize(blocks);
        arrays.headerB.resize(blocks);
        arrays.sampleCounts.resize(blocks);
    }
    const auto samples = static_cast<std::size_t>(read.batch.written);
    if (samples > arrays.samples.size()) arrays.samples.resize(samples);
}

// One whole-record read of what fits, checked; a record that exceeds the
// arrays has them grown to what it needs, and the read made again.
void readRecords(const qss::host::Module& server, RecordArrays& arrays, Verifier& verifier) {
    for (bool grown = false;; grown = true) {
        RecordsRead read;
        read.asked = static_cast<int>(arrays.tags.size());
        read.blockCapacity = static_cast<int>(arrays.headerA.size());
        read.sampleCapacity = static_cast<int>(arrays.samples.size());
        qss::sim::RecordsBatch& batch = read.batch;
        read.status = server.ReadStreamingRecords(
            read.asked, arrays.tags.data(), arrays.blockCounts.data(), arrays.droppedBefore.data(),
            &batch.records, read.blockCapacity, arrays.headerA.data(), arrays.headerB.data(),
            arrays.sampleCounts.data(), &batch.blocks, read.sampleCapacity, arrays.samples.data(),
            &batch.written, 0);
        if (read.status == ERR_RECORD_TOO_LARGE) {
            if (!verifier.tooLarge(read, grown)) return;
            growFor(read, arrays);
            continue;
        }
        batch.tags = arrays.tags.data();
        batch.blockCounts = arrays.blockCounts.data();
        batch.droppedBefore = arrays.droppedBefore.data();
        batch.headerA = arrays.headerA.data();
        batch.headerB = arrays.headerB.data();
        batch.sampleCounts = arrays.sampleCounts.data();
        batch.samples = arrays.samples.data();
        verifier.check(read);
        return;
    }
}

// The reader's arrays, of the one kind of read it makes.
class Host {
public:
    Host(const qss::host::Module& server, const Options& options, ReadKind kind)
        : server_(server), options_(options) {
        if (kind == ReadKind::kRecords) {
            records_.emplace(options);
        } else {
            data_.emplace(options);
        }
    }
    void read(int waiting, Verifier& verifier) {
        if (records_) {
            readRecords(server_, *records_, verifier);
        } else {
            readCounted(server_, options_, waiting, *data_, verifier);
        }
    }

private:
    const qss::host::Module& server_;
    const Options& options_;
    std::optional<RecordArrays> records_;
    std::optional<DataArrays> data_;
};

void status(bool terminal, double elapsed, const Verifier& verifier, int depth) {
    const double records = static_cast<double>(verifier.records().tally().records);
    const double samples = static_cast<double>(verifier.reads().samples);
    const double rate = elapsed > 0 ? records / elapsed : 0;
    const double megabytes = elapsed > 0 ? samples * 4 / 1e6 / elapsed : 0;
    std::printf("%s%6.1f s  %10.0f records/s  %9.1f MB/s  queue %7d%s", terminal ? "\r" : "",
                elapsed, rate, megabytes, depth, terminal ? "   " : "\n");
    std::fflush(stdout);
}

struct Timing {
    double streamed = 0;  // seconds the source ran
    double drained = 0;   // seconds reading what was left once it stopped
};

// The record that completed a wait for `minimum` records is the minimum-th
// appended after the `consumed` already read; the source keeps when each
// callback returned. A wait that found enough already waiting did not sleep
// and is not a wake.
void noteWake(const qss::sim::Source& source, std::uint64_t consumed, int minimum,
              Clock::time_point called, Clock::time_point returned, WakeTally& wakes) {
    Clock::time_point appended;
    if (!source.appendTime(consumed + static_cast<std::uint64_t>(minimum) - 1, appended)) {
        ++wakes.unstored;
        wakes.latency.add(0);
        return;
    }
    if (appended <= called) return;
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(returned - appended).count();
    wakes.latency.add(static_cast<std::uint64_t>(std::max<std::int64_t>(nanoseconds, 0)));
}

// Reads while the source streams for --seconds, then until nothing waits.
// The clock starts with the source, once the host is set up.
Timing stream(const qss::host::Module& server, const Options& options, ReaderMode mode,
              ReadKind kind, qss::sim::Source& source, Verifier& verifier, WakeTally& wakes) {
    Host host(server, options, kind);
    const bool waits = mode == ReaderMode::kWaits;
    const bool terminal = qss::demo::stdoutIsTerminal();
    const int minimum = waitMinimum(options);
    const int droppedBefore = server.GetDroppedCount();
    const auto start = Clock::now();
    source.start();
    auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    double nextStatus = terminal ? 0.2 : 1.0;
    Timing timing;
    bool stopped = false;
    for (;;) {
        const double elapsed = seconds();
        if (!stopped && (elapsed >= options.seconds || verifier.stuck())) {
            source.stop();
            stopped = true;
            timing.streamed = seconds();
        }
        // A batch, or what is there after a short wait (see waitMinimum()).
        // Once the source has stopped every append is done, and a count of 0
        // is final.
        const std::uint64_t consumed = verifier.records().tally().records;
        const auto dropped = static_cast<std::uint64_t>(server.GetDroppedCount() - droppedBefore);
        source.accounted(consumed + dropped);
        int waiting = 0;
        if (!waits) {
            waiting = server.GetBufferCount();
        } else if (stopped) {
            waiting = server.WaitForBufferCount(1, 0);
        } else {
            const auto called = Clock::now();
            waiting = server.WaitForBufferCount(minimum, kWaitMilliseconds);
            // With packets dropped, which append came when is no longer known.
            if (waiting >= minimum && dropped == 0) {
                noteWake(source, consumed, minimum, called, Clock::now(), wakes);
            }
        }
        verifier.reads().peakDepth = std::max(verifier.reads().peakDepth, waiting);
        if (elapsed >= nextStatus) {
            status(terminal, elapsed, verifier, waiting);
            nextStatus += terminal ? 0.2 : 1.0;
        }
        if (waiting == 0 || verifier.stuck()) {
            if (stopped) break;
            if (!waits) std::this_thread::sleep_for(kPollSleep);
            continue;
        }
        host.read(waiting, verifier);
    }
    timing.drained = seconds() - timing.streamed;
    if (terminal) std::printf("\n");
    return timing;
}

void printLatency(const char* what, const qss::sim::LatencyHistogram& latency) {
    std::printf("%s p50: %" PRIu64 " ns\n", what, latency.quantile(0.5));
    std::printf("%s p99: %" PRIu64 " ns\n", what, latency.quantile(0.99));
    std::printf("%s p99.9: %" PRIu64 " ns\n", what, latency.quantile(0.999));
    std::printf("%s max: %" PRIu64 " ns\n", what, latency.max());
}

// The callback's figures beside the reference copy's: the same samples copied
// on the same thread into warm memory, what the callback would take if the
// library only copied. Their maxima are the machine's preemptions more than
// either copy, so the reference's is an internal.
void printCallbackLatency(const qss::sim::Source& source, bool verbose) {
    const qss::sim::LatencyHistogram& callback = source.latency();
    const qss::sim::LatencyHistogram& copy = source.referenceLatency();
    const struct {
        const char* name;
        double quantile;
    } quantiles[] = {{"p50", 0.5}, {"p99", 0.99}, {"p99.9", 0.999}};
    for (const auto& q : quantiles) {
        std::printf("callback latency %s: %" PRIu64 " ns (reference copy: %" PRIu64 " ns)\n",
                    q.name, callback.quantile(q.quantile), copy.quantile(q.quantile));
    }
    std::printf("callback latency max: %" PRIu64 " ns\n", callback.max());
    if (verbose) std::printf("reference copy max: %" PRIu64 " ns\n", copy.max());
}

// Packets the library dropped in this run, and which of them the user's
// --limit accounts for. The library does not say which packets a drop hit, so
// with a limit every drop counts against it: the records that did arrive
// must then be exactly those sent less the drops, each verified and in order.
struct Drops {
    std::uint64_t counted = 0;
    std::uint64_t atLimit = 0;
};

// Where the drops were, as whole-record reads report them: each record's
// droppedBefore gives the drops between it and the record before; those not
// yet followed by a record are the rest of GetDroppedCount. The source knows
// those from the packets missing after each producer's last record: at
// least the last record's producer's (appended after it, on its thread), at
// most every producer's; exactly, with one producer. That holds while every
// packet missing was dropped: records lost as well fail the run by
// themselves, and the drops are then not compared.
struct DropPlaces {
    bool reported = false;  // the read reports them
    bool comparable = false;
    std::uint64_t before = 0;
    std::uint64_t afterLeast = 0;
    std::uint64_t afterMost = 0;
    bool addUp(const Drops& drops) const {
        return !comparable ||
               (drops.counted >= before + afterLeast && drops.counted <= before + afterMost);
    }
};

DropPlaces dropPlaces(ReadKind kind, std::uint32_t producers, const qss::sim::Source& source,
                      const Verifier& verifier, std::uint64_t missing, const Drops& drops) {
    DropPlaces places;
    places.reported = kind == ReadKind::kRecords;
    places.comparable = missing == drops.counted;
    const qss::sim::RecordChecker& records = verifier.records();
    places.before = records.tally().dropsReported;
    for (std::uint32_t p = 0; p < producers; ++p) {
        const std::uint64_t after = records.missingAfterLast(p, source.sent(p));
        places.afterMost += after;
        if (records.tally().records != 0 && p == records.lastProducer()) places.afterLeast = after;
    }
    if (records.tally().records == 0) places.afterLeast = places.afterMost;
    return places;
}

std::string countText(std::uint64_t least, std::uint64_t most) {
    return least == most ? std::to_string(least)
                         : std::to_string(least) + ".." + std::to_string(most);
}

// A few gaps where they happened, then how many more; and how the drops add
// up against GetDroppedCount.
void printGaps(const qss::sim::RecordChecker& records, const DropPlaces& places,
               const Drops& drops) {
    constexpr std::size_t kShownGaps = 5;
    std::uint64_t shownPackets = 0;
    std::size_t shown = 0;
    for (const qss::sim::Gap& gap : records.gaps()) {
        if (shown == kShownGaps) break;
        std::printf("gap: %" PRIu64 " packet%s dropped before producer %u's packet %" PRIu64 "\n",
                    gap.packets, gap.packets == 1 ? "" : "s", gap.producer, gap.sequence);
        shownPackets += gap.packets;
        ++shown;
    }
    if (records.gapCount() > shown) {
        std::printf("gaps: %" PRIu64 " more, %" PRIu64 " packets\n", records.gapCount() - shown,
                    places.before - shownPackets);
    }
    std::printf("drops: %" PRIu64
                " before records + %s not yet followed by a record "
                "(GetDroppedCount: %" PRIu64 "%s)\n",
                places.before, countText(places.afterLeast, places.afterMost).c_str(),
                drops.counted,
                !places.comparable    ? ", with records lost besides: not compared"
                : places.addUp(drops) ? ""
                                      : ", not their sum");
}

// Seconds as given, to two places unless that would hide them.
std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    if (std::fabs(std::strtod(text, nullptr) - seconds) > 1e-9) {
        std::snprintf(text, sizeof text, "%g", seconds);
    }
    return text;
}

// The requested rate beside the one the producers kept, and why they fell
// short by more than 5% when the demo can tell.
void printRate(const Options& options, const qss::sim::Source& source, const Timing& timing) {
    const double sent =
        timing.streamed > 0 ? static_cast<double>(source.sentTotal()) / timing.streamed : 0;
    if (options.rate <= 0) {
        std::printf("rate: flat out (--rate 0), %.0f packets/s sent\n", sent);
        return;
    }
    std::printf("rate: %g packets/s requested, %.0f/s sent\n", options.rate, sent);
    if (sent < options.rate * 0.95) {
        std::printf("rate short: %.0f%% below the request (%s)\n",
                    100.0 * (1.0 - sent / options.rate),
                    source.pauses() != 0 ? "the producers paused at the backlog bound"
                                         : "the producers could not keep the pace");
    }
}

void printRead(const Options& options, ReadKind kind) {
    switch (kind) {
        case ReadKind::kRecords:
            std::printf(
                "read: whole records (ReadStreamingRecords, arrays for %d records, grown when one "
                "exceeds them)\n",
                qss::demo::readBatch(options));
            break;
        case ReadKind::kDataByChoice:
            std::printf(
                "read: the records counted (--read data: ReadStreamingData, first blocks' headers "
                "only)\n");
            break;
        case ReadKind::kDataForAnOlderModule:
            std::printf(
                "read: the records counted, with ReadStreamingData (the module has no "
                "ReadStreamingRecords)\n");
            break;
    }
}

void printReader(ReaderMode mode) {
    switch (mode) {
        case ReaderMode::kWaits:
            std::printf(
                "reader: waits (WaitForBufferCount, for a millisecond's records or %d ms)\n",
                kWaitMilliseconds);
            break;
        case ReaderMode::kPollsByChoice:
            std::printf("reader: polls (--poll: GetBufferCount, %d us sleep when none wait)\n",
                        static_cast<int>(kPollSleep.count()));
            break;
        case ReaderMode::kPollsForAnOlderModule:
            std::printf("reader: polls (the module has no WaitForBufferCount)\n");
            break;
    }
}

// From the callback's return that completed a wait to the wait's return. How
// many waits were measured, and how many of them ended before their append's
// time was stored, is the measurement's own business: --verbose.
void printWakes(const WakeTally& wakes, const Drops& drops, bool verbose) {
    if (wakes.latency.count() == 0) {
        std::printf("wakes: none measured%s\n",
                    drops.counted != 0 ? " (packets were dropped)" : "");
        return;
    }
    printLatency("wake latency", wakes.latency);
    if (verbose) {
        std::printf("wakes: %" PRIu64 " (%" PRIu64
                    " before the append's time was stored, counted as 0 ns)\n",
                    wakes.latency.count(), wakes.unstored);
    }
}

void printReport(const qss::host::Module& server, const Options& options, ReaderMode mode,
                 ReadKind kind, const qss::sim::Source& source, const Verifier& verifier,
                 const Timing& timing, std::uint64_t lost, const Drops& drops,
                 const DropPlaces& places, const WakeTally& wakes) {
    const qss::sim::RecordChecker::Tally& records = verifier.records().tally();
    const ReadTally& reads = verifier.reads();
    std::printf("module: %s\n", options.module.c_str());
    for (const std::string& name : server.missing()) {
        std::printf("module lacks: %s (added since it was built; the demo does without it)\n",
                    name.c_str());
    }
    std::printf("producers: %u\n", options.producers);
    std::printf("packet shape: %u blocks x %u..%u samples\n", options.shape.blocks,
                options.shape.minSamples, options.shape.maxSamples);
    std::printf("seconds: %s\n", secondsText(options.seconds).c_str());
    printReader(mode);
    printRead(options, kind);
    if (options.verbose) {
        std::printf("backlog bound: %" PRIu64
                    " packets (producers pause while that many are unread; paused %" PRIu64
                    " times)\n",
                    backlogBound(options), source.pauses());
    }
    if (options.limit != 0) std::printf("buffer limit: %d MiB\n", options.limit);
    if (timing.drained >= 0.01) {
        std::printf("drain after the source stopped: %.2f s\n", timing.drained);
    }
    std::printf("sent: %" PRIu64 "\n", source.sentTotal());
    std::printf("records: %" PRIu64 "\n", records.records);
    std::printf("samples: %" PRIu64 "\n", reads.samples);
    std::printf("verified: %" PRIu64 "\n", records.verified);
    std::printf("wrong: %" PRIu64 "\n", records.wrong);
    std::printf("lost: %" PRIu64 "\n", lost);
    std::printf("duplicated: %" PRIu64 "\n", records.duplicated);
    std::printf("out of order: %" PRIu64 "\n", records.outOfOrder);
    std::printf("bad reads: %" PRIu64 "\n", reads.badReads);
    std::printf("samples dropped by capacity: %" PRIu64 "\n", reads.samplesDropped);
    if (reads.grown != 0) {
        std::printf("arrays grown: %" PRIu64 " time%s, for records that exceeded them\n",
                    reads.grown, reads.grown == 1 ? "" : "s");
    }
    if (options.limit != 0) {
        std::printf("packets dropped at the buffer limit: %" PRIu64 "\n", drops.atLimit);
    } else {
        std::printf("packets dropped by the library: %" PRIu64 "\n", drops.counted);
    }
    if (places.reported && (options.limit != 0 || drops.counted != 0 || places.before != 0)) {
        printGaps(verifier.records(), places, drops);
    }
    const double total = timing.streamed + timing.drained;
    std::printf("records/s: %.0f\n", total > 0 ? static_cast<double>(records.records) / total : 0);
    std::printf("MB/s: %.1f\n",
                total > 0 ? static_cast<double>(reads.samples) * 4 / 1e6 / total : 0);
    printRate(options, source, timing);
    printCallbackLatency(source, options.verbose);
    if (mode == ReaderMode::kWaits) printWakes(wakes, drops, options.verbose);
    if (options.verbose) std::printf("peak queue depth: %d\n", reads.peakDepth);
    std::printf("peak memory: %" PRIu64 " KiB\n", qss::demo::peakMemoryKiB());
    if (options.verbose) {
        // What parse() held the shape to: the peak stays below it.
        std::printf("memory bound: %.0f MiB (of %.0f MiB this process can use)\n",
                    qss::demo::memoryNeeded(options) / 1048576.0,
                    qss::demo::usableMemoryBytes() / 1048576.0);
    }
}

std::vector<std::string> failures(const Options& options, const qss::sim::Source& source,
                                  const Verifier& verifier, std::uint64_t missing,
                                  std::uint64_t lost, const Drops& drops,
                                  const DropPlaces& places) {
    const qss::sim::RecordChecker::Tally& records = verifier.records().tally();
    const ReadTally& reads = verifier.reads();
    const std::uint64_t sent = source.sentTotal();
    std::vector<std::string> reasons;
    if (sent == 0) reasons.push_back("nothing was sent: the run measured nothing");
    if (sent != 0 && records.verified == 0) {
        reasons.push_back(
            "no record was verified" +
            std::string(drops.atLimit != 0 ? ": the buffer limit dropped every packet" : ""));
    }
    if (lost != 0) reasons.push_back(std::to_string(lost) + " records lost");
    if (drops.atLimit > missing) {
        reasons.push_back(std::to_string(drops.atLimit) +
                          " packets counted as dropped at the limit, but only " +
                          std::to_string(missing) + " records missing");
    }
    if (records.records + drops.atLimit != sent) {
        reasons.push_back(
            std::to_string(records.records) + " records read of " + std::to_string(sent) + " sent" +
            (drops.atLimit != 0 ? " less " + std::to_string(drops.atLimit) + " dropped at the limit"
                                : std::string()));
    }
    if (records.wrong != 0) reasons.push_back(std::to_string(records.wrong) + " records wrong");
    if (records.duplicated != 0) {
        reasons.push_back(std::to_string(records.duplicated) + " duplicated");
    }
    if (records.outOfOrder != 0) {
        reasons.push_back(std::to_string(records.outOfOrder) + " out of order");
    }
    if (reads.badReads != 0) {
        reasons.push_back(std::to_string(reads.badReads) + " reads with a bad status or count");
    }
    if (reads.samplesDropped != 0) {
        reasons.push_back(std::to_string(reads.samplesDropped) +
                          (options.capacity != 0
                               ? " samples dropped by the capacity chosen with --capacity"
                               : " samples dropped although each read's capacity could hold them"));
    }
    if (drops.counted != drops.atLimit) {
        reasons.push_back(std::to_string(drops.counted - drops.atLimit) +
                          " packets dropped by the library");
    }
    if (places.reported && records.dropsMisplaced != 0) {
        reasons.push_back(
            std::to_string(records.dropsMisplaced) +
            " records arrived with packets missing before them that no record had "
            "reported dropped" +
            (options.producers == 1 ? ", or with more reported than were missing" : ""));
    }
    if (places.reported && !places.addUp(drops)) {
        reasons.push_back("the drops do not add up: " + std::to_string(places.before) +
                          " before records + " + countText(places.afterLeast, places.afterMost) +
                          " not yet followed by a record, but GetDroppedCount says " +
                          std::to_string(drops.counted));
    }
    return reasons;
}

int run(const Options& options) {
    qss::host::Module server(options.module);
    if (options.limit != 0) {
        if (server.SetBufferLimit == nullptr) {
            throw std::runtime_error(
                "--limit: the module has no SetBufferLimit (built before it was added)");
        }
        server.SetBufferLimit(options.limit);
    }
    const ReaderMode mode = readerMode(server, options);
    const ReadKind kind = readKind(server, options);
    const int droppedBefore = server.GetDroppedCount();
    qss::sim::SourceOptions sourceOptions;
    sourceOptions.producers = options.producers;
    sourceOptions.shape = options.shape;
    sourceOptions.packetsPerSecond = options.rate;
    sourceOptions.packetsPerProducer = packetsPerProducer(options);
    sourceOptions.timeReferenceCopy = true;
    sourceOptions.held = true;
    sourceOptions.backlogBound = backlogBound(options);
    // The packets a wait may still be waiting for are within the backlog.
    if (mode == ReaderMode::kWaits) {
        sourceOptions.appendTimes =
            static_cast<std::size_t>(2 * (sourceOptions.backlogBound + options.producers));
    }

    Verifier verifier(options);
    WakeTally wakes;
    qss::sim::Source source(server.callback(), sourceOptions);
    const Timing timing = stream(server, options, mode, kind, source, verifier, wakes);

    Drops drops;
    drops.counted = static_cast<std::uint64_t>(server.GetDroppedCount() - droppedBefore);
    if (options.limit != 0) drops.atLimit = drops.counted;
    const std::uint64_t missing = verifier.lost(source);
    const std::uint64_t lost = missing > drops.atLimit ? missing - drops.atLimit : 0;
    const DropPlaces places = dropPlaces(kind, options.producers, source, verifier, missing, drops);
    printReport(server, options, mode, kind, source, verifier, timing, lost, drops, places, wakes);
    const std::vector<std::string> reasons =
        failures(options, source, verifier, missing, lost, drops, places);
    for (const std::string& reason : reasons) std::printf("failed: %s\n", reason.c_str());
    const qss::sim::RecordChecker& records = verifier.records();
    for (const std::string& problem : records.problems()) std::printf("  %s\n", problem.c_str());
    if (records.problemCount() > records.problems().size()) {
        std::printf("  ... and %" PRIu64 " more\n",
                    records.problemCount() - records.problems().size());
    }
    std::printf("result: %s\n", reasons.empty() ? "ok" : "FAILED");
    return reasons.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    switch (qss::demo::parse(argc, argv, options, error)) {
        case qss::demo::Parsed::kHelp:
            qss::demo::usage(stdout, argv[0]);
            return 0;
        case qss::demo::Parsed::kError:
            std::fprintf(stderr, "stream-demo: %s\n", error.c_str());
            return 2;
        case qss::demo::Parsed::kRun:
            break;
    }
    try {
        return run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stream-demo: %s\n", e.what());
        return 2;
    }
}
