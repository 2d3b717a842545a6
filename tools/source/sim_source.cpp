/*
 * Makes packets whose every value follows from the producer, the sequence, the block and the
 * sample index, so the receiving side can recompute what it should have been given. Each producer
 * thread fills one reusable packet, passes the pacing and backlog gates, and hands the packet to
 * the callback. The checker turns a tag back into a producer and full sequence, enters it in that
 * producer's ledger of arrived runs, and compares headers, counts and samples. Readers drain the
 * queue through their own checker, and merging checkers afterwards settles what was lost or
 * delivered twice. Producers, start, stop and backlog accounting meet at one mutex and condition
 * variable, with atomics for the counts.
 */
#include "sim_source.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace qss::sim {
namespace {

// Each step can be undone (a shift folded in, or a product with an odd number), so different
// inputs give different outputs. Zero maps to zero.
std::uint32_t mix(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// Bounds the texts kept, not the count: problem() goes on counting after the eighth.
constexpr std::size_t kKeptProblems = 8;
constexpr std::size_t kKeptGaps = 8;

// Zero stays zero, which leaves the append-time ring empty and so switched off. Any other size
// becomes a power of two, so that `index & (size - 1)` picks a slot: 1000 becomes 1024.
std::size_t roundUpToPowerOfTwo(std::size_t n) {
    if (n == 0) return 0;
    std::size_t power = 1;
    while (power < n) power <<= 1;
    return power;
}

// Nine significant digits tell any two floats apart, so a sample that is off by its last bit
// prints differently from the one expected.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

}  // namespace

// Bits 24 to 30 carry the producer and the low 24 the sequence; bit 31 stays clear, so a tag is
// not negative. Producer 2 with sequence 5 gives 0x02000005. Producers 128 apart would share tags.
std::int32_t tagOf(std::uint32_t producer, std::uint32_t sequence) {
    return static_cast<std::int32_t>(((producer & 0x7Fu) << 24) | (sequence & 0xFFFFFFu));
}

// Shifted as unsigned, so a negative tag gives a producer of 128 or more instead of a negative
// number, and identify() can reject it by one comparison with the number of ledgers.
std::uint32_t producerOfTag(std::int32_t tag) {
    return static_cast<std::uint32_t>(tag) >> 24;
}

// Restores the bits the tag dropped by taking the sequence nearest to `expected`, from 2^23 below
// it to 2^23 - 1 above. The 24-bit difference is moved to the top of the word and back to extend
// its sign. With 0x1000002 expected and low bits 0xFFFFFF, the difference is 0xFFFFFD, that is -3,
// and the result is 0xFFFFFF.
std::uint64_t sequenceOfTag(std::int32_t tag, std::uint64_t expected) {
    const std::uint32_t low = static_cast<std::uint32_t>(tag) & 0xFFFFFFu;
    const auto near = static_cast<std::uint32_t>(expected);
    const auto ahead = static_cast<std::int32_t>(((low - near) & 0xFFFFFFu) << 8) >> 8;
    return expected + static_cast<std::uint64_t>(static_cast<std::int64_t>(ahead));
}

// Block 0 carries the plain sequence, so a printed first header shows at once which packet it came
// from; later blocks carry mixed values, so that swapped blocks show up.
std::uint32_t headerAOf(std::uint32_t producer, std::uint32_t sequence, std::uint32_t block) {
    return block == 0 ? sequence : mix(sequence * 0x85ebca6bu + block * 0x27d4eb2du + producer);
}

// Spans all 32 bits, so that values of 2^31 and above turn up.
std::uint32_t headerBOf(std::uint32_t producer, std::uint32_t sequence, std::uint32_t block) {
    return mix(sequence ^ (producer * 0x9E3779B9u) ^ (block * 0xC2B2AE35u));
}

// Repeatable, since sender and checker must arrive at the same count. Both ends are included: 64
// to 512 has a span of 448, and the remainder by 449 runs from 0 to 448. maxSamples must not be
// below minSamples, because the subtraction is unsigned.
std::uint32_t samplesInBlock(const Shape& shape, std::uint32_t producer, std::uint32_t sequence,
                             std::uint32_t block) {
    const std::uint32_t span = shape.maxSamples - shape.minSamples;
    if (span == 0) return shape.minSamples;
    return shape.minSamples + mix(sequence * 0x27d4eb2du + block + producer * 131u) % (span + 1u);
}

std::uint64_t samplesInPacket(const Shape& shape, std::uint32_t producer, std::uint32_t sequence) {
    // Summed in 64 bits, as blocks times samples can pass 32.
    std::uint64_t total = 0;
    for (std::uint32_t b = 0; b < shape.blocks; ++b) {
        total += samplesInBlock(shape, producer, sequence, b);
    }
    return total;
}

// Each block owns a fixed stretch of maxSamples in one array, so fill() can change the counts
// without moving a pointer. The packet points into pointers_, those into blocks_, and those into
// samples_: none of the three may be resized after this.
Packet::Packet(const Shape& shape)
    : shape_(shape),
      samples_(std::size_t{shape.blocks} * shape.maxSamples),
      blocks_(shape.blocks),
      pointers_(shape.blocks) {
    for (std::uint32_t b = 0; b < shape.blocks; ++b) {
        blocks_[b].samples = samples_.data() + std::size_t{b} * shape.maxSamples;
        // Words the library must never carry over into its copies.
        blocks_[b].clearedOnCopy[0] = 0xDEADBEEFu;
        blocks_[b].clearedOnCopy[1] = 0xFEEDFACEu;
        pointers_[b] = &blocks_[b];
    }
    packet_.blockCount = shape.blocks;
    packet_.blocks = pointers_.data();
}

// Reuses the storage, so the producer allocates nothing per packet. Samples past a block's
// sampleCount keep the values of earlier packets. The previous content is gone after this, so the
// callback must have finished with it.
void Packet::fill(std::uint32_t producer, std::uint32_t sequence) {
    tag_ = tagOf(producer, sequence);
    for (std::uint32_t b = 0; b < shape_.blocks; ++b) {
        StreamBlock& block = blocks_[b];
        block.headerA = headerAOf(producer, sequence, b);
        block.headerB = headerBOf(producer, sequence, b);
        block.sampleCount = samplesInBlock(shape_, producer, sequence, b);
        for (std::uint32_t i = 0; i < block.sampleCount; ++i) {
            block.samples[i] = sampleValue(producer, sequence, b, i);
        }
    }
}

RecordChecker::RecordChecker(const Shape& shape, std::uint32_t producers,
                             std::uint64_t firstSequence)
    : shape_(shape), ledgers_(producers), first_(firstSequence) {
    // `next` is one past the highest sequence seen. Starting it at the first sequence lets the
    // first tag be resolved close to where the run begins, and makes packets missing at the very
    // start count as missing.
    for (Ledger& ledger : ledgers_) ledger.next = firstSequence;
}

// Returns the samples that the identified records ought to have carried, worked out from the shape
// and not from the read's own counter. The caller can set it against what was reported as written.
std::uint64_t RecordChecker::check(const Batch& batch) {
    std::uint64_t carried = 0;
    for (std::size_t r = 0; r < static_cast<std::size_t>(std::max(batch.records, 0)); ++r) {
        std::string why;
        // `why` goes to tallyRecord by reference, so it holds the text that checkRecord writes
        // while the arguments are being evaluated.
        tallyRecord(checkRecord(batch, r, carried, why), why);
    }
    return carried;
}

// A tag that names no producer ends the check at once, since there is no content to compare the
// copy with.
void RecordChecker::checkPacket(int tag, const StreamPacket& copy) {
    std::uint32_t producer = 0;
    std::uint64_t sequence = 0;
    std::string why;
    tallyRecord(identify(tag, producer, sequence, why) &&
                    checkCopy(producer, static_cast<std::uint32_t>(sequence), copy, why),
                why);
}

void RecordChecker::tallyRecord(bool good, const std::string& why) {
    ++tally_.records;
    if (good) {
        ++tally_.verified;
    } else {
        ++tally_.wrong;
        // Records are numbered from 0 over the checker's whole life, not within one read.
        problem("record " + std::to_string(tally_.records - 1) + ": " + why);
    }
}

// Call it once for each record: it enters the sequence in the ledger, so a second call would
// report a duplicate. On success `why` starts with the producer and sequence, and the callers
// append what they find wrong.
bool RecordChecker::identify(int tag, std::uint32_t& producer, std::uint64_t& sequence,
                             std::string& why) {
    producer = producerOfTag(tag);
    if (producer >= ledgers_.size()) {
        why = "tag " + std::to_string(tag) + " names no producer";
        return false;
    }
    lastProducer_ = producer;
    // Resolved before note() moves `next`, which is the reference point for the missing bits.
    sequence = sequenceOfTag(tag, ledgers_[producer].next);
    why = "producer " + std::to_string(producer) + " sequence " + std::to_string(sequence);
    note(producer, sequence);
    return true;
}

// `carried` counts the batch's samples up to this record, so that it finds
// where the record's samples begin.
bool RecordChecker::checkRecord(const Batch& batch, std::size_t r, std::uint64_t& carried,
                                std::string& why) {
    std::uint32_t producer = 0;
    std::uint64_t whole = 0;
    if (!identify(batch.tags[r], producer, whole, why)) return false;
    // The content depends on the low 32 bits alone.
    const auto sequence = static_cast<std::uint32_t>(whole);
    // A packet without blocks has no first block to take headers from; zeros are expected then.
    const bool blocks = shape_.blocks != 0;
    const double a = blocks ? headerAOf(producer, sequence) : 0.0;
    const double b = blocks ? headerBOf(producer, sequence) : 0.0;
    bool good = true;
    if (batch.headerA[r] != a || batch.headerB[r] != b) {
        why += ": headers " + number(batch.headerA[r]) + ", " + number(batch.headerB[r]) +
               " instead of " + number(a) + ", " + number(b);
        good = false;
    }
    const auto stored = static_cast<std::uint64_t>(std::max(batch.written, 0));
    for (std::uint32_t block = 0; block < shape_.blocks; ++block) {
        const std::uint32_t n = samplesInBlock(shape_, producer, sequence, block);
        for (std::uint32_t i = 0; i < n; ++i, ++carried) {
            // Samples beyond those written are still counted but not compared. With 100 written
            // and two records of 60, the second has its first 40 compared, and `carried` still
            // ends at 120.
            if (carried >= stored) continue;
            const double expected = sampleValue(producer, sequence, block, i);
            const double got = batch.samples[static_cast<std::size_t>(carried)];
            // Only the first difference is put into words, yet the loop runs on, because `carried`
            // must reach the start of the next record.
            if (got != expected && good) {
                why += ": block " + std::to_string(block) + " sample " + std::to_string(i) +
                       " is " + number(got) + " instead of " + number(expected);
                good = false;
            }
        }
    }
    return good;
}

// Here the records' own counts lead through the arrays, and the totals must then match the read's
// counters. False means that the counters disagree; a record with wrong content is tallied but
// does not change the result.
bool RecordChecker::checkRecords(const RecordsBatch& batch) {
    Walk walk;
    const auto records = static_cast<std::size_t>(std::max(batch.records, 0));
    for (std::size_t r = 0; r < records; ++r) {
        std::string why;
        tallyRecord(checkWholeRecord(batch, r, walk, why), why);
    }
    // The overrun flag is needed beside the totals. If the records claim 5 blocks and 4 were
    // written, the walk stops at 4 and would match the counter.
    const bool counted = batch.records >= 0 && batch.blocks >= 0 && batch.written >= 0 &&
                         !walk.overran && walk.block == static_cast<std::uint64_t>(batch.blocks) &&
                         walk.sample == static_cast<std::uint64_t>(batch.written);
    if (!counted) {
        ++tally_.miscounted;
        problem("a read of " + std::to_string(batch.records) + " records reported " +
                std::to_string(batch.blocks) + " blocks and " + std::to_string(batch.written) +
                " samples written; its records' counts add up to " + std::to_string(walk.block) +
                " and " + std::to_string(walk.sample) +
                (walk.overran ? ", and run past the counters" : ""));
    }
    return counted;
}

bool RecordChecker::checkWholeRecord(const RecordsBatch& batch, std::size_t r, Walk& walk,
                                     std::string& why) {
    std::uint32_t producer = 0;
    std::uint64_t whole = 0;
    const bool known = identify(batch.tags[r], producer, whole, why);
    bool good = known;
    // Keeps the first fault alone in the text; later ones add nothing, as the record counts as
    // wrong just once.
    const auto fail = [&](const std::string& what) {
        if (good) why += ": " + what;
        good = false;
    };
    if (batch.droppedBefore[r] < 0) {
        fail("droppedBefore " + std::to_string(batch.droppedBefore[r]));
    } else if (known) {
        // Must follow identify(), which has already added the gap in front of this record to
        // missingBefore_. A misplaced drop is tallied separately and leaves the record itself
        // good.
        noteDrops(batch, r, producer, whole);
    }
    const int blocks = batch.blockCounts[r];
    if (known && (blocks < 0 || static_cast<std::uint32_t>(blocks) != shape_.blocks)) {
        fail(std::to_string(blocks) + " blocks instead of " + std::to_string(shape_.blocks));
    }
    // Walked whatever the tag said, so that the records after it are found.
    std::string blockWhy;
    // No tag can yield ~0u, as the producer taken from one is at most 255.
    const bool blocksGood = checkBlocks(batch, r, known ? producer : ~0u,
                                        static_cast<std::uint32_t>(whole), walk, blockWhy);
    if (!blocksGood) fail(blockWhy);
    return good;
}

// A producer of ~0u is unknown: the blocks are walked, not compared.
bool RecordChecker::checkBlocks(const RecordsBatch& batch, std::size_t r, std::uint32_t producer,
                                std::uint32_t sequence, Walk& walk, std::string& why) const {
    const int reported = batch.blockCounts[r];
    const bool compare = producer != ~0u;
    const auto blocksWritten = static_cast<std::uint64_t>(std::max(batch.blocks, 0));
    const auto samplesWritten = static_cast<std::uint64_t>(std::max(batch.written, 0));
    bool good = true;
    const auto fail = [&](const std::string& what) {
        if (good) why = what;
        good = false;
    };
    for (std::uint32_t b = 0; b < static_cast<std::uint32_t>(std::max(reported, 0)); ++b) {
        // Tested before the index is used, so that sampleCounts and the headers are not read past
        // what the call wrote.
        if (walk.block >= blocksWritten) {
            walk.overran = true;
            fail("its blocks run past the " + std::to_string(blocksWritten) + " written");
            return false;
        }
        const auto j = static_cast<std::size_t>(walk.block++);
        const int count = batch.sampleCounts[j];
        const auto n = static_cast<std::uint64_t>(std::max(count, 0));
        // Tested before the walk advances, so `first + i` below stays under the samples written.
        if (walk.sample + n > samplesWritten) {
            walk.overran = true;
            fail("block " + std::to_string(b) + "'s " + std::to_string(count) +
                 " samples run past the " + std::to_string(samplesWritten) + " written");
            return false;
        }
        const std::uint64_t first = walk.sample;
        walk.sample += n;
        // Blocks beyond the shape are still stepped over to keep the place for the next record.
        // There is nothing to compare them with, and the caller reports the wrong block count.
        if (!compare || b >= shape_.blocks) continue;
        const double a = headerAOf(producer, sequence, b);
        const double h = headerBOf(producer, sequence, b);
        if (batch.headerA[j] != a || batch.headerB[j] != h) {
            fail("block " + std::to_string(b) + "'s headers " + number(batch.headerA[j]) + ", " +
                 number(batch.headerB[j]) + " instead of " + number(a) + ", " + number(h));
        }
        const std::uint32_t expected = samplesInBlock(shape_, producer, sequence, b);
        if (count < 0 || static_cast<std::uint32_t>(count) != expected) {
            fail("block " + std::to_string(b) + " has " + std::to_string(count) +
                 " samples instead of " + std::to_string(expected));
        }
        // Bounded by both counts, so a block of the wrong length is compared over the part that
        // both have.
        for (std::uint32_t i = 0; i < expected && i < n; ++i) {
            const double want = sampleValue(producer, sequence, b, i);
            const double got = batch.samples[static_cast<std::size_t>(first + i)];
            if (got != want) {
                fail("block " + std::to_string(b) + " sample " + std::to_string(i) + " is " +
                     number(got) + " instead of " + number(want));
                // Leaving early loses no place, since walk.sample already stands after this block.
                break;
            }
        }
    }
    return good;
}

// Every sequence missing below a producer's latest one was dropped before
// that record's copy began, and so was reported by the time it is read:
// the drops reported can fall short of the sequences missing at no record.
// With one producer they must match exactly, since nothing else appends.
void RecordChecker::noteDrops(const RecordsBatch& batch, std::size_t r, std::uint32_t producer,
                              std::uint64_t sequence) {
    // The caller has ruled out negative values, so the cast keeps the number.
    const auto dropped = static_cast<std::uint64_t>(batch.droppedBefore[r]);
    if (dropped != 0) {
        tally_.dropsReported += dropped;
        ++gapCount_;
        if (gaps_.size() < kKeptGaps) gaps_.push_back(Gap{dropped, producer, sequence});
    }
    // With one producer sending 0, 1 and 4, two packets are missing at 4, and a total of 1 or 3
    // reported drops is wrong. With several, a drop may be reported on another producer's record
    // before its own producer's next packet reveals the gap, so a surplus proves nothing.
    const bool early = ledgers_.size() == 1 && tally_.dropsReported > missingBefore_;
    if (tally_.dropsReported < missingBefore_ || early) {
        ++tally_.dropsMisplaced;
        problem("producer " + std::to_string(producer) + "'s packet " + std::to_string(sequence) +
                ": " + std::to_string(missingBefore_) + " missing before it" +
                (ledgers_.size() == 1 ? "" : " (all producers)") + ", " +
                std::to_string(tally_.dropsReported) + " drops reported by then");
    }
}

// `sent` is one past the last sequence sent. With `next` at 8 and `sent` at 10, packets 8 and 9
// are missing. No later record arrived to reveal such a gap.
std::uint64_t RecordChecker::missingAfterLast(std::uint32_t producer, std::uint64_t sent) const {
    const std::uint64_t next = ledgers_[producer].next;
    return sent > next ? sent - next : 0;
}

bool RecordChecker::checkCopy(std::uint32_t producer, std::uint32_t sequence,
                              const StreamPacket& copy, std::string& why) const {
    // Comes first, since the loop below indexes copy.blocks by the shape's count. In the same way
    // the sample count is confirmed before the samples are walked.
    if (copy.blockCount != shape_.blocks) {
        why += ": " + std::to_string(copy.blockCount) + " blocks";
        return false;
    }
    for (std::uint32_t b = 0; b < shape_.blocks; ++b) {
        const StreamBlock& block = *copy.blocks[b];
        if (block.headerA != headerAOf(producer, sequence, b) ||
            block.headerB != headerBOf(producer, sequence, b) ||
            block.sampleCount != samplesInBlock(shape_, producer, sequence, b)) {
            why += ": block " + std::to_string(b) + "'s headers or sample count";
            return false;
        }
        for (std::uint32_t i = 0; i < block.sampleCount; ++i) {
            if (block.samples[i] != sampleValue(producer, sequence, b, i)) {
                why += ": block " + std::to_string(b) + " sample " + std::to_string(i);
                return false;
            }
        }
    }
    return true;
}

// Adds [first, end) to runs that are kept sorted, apart and not touching, and returns how many of
// its sequences were there before. Adding [3, 5) to [0, 3) and [5, 8) leaves the single run [0, 8)
// and returns 0; adding [2, 4) to [0, 3) leaves [0, 4) and returns 1.
std::uint64_t RecordChecker::addRun(std::vector<Run>& runs, std::uint64_t first,
                                    std::uint64_t end) {
    // The usual case: the sequence after the last one.
    if (!runs.empty() && runs.back().second == first && end > first) {
        runs.back().second = end;
        return 0;
    }
    // The runs that overlap [first, end) or touch it become one.
    auto from = std::lower_bound(runs.begin(), runs.end(), first,
                                 [](const Run& run, std::uint64_t at) { return run.second < at; });
    // `from` is the first run ending at or after `first`; the loop moves `to` past the last one
    // that begins at or before `end`.
    auto to = from;
    std::uint64_t there = 0;
    Run joined{first, end};
    for (; to != runs.end() && to->first <= end; ++to) {
        const std::uint64_t a = std::max(to->first, first);
        const std::uint64_t b = std::min(to->second, end);
        // A run that merely touches the new one gives b equal to a and adds nothing.
        if (b > a) there += b - a;
        joined.first = std::min(joined.first, to->first);
        joined.second = std::max(joined.second, to->second);
    }
    // Nothing overlaps or touches, and inserting at `from` keeps the order.
    if (from == to) {
        runs.insert(from, joined);
    } else {
        *from = joined;
        runs.erase(from + 1, to);
    }
    return there;
}

void RecordChecker::note(std::uint32_t producer, std::uint64_t sequence) {
    Ledger& ledger = ledgers_[producer];
    // A duplicate returns before `next` or missingBefore_ changes, so a repeated packet cannot
    // disturb the count of missing ones.
    if (addRun(ledger.runs, sequence, sequence + 1) != 0) {
        ++tally_.duplicated;
        problem("producer " + std::to_string(producer) + " sequence " + std::to_string(sequence) +
                " arrived twice");
        return;
    }
    // Not a duplicate, so below the next one only if a later one came first.
    if (sequence + 1 < ledger.next) {
        ++tally_.outOfOrder;
        problem("producer " + std::to_string(producer) + " sequence " + std::to_string(sequence) +
                " arrived after " + std::to_string(ledger.next - 1));
        // It was counted missing when a later one arrived.
        if (sequence >= first_) --missingBefore_;
    } else if (sequence >= ledger.next) {
        // With 5 next and 8 arriving, 5, 6 and 7 become missing and `next` moves to 9. If 6 then
        // turns up, the count falls back to 2.
        missingBefore_ += sequence - ledger.next;
    }
    ledger.next = std::max(ledger.next, sequence + 1);
}

// Counts the gaps in [first_, sent) by clipping each run to that range. With first_ at 10, `sent`
// at 20 and runs [10, 13) and [15, 25), 3 + 5 arrived and 2 are lost.
std::uint64_t RecordChecker::lost(std::uint32_t producer, std::uint64_t sent) const {
    if (sent <= first_) return 0;
    std::uint64_t arrived = 0;
    for (const Run& run : ledgers_[producer].runs) {
        if (run.first >= sent) break;
        // A run wholly before the range has to be skipped: the unsigned subtraction below would
        // wrap.
        if (run.second <= first_) continue;
        arrived += std::min(run.second, sent) - std::max(run.first, first_);
    }
    return sent - first_ - arrived;
}

// Joins the checkers of readers that shared one queue. What two readers both received shows as an
// overlap of their runs; repeats within one reader are already in its tally.
void RecordChecker::merge(const RecordChecker& other) {
    for (std::size_t p = 0; p < ledgers_.size() && p < other.ledgers_.size(); ++p) {
        Ledger& mine = ledgers_[p];
        const Ledger& theirs = other.ledgers_[p];
        for (const Run& run : theirs.runs) {
            if (const std::uint64_t both = addRun(mine.runs, run.first, run.second)) {
                tally_.duplicated += both;
                problem("producer " + std::to_string(p) + ": " + std::to_string(both) +
                        " of sequences " + std::to_string(run.first) + " to " +
                        std::to_string(run.second - 1) + " arrived at two readers");
            }
        }
        mine.next = std::max(mine.next, theirs.next);
    }
    tally_.records += other.tally_.records;
    tally_.verified += other.tally_.verified;
    tally_.wrong += other.tally_.wrong;
    tally_.duplicated += other.tally_.duplicated;
    tally_.outOfOrder += other.tally_.outOfOrder;
    tally_.miscounted += other.tally_.miscounted;
    tally_.dropsReported += other.tally_.dropsReported;
    tally_.dropsMisplaced += other.tally_.dropsMisplaced;
    for (const std::string& what : other.problems_) problem(what);
    // problem() has just counted the texts that were kept, so only the rest is added: of 20
    // problems with 8 kept, 12 remain.
    problemCount_ += other.problemCount_ - other.problems_.size();
    for (const Gap& gap : other.gaps_) {
        if (gaps_.size() < kKeptGaps) gaps_.push_back(gap);
    }
    gapCount_ += other.gapCount_;
    // Recomputed from the joined runs, since a gap at one reader may have been filled by another.
    // If one took 0 and 2 and the other 1 and 3, they miss 1 and 2 packets alone, and none
    // together.
    missingBefore_ = 0;
    for (std::uint32_t p = 0; p < ledgers_.size(); ++p) missingBefore_ += lost(p, ledgers_[p].next);
}

void RecordChecker::problem(std::string what) {
    ++problemCount_;
    if (problems_.size() < kKeptProblems) problems_.push_back(std::move(what));
}

// The sample array has room for a full batch of the largest packets, so a read of up to `batch`
// records is limited by records and not by samples. It has at least one element, so that a shape
// without blocks still yields a usable pointer.
Reader::Reader(const Shape& shape, std::uint32_t producers, int batch)
    : checker(shape, producers),
      batch_(batch),
      headerA_(static_cast<std::size_t>(batch)),
      headerB_(static_cast<std::size_t>(batch)),
      samples_(std::max<std::size_t>(
          std::size_t{shape.blocks} * shape.maxSamples * static_cast<std::size_t>(batch), 1)),
      tags_(static_cast<std::size_t>(batch)) {}

// `ask` must not exceed the batch the arrays were sized for.
void Reader::readOnce(QSS_FN_ReadStreamingData read, int ask) {
    Batch batch;
    // The comparison binds tighter than `+=`, so a failed read adds 1, not its status.
    badStatuses += read(ask, headerA_.data(), headerB_.data(), tags_.data(), &batch.records,
                        static_cast<int>(samples_.size()), samples_.data(), &batch.written, 0) != 0;
    ++reads;
    shortReads += batch.records < ask;
    batch.headerA = headerA_.data();
    batch.headerB = headerB_.data();
    batch.tags = tags_.data();
    batch.samples = samples_.data();
    // What the records should have carried; the next line adds what the read reported. The two
    // totals part when samples were cut off.
    samplesCarried += checker.check(batch);
    samplesWritten += static_cast<std::uint64_t>(std::max(batch.written, 0));
}

void Reader::readUntilDone(QSS_FN_GetBufferCount count, QSS_FN_ReadStreamingData read,
                           const std::function<bool()>& done) {
    for (;;) {
        // Asked before the count. The other way round, records appended between an empty count and
        // a true `done` would be left unread.
        const bool finished = done();
        const int waiting = count();
        if (waiting == 0) {
            if (finished) return;
            std::this_thread::yield();
            continue;
        }
        readOnce(read, std::min(waiting, batch_));
    }
}

// Values below 2^kSubBits get a bucket each; above that, every doubling is split into 2^kSubBits
// equal buckets, so a bucket's width is at most that fraction of its values. If kSubBits were 3,
// 20 would have its top bit at 4, a shift of 1 and a sub-bucket of 2, giving bucket 18.
int LatencyHistogram::bucketOf(std::uint64_t value) {
    if (value < (1u << kSubBits)) return static_cast<int>(value);
    int top = 63;
    while ((value >> top) == 0) --top;
    const int shift = top - kSubBits;
    const auto sub = static_cast<int>((value >> shift) & ((1u << kSubBits) - 1));
    return ((shift + 1) << kSubBits) + sub;
}

// The largest value that bucketOf() puts in the bucket. With 3 sub-bits again, bucket 18 gives (8
// + 2 + 1) * 2 - 1 = 21, so 20 and 21 share it. For the topmost bucket the shift wraps to 0, and
// subtracting 1 gives the largest 64-bit value, as it should.
std::uint64_t LatencyHistogram::upperEdge(int bucket) {
    if (bucket < (1 << kSubBits)) return static_cast<std::uint64_t>(bucket);
    const int shift = (bucket >> kSubBits) - 1;
    const auto sub = static_cast<std::uint64_t>(bucket & ((1 << kSubBits) - 1));
    return (((std::uint64_t{1} << kSubBits) + sub + 1) << shift) - 1;
}

void LatencyHistogram::add(std::uint64_t nanoseconds) {
    ++buckets_[static_cast<std::size_t>(bucketOf(nanoseconds))];
    ++count_;
    if (nanoseconds > max_) max_ = nanoseconds;
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
    for (std::size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
    count_ += other.count_;
    if (other.max_ > max_) max_ = other.max_;
}

std::uint64_t LatencyHistogram::quantile(double fraction) const {
    if (count_ == 0) return 0;
    // A rank counted from 0: half of 4 values gives rank 2, the third smallest. A fraction of 1
    // gives a rank that no bucket passes, and the maximum is returned after the loop.
    const auto rank = static_cast<std::uint64_t>(fraction * static_cast<double>(count_));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
        seen += buckets_[i];
        if (seen > rank) {
            const std::uint64_t edge = upperEdge(static_cast<int>(i));
            // The bucket's edge can lie above anything recorded, so the maximum caps it.
            return edge < max_ ? edge : max_;
        }
    }
    return max_;
}

Source::Source(Callback callback, const SourceOptions& options)
    : callback_(callback),
      options_(options),
      appendSlots_(roundUpToPowerOfTwo(options.appendTimes)),
      running_(options.producers),
      sent_(options.producers),
      latency_(options.producers),
      reference_(options.producers) {
    // The per-producer vectors have their full size before the first thread starts and must keep
    // it: the threads hold references into them and use them without a lock.
    for (std::uint32_t p = 0; p < options.producers; ++p) {
        threads_.emplace_back([this, p] { produce(p); });
    }
}

// Joins the threads, so none of them calls back or touches a member once the members go.
Source::~Source() {
    stop();
}

void Source::start() {
    {
        // Set under the lock, so the change cannot fall between a waiter's test of the flag and
        // its going to sleep, where the notification would be missed.
        const std::lock_guard<std::mutex> lock(wakeMutex_);
        started_ = true;
    }
    wake_.notify_all();
}

void Source::accounted(std::uint64_t packets) {
    // A running total, not an increment. The default sequentially consistent order matters here:
    // with weaker ones, this thread could miss the pause while the producer missed the new count,
    // and the producer would sleep on.
    accounted_.store(packets);
    // A producer counts itself paused before it looks at the room, so that
    // either it sees this count or this sees it paused.
    if (paused_.load() == 0) return;
    { const std::lock_guard<std::mutex> lock(wakeMutex_); }
    // Taking and releasing the lock first means that a producer which found no room under it is
    // asleep by now, and so gets this notification.
    wake_.notify_all();
}

// Looks up when the packet with this return index came back. The slots form a ring, so an index is
// found until a later one takes its place: with 1024 slots, 1024 replaces 0.
bool Source::appendTime(std::uint64_t index, std::chrono::steady_clock::time_point& at) const {
    if (appendSlots_.empty()) return false;
    const AppendSlot& slot =
        appendSlots_[static_cast<std::size_t>(index & (appendSlots_.size() - 1))];
    // Pairs with the release store in noteReturn(): once the index is seen, the time stored before
    // it is visible too.
    if (slot.index.load(std::memory_order_acquire) != index) return false;
    const std::int64_t nanoseconds = slot.nanoseconds.load(std::memory_order_relaxed);
    at = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(nanoseconds)));
    return true;
}

// Producers inside a callback finish it before they are joined. Calling it again does nothing
// more, as joined threads are no longer joinable.
void Source::stop() {
    {
        const std::lock_guard<std::mutex> lock(wakeMutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    wait();
}

// Returns when each producer has sent its share. Without a packet limit, or while a held source
// has not been started, it blocks until something else stops the source.
void Source::wait() {
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

std::uint64_t Source::sentTotal() const {
    std::uint64_t total = 0;
    for (const Counter& counter : sent_) total += counter.value.load();
    return total;
}

// Call it after wait() or stop(): the producers add to their histograms without a lock.
LatencyHistogram Source::latency() const {
    LatencyHistogram all;
    for (const LatencyHistogram& one : latency_) all.merge(one);
    return all;
}

LatencyHistogram Source::referenceLatency() const {
    LatencyHistogram all;
    for (const LatencyHistogram& one : reference_) all.merge(one);
    return all;
}

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t nanosecondsSince(Clock::time_point before) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before).count());
}

// The packet's samples, one block after another, into `into`; returns one of
// them so that the copy cannot be optimised away.
float copySamples(const StreamPacket& packet, float* into) {
    // `into` needs room for the samples of every block; produce() provides for the largest packet
    // of the shape.
    float* at = into;
    for (std::uint32_t b = 0; b < packet.blockCount; ++b) {
        const StreamBlock& block = *packet.blocks[b];
        std::memcpy(at, block.samples, std::size_t{block.sampleCount} * sizeof(float));
        at += block.sampleCount;
    }
    return at != into ? into[0] : 0.0f;
}

}  // namespace

void Source::produce(std::uint32_t producer) {
    Packet packet(options_.shape);
    // Touched once here, and by every copy after: warm.
    std::vector<float> reference(
        options_.timeReferenceCopy ? std::size_t{options_.shape.blocks} * options_.shape.maxSamples
                                   : 0,
        1.0f);
    volatile float sink = 0;
    LatencyHistogram& latency = latency_[producer];
    // Each producer takes an equal share: 50000 packets a second over 2 producers is 25000 each.
    // Zero means unpaced.
    const double perProducer = options_.packetsPerSecond / options_.producers;
    const bool timed = options_.timeCallbacks || !appendSlots_.empty();
    const bool started = !options_.held || waitForStart();
    // Read after the wait for start(), so the time a source was held does not make its first
    // packets overdue.
    const auto start = Clock::now();
    for (std::uint64_t n = 0; started; ++n) {
        // Each producer of a started source sends its first packet however
        // soon the source is stopped: a run no longer than a scheduler's
        // delay still sends and verifies something. A first packet held
        // back by the backlog bound goes at the stop, one over it.
        const bool first = n == 0;
        if (!first && stopping_.load(std::memory_order_relaxed)) break;
        if (options_.packetsPerProducer != 0 && n >= options_.packetsPerProducer) break;
        // Due times are counted from the start and not from the previous packet, so a late
        // producer catches up instead of drifting.
        if (perProducer > 0 && !waitUntil(start, static_cast<double>(n) / perProducer) && !first) {
            break;
        }
        if (options_.backlogBound != 0 && !waitForRoom() && !first) break;
        const std::uint64_t sequence = options_.firstSequence + n;
        packet.fill(producer, static_cast<std::uint32_t>(sequence));
        if (timed) {
            // The clock is read right around the callback, so filling the packet and waiting are
            // not part of the latency.
            const auto before = Clock::now();
            callback_(packet.tag(), packet.get());
            const auto after = Clock::now();
            if (options_.timeCallbacks) {
                latency.add(static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(after - before).count()));
            }
            noteReturn(after);
        } else {
            callback_(packet.tag(), packet.get());
            // An empty time will do: callbacks go untimed only when there are no slots to store it
            // in, and noteReturn() then just counts the packet.
            noteReturn(Clock::time_point());
        }
        if (options_.timeReferenceCopy) {
            const auto before = Clock::now();
            const float kept = copySamples(*packet.get(), reference.data());
            reference_[producer].add(nanosecondsSince(before));
            sink = kept;
        }
        // Stored after the callback has returned, as one past the sequence sent, which is the form
        // that lost() and missingAfterLast() take as `sent`.
        sent_[producer].value.store(sequence + 1, std::memory_order_release);
    }
    static_cast<void>(sink);
    // Comes last, so when it reaches 0 no producer is still inside a callback.
    --running_;
}

void Source::noteReturn(Clock::time_point at) {
    // One count across all producers, in the order their callbacks returned. It advances even
    // without slots, because waitForRoom() measures the backlog by it.
    const std::uint64_t index = returned_.fetch_add(1);
    if (appendSlots_.empty()) return;
    AppendSlot& slot = appendSlots_[static_cast<std::size_t>(index & (appendSlots_.size() - 1))];
    slot.nanoseconds.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count(),
        std::memory_order_relaxed);
    // The time goes in first and the index is released after it, so a lookup that matches the
    // index does not find the slot's previous time.
    slot.index.store(index, std::memory_order_release);
}

bool Source::waitForStart() {
    std::unique_lock<std::mutex> lock(wakeMutex_);
    wake_.wait(lock, [this] { return started_.load() || stopping_.load(); });
    // Answers whether it was started, not whether it was stopped, so a source started and stopped
    // at once still sends its first packets.
    return started_.load();
}

bool Source::waitForRoom() {
    // A read can take a record before its callback has returned: the
    // accounted count may pass the returned one for a moment.
    const auto room = [this] {
        // Written as a sum because the difference would wrap: with 9 returned and 10 accounted, 9
        // - 10 is a huge unsigned number and would look like a full backlog.
        return returned_.load() < accounted_.load() + options_.backlogBound;
    };
    if (room()) return true;
    ++pauses_;
    std::unique_lock<std::mutex> lock(wakeMutex_);
    // Raised before wait() tests the room again, which is the producer's half of the agreement
    // with accounted().
    ++paused_;
    wake_.wait(lock, [&] { return stopping_.load() || room(); });
    --paused_;
    // False after a stop even if there is room, so the caller ends, except for its first packet.
    return !stopping_.load();
}

bool Source::waitUntil(std::chrono::steady_clock::time_point start, double seconds) {
    // Beyond this a packet is never due in any run, and the time would not
    // fit the clock's duration: such a producer waits for stop() alone.
    constexpr double kNever = 1e9;
    std::unique_lock<std::mutex> lock(wakeMutex_);
    const auto stopped = [this] { return stopping_.load(); };
    // Written as a negation so that a NaN also ends up here and is not converted to a duration.
    if (!(seconds < kNever)) {
        wake_.wait(lock, stopped);
        return false;
    }
    const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds));
    // wait_until gives back the predicate, true when stopped, so this returns true when the packet
    // is due. A time already past returns at once.
    return !wake_.wait_until(lock, due, stopped);
}

}  // namespace qss::sim
