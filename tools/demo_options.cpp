/*
 * Turns the demo's command line into checked options and derives from them the sizes a run works
 * with: records, samples and blocks per read, how far the source may get ahead, and the memory all
 * this takes. Arguments are read left to right into an options object the caller owns; the checks
 * that combine several options wait until the last argument is in, because options may come in any
 * order. The derived figures are computed afresh from the options at each call and rely on the
 * ranges the parser enforces. The memory estimate is built on the other figures and decides in
 * turn whether the parser accepts the shape, so a change to a batch or backlog rule also changes
 * which command lines are refused.
 */
#include "demo_options.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "process_info.h"

namespace qss::demo {
namespace {

constexpr double kMaxInt = 2147483647.0;

// The whole text must be a finite number within [low, high]; integers only
// when `whole`.
bool number(const std::string& text, double low, double high, bool whole, double& value) {
    // strtod skips leading white space, and for an empty text it stops at the start, which is also
    // the end, so neither would be caught by the end check below.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it; a value left by an earlier call
    // would refuse a good number.
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value)) return false;
    if (whole && std::floor(value) != value) return false;
    // Digits alone may spell a whole number: "1e3", "+5" and "64.0" have whole values and pass the
    // test above, but are refused here.
    if (whole && text.find_first_not_of("0123456789") != std::string::npos) return false;
    return value >= low && value <= high;
}

// Words the bounds for an error message: 1 and 127 give "a whole number from 1 to 127", while
// 0.001 and 1e6, not whole, give "a number from 0.001 to 1e+06".
std::string range(double low, double high, bool whole) {
    char text[96];
    std::snprintf(text, sizeof text, whole ? "%s %.0f to %.0f" : "%s %g to %g",
                  whole ? "a whole number from" : "a number from", low, high);
    return text;
}

std::string mebibytes(double bytes) {
    char text[48];
    std::snprintf(text, sizeof text, "%.0f MiB", bytes / 1048576.0);
    return text;
}

}  // namespace

// The program name fills the one conversion in the text, so a literal percent sign added here must
// be doubled. The ranges are written out by hand and have to follow the table in parse when that
// changes.
void usage(std::FILE* to, const char* program) {
    std::fprintf(
        to,
        "usage: %s [options]\n"
        "Streams simulated instrument packets through the module and verifies every record:\n"
        "every tag, header and sample (every block's, and where each record ends, with the\n"
        "whole-record read), the order per producer, and each read's status and counts.\n\n"
        "  --producers N        data-source threads, 1 to 127 (default 2)\n"
        "  --blocks N           blocks per packet, 0 to 1000000 (default 4)\n"
        "  --samples N|MIN:MAX  samples per block, fixed or varying (default 64:512)\n"
        "  --rate N             packets per second, all producers together; 0 for flat out\n"
        "                       (default 50000)\n"
        "  --seconds S          how long the source runs, more than 0 (default 10)\n"
        "  --batch N            records per read at most, 1 to 1000000 (default 256; fewer\n"
        "                       when that many of the largest packets would pass 64 MiB\n"
        "                       of samples, unless --capacity is given)\n"
        "  --capacity N         sample capacity per read, 1 to 2147483647; whole-record reads\n"
        "                       grow it for a record that needs more, and with --read data\n"
        "                       samples beyond it are dropped and the run fails (default:\n"
        "                       sized so that none are)\n"
        "  --limit MB           most memory the queue may hold, 1 to 2147483647 MiB; packets\n"
        "                       the library drops at the limit are reported (where they\n"
        "                       were, with the whole-record read, and they must add up to\n"
        "                       GetDroppedCount), and the records that arrive must still\n"
        "                       verify (default: no limit)\n"
        "  --poll               the reader counts and sleeps 200 us when nothing waits,\n"
        "                       instead of waiting for records (for comparison)\n"
        "  --read records|data  records (the default): whole records with ReadStreamingRecords,\n"
        "                       every block's headers and where each record begins and ends,\n"
        "                       arrays grown for a record that exceeds them; data: the records\n"
        "                       counted, with ReadStreamingData (first block's headers only)\n"
        "  --module PATH        the module to load (default: the one built beside this program);\n"
        "                       an older build without the functions added since also runs,\n"
        "                       its reader polling and reading with ReadStreamingData, but\n"
        "                       cannot take --limit\n"
        "  --verbose            the internals too: the backlog bound and how often the\n"
        "                       producers paused at it, the reference copy's maximum, the\n"
        "                       wakes measured, the peak queue depth and the memory bound\n"
        "  --help               this text\n"
        "Options take their value as --name VALUE or --name=VALUE; --poll and --verbose take\n"
        "none.\n\n"
        "Exit status: 0 every record verified; 1 verification failed (the reasons follow\n"
        "'failed:' lines); 2 usage or setup error.\n",
        program);
}

namespace {

constexpr double kSampleArrayMost = 8.0 * 1024 * 1024;  // doubles: 64 MiB

// The largest packet, not the average one. The product is taken in double because a million blocks
// of 2147483647 samples exceed 32 bits; at about 2.1e15 it is still exact.
double packetSamples(const Options& options) {
    return static_cast<double>(options.shape.blocks) * options.shape.maxSamples;
}

}  // namespace

// A capacity of 0 means none was given, since parse accepts nothing below 1. With 4 blocks of at
// most 512 samples a packet has 2048, so a batch of 256 needs 524288 doubles and stands; batches
// above 4096 would be cut.
int readBatch(const Options& options) {
    if (options.capacity != 0 || packetSamples(options) * options.batch <= kSampleArrayMost) {
        return options.batch;
    }
    // The divisor cannot be 0 here, as an empty packet passes the test above. A packet of
    // 1,000,000 samples gives 8388608 / 1000000, so 8 records; one larger than the whole allowance
    // still gets a batch of 1.
    return std::max(1, static_cast<int>(kSampleArrayMost / packetSamples(options)));
}

// Ignores a chosen capacity, which nevertheless lifts the cap on the batch, so the product can
// pass INT_MAX. It is clamped before the cast because converting a double that int cannot hold is
// undefined.
int batchSamples(const Options& options) {
    const double samples = static_cast<double>(readBatch(options)) * packetSamples(options);
    return samples > kMaxInt ? INT_MAX : static_cast<int>(samples);
}

namespace {

// Two doubles and an int each: 20 MiB.
constexpr double kBlockArrayMost = 1024.0 * 1024;

}  // namespace

// Capped at 1048576 blocks, yet never below one packet's blocks, so that any single record fits,
// nor below 1 for packets without blocks. A batch of 256 with 4 blocks gives 1024; with 10000
// blocks the cap applies.
int batchBlocks(const Options& options) {
    const double blocks = static_cast<double>(readBatch(options)) * options.shape.blocks;
    return static_cast<int>(
        std::max(1.0, std::max<double>(options.shape.blocks, std::min(blocks, kBlockArrayMost))));
}

namespace {

// The most the source may get ahead of the reader: about this many bytes of
// the shape's average packet, within these counts. Flat out, with more
// producers than cores, the queue would otherwise grow for as long as the
// run lasts and take as long again to drain; this much the reader takes back
// in well under a second.
constexpr double kBacklogBytes = 64.0 * 1024 * 1024;
// Takes over for packets estimated below 1024 bytes, where 64 MiB would allow more than 65536 of
// them.
constexpr std::uint64_t kBacklogMost = 65536;

}  // namespace

// The average block has (min + max) / 2 samples of 4 bytes, hence the factor 2. For 4 blocks of 64
// to 512 samples: 48 + 1152 = 1200 a block, 4864 a packet, and 67108864 / 4864 gives 13797
// packets. Huge packets would bring this to 0, so two per producer is the floor. The sum of the
// two sample counts fits 32 bits because parse holds each to 2147483647.
std::uint64_t backlogBound(const Options& options) {
    const double block = 48.0 + 2.0 * (options.shape.minSamples + options.shape.maxSamples);
    const double packet = 64.0 + options.shape.blocks * block;
    const auto bytes = static_cast<std::uint64_t>(kBacklogBytes / packet);
    return std::max<std::uint64_t>(std::min(bytes, kBacklogMost), 2u * options.producers);
}

// Counts every packet at its largest, unlike the backlog bound, which goes by the average. All
// sums are in double, so shapes far beyond any machine's memory give a large figure instead of
// wrapping to a small one.
double memoryNeeded(const Options& options) {
    const double blocks = options.shape.blocks;
    const double samples = packetSamples(options) * sizeof(float);
    // Each producer fills a packet of its own and copies it once more into
    // warm memory for the reference timing.
    const double perProducer =
        2 * samples + blocks * (static_cast<double>(sizeof(StreamBlock)) + sizeof(void*));
    // The library's copies: a packet may wait unread for each place in the
    // backlog bound, and one more per producer appending as the bound is
    // reached; a --limit holds the queue to it, give or take a packet. Left
    // out, it let a million-block shape pass this check and then take more
    // than the machine could give.
    const double copy =
        256 + samples + blocks * (static_cast<double>(sizeof(StreamBlock)) + sizeof(void*));
    double queue = static_cast<double>(backlogBound(options) + options.producers) * copy;
    // The smaller of the two holds: a generous limit does not raise the need above what the
    // backlog bound lets in.
    if (options.limit != 0) queue = std::min(queue, options.limit * 1048576.0 + copy);
    // Records read are kept as spares for the next copies, up to the
    // module's budget, while records of up to a few MiB are being copied.
    constexpr double kLargestSpare = 7.0 * 1048576;
    // The pointer size tells a 64-bit build, with 128 MiB of spares, from a 32-bit one, with 32
    // MiB.
    constexpr double kSpareBudget = (sizeof(void*) >= 8 ? 128.0 : 32.0) * 1048576;
    const double spares = copy <= kLargestSpare ? kSpareBudget : 0;
    // The host's arrays for one read; whole-record reads grow a chosen
    // capacity to a record that exceeds it.
    double sampleArray = 8.0 * (options.capacity != 0 ? options.capacity
                                                      : static_cast<double>(readBatch(options)) *
                                                            packetSamples(options));
    // Matters only with a chosen capacity; without one the array already holds at least one whole
    // packet. With the other kind of read the array stays at the chosen size.
    if (options.read == ReadChoice::kRecords) {
        sampleArray = std::max(sampleArray, 8.0 * packetSamples(options));
    }
    // 24 bytes a record and 20 a block. A batch of 256 packets of 4 blocks and 2048 samples comes
    // to 4194304 + 6144 + 20480 bytes.
    const double hostArrays = sampleArray + 24.0 * readBatch(options) + 20.0 * batchBlocks(options);
    return perProducer * options.producers + queue + spares + hostArrays;
}

// A repeated option overrides its earlier value. Options are stored as they are read, so after
// kError they may be partly changed and must not be used; error is set only with that result.
Parsed parse(int argc, char** argv, Options& options, std::string& error) {
    struct Numeric {
        const char* name;
        double low, high;
        bool whole;
    };
    // These bounds also protect the casts further down: each whole value that passes fits the
    // integer type it is stored in. For --samples they apply to each half.
    const Numeric numerics[] = {
        {"--producers", 1, 127, true},   {"--blocks", 0, 1000000, true},
        {"--rate", 0, 1e9, false},       {"--seconds", 0.001, 1e6, false},
        {"--batch", 1, 1000000, true},   {"--capacity", 1, kMaxInt, true},
        {"--samples", 0, kMaxInt, true}, {"--limit", 1, kMaxInt, true},
    };
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--help" || name == "-h") return Parsed::kHelp;
        std::string value;
        bool hasValue = false;
        const auto equals = name.find('=');
        // Splits at the first equals sign, so a path may contain more of them. "--batch=" counts
        // as having a value, an empty one, and does not swallow the next argument. The value is
        // copied out before the name is cut.
        if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
            hasValue = true;
        }
        // A bare --help has already returned, so here it can only carry a value and ends in the
        // error; the assignment below sees just the other two.
        if (name == "--poll" || name == "--verbose" || name == "--help") {
            if (hasValue) {
                error = name + " takes no value";
                return Parsed::kError;
            }
            (name == "--poll" ? options.poll : options.verbose) = true;
            continue;
        }
        const Numeric* numeric = nullptr;
        for (const Numeric& candidate : numerics) {
            if (name == candidate.name) numeric = &candidate;
        }
        if (numeric == nullptr && name != "--module" && name != "--read") {
            error = "unknown option '" + name + "' (see --help)";
            return Parsed::kError;
        }
        if (!hasValue) {
            if (i + 1 >= argc) {
                error = "missing value for " + name;
                return Parsed::kError;
            }
            // Taken whatever it looks like: in "--batch --poll" the second word becomes the value
            // and is then refused as a number.
            value = argv[++i];
        }
        if (name == "--module") {
            if (value.empty()) {
                error = "--module needs a path";
                return Parsed::kError;
            }
            options.module = value;
            continue;
        }
        if (name == "--read") {
            if (value != "records" && value != "data") {
                error = "bad value '" + value + "' for --read: expected records or data";
                return Parsed::kError;
            }
            options.read = value == "data" ? ReadChoice::kData : ReadChoice::kRecords;
            continue;
        }
        // Both halves start as the whole value, so a single N means N:N, and options with one
        // number simply have it checked twice. "64:512" splits into 64 and 512; "64:" leaves an
        // empty half and "1:2:3" leaves "2:3", both refused.
        double parsed[2] = {0, 0};
        std::string texts[2] = {value, value};
        if (name == "--samples") {
            const auto colon = value.find(':');
            if (colon != std::string::npos) {
                texts[0] = value.substr(0, colon);
                texts[1] = value.substr(colon + 1);
            }
        }
        for (int k = 0; k < 2; ++k) {
            if (!number(texts[k], numeric->low, numeric->high, numeric->whole, parsed[k])) {
                error = "bad value '" + value + "' for " + name + ": expected " +
                        (name == "--samples" ? "N or MIN:MAX, each " : "") +
                        range(numeric->low, numeric->high, numeric->whole);
                return Parsed::kError;
            }
        }
        if (name == "--producers") options.producers = static_cast<std::uint32_t>(parsed[0]);
        if (name == "--blocks") options.shape.blocks = static_cast<std::uint32_t>(parsed[0]);
        if (name == "--rate") options.rate = parsed[0];
        if (name == "--seconds") options.seconds = parsed[0];
        if (name == "--batch") options.batch = static_cast<int>(parsed[0]);
        if (name == "--capacity") options.capacity = static_cast<int>(parsed[0]);
        if (name == "--limit") options.limit = static_cast<int>(parsed[0]);
        if (name == "--samples") {
            options.shape.minSamples = static_cast<std::uint32_t>(parsed[0]);
            options.shape.maxSamples = static_cast<std::uint32_t>(parsed[1]);
            // Each half of "512:64" is within range by itself, so the order needs its own check.
            if (parsed[0] > parsed[1]) {
                error = "bad value '" + value + "' for --samples: MIN must not exceed MAX";
                return Parsed::kError;
            }
        }
    }

    // A producer sends its first packet at once and the next one a period
    // later: a rate whose period outlasts the run would measure one packet
    // per producer, and one too small for the clock would wait for ever.
    if (options.rate > 0 && options.rate * options.seconds < options.producers) {
        // Two producers in 10 s need 2 / 10 = 0.2 packets a second; a rate of 0.1 would send 1
        // packet in all and ends here.
        char text[200];
        std::snprintf(text, sizeof text,
                      "--rate %g is too low: %u producer(s) in %g s need at least %g packets/s "
                      "(or 0 for flat out)",
                      options.rate, options.producers, options.seconds,
                      options.producers / options.seconds);
        error = text;
        return Parsed::kError;
    }

    // Has to follow the loop, since the estimate draws on nearly every option.
    const double needed = memoryNeeded(options);
    const double available = usableMemoryBytes();
    if (needed > available) {
        error = "this shape needs at least " + mebibytes(needed) + " of memory, more than the " +
                mebibytes(available) + " this process can use; lower --blocks, --samples, " +
                "--batch or --capacity";
        return Parsed::kError;
    }
    // One read could not hold even one such packet, as batchSamples stops at INT_MAX: a million
    // blocks of 2147 samples pass, of 2148 do not. A chosen capacity sets the array size itself,
    // so it is exempt. Where memory is short, the check above answers first.
    if (options.capacity == 0 && packetSamples(options) > kMaxInt) {
        error =
            "--blocks x the largest --samples must be at most 2147483647, the most samples "
            "one read can take; lower one of them";
        return Parsed::kError;
    }
    return Parsed::kRun;
}

}  // namespace qss::demo
