// Builds packet trees from the input, null pointers and empty blocks where the
// input says so, and interleaves callbacks with reads of fuzzed arguments,
// checking the library against a model of the queue after every step.
#include <quorlan/streaming_server.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "intake/data_callback.h"

namespace {

// Turns the fuzzer's bytes into values and never fails: once the data runs out, byte() returns 0,
// so a packet or read cut off midway is completed with zeros.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint32_t word() {
        std::uint32_t value = 0;
        // Builds the value low byte first, one call per pass so that the order of reads is fixed:
        // 01 02 00 00 gives 0x201, or 513.
        for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(byte()) << (8 * i);
        return value;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// The model's copy of one queued record: the headers of the packet's first block and the samples
// of its blocks joined in order, widened to double.
struct Expected {
    int tag;
    double headerA;
    double headerB;
    std::vector<double> samples;
};

void check(bool condition) {
    if (!condition) std::abort();
}

// Samples come from arbitrary bits and may be NaN, which never equals itself, so they are compared
// by representation.
std::uint64_t bitsOf(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// One packet from the input, and what reading it back must give.
struct Tree {
    // Blocks sit behind pointers and each sample list keeps its own buffer when the outer vector
    // grows, so addresses taken while building stay valid.
    std::vector<std::unique_ptr<StreamBlock>> blocks;
    std::vector<std::vector<float>> samples;
    std::vector<StreamBlock*> pointers;
    StreamPacket packet{};
};

void deliver(Input& in, std::deque<Expected>& model) {
    const std::uint8_t shape = in.byte();
    const int tag = static_cast<int>(in.word());
    if (shape == 0xFF) {  // no packet at all: nothing may be queued
        qss::StreamDataCallback(tag, nullptr);
        return;
    }
    Tree tree;
    // One byte sets both the block count, 0 to 8, and whether the array is null: 0x83 is 131,
    // which gives 5 blocks and a null array.
    const std::uint32_t count = shape % 9u;
    const bool nullArray = (shape & 0x80u) != 0 && count != 0;
    Expected expected{tag, 0, 0, {}};
    for (std::uint32_t b = 0; b < count; ++b) {
        const std::uint8_t flags = in.byte();
        auto block = std::make_unique<StreamBlock>();
        // make_unique zeroes the block; this overwrites the zeros, so that whatever is not
        // assigned below holds a conspicuous pattern.
        std::memset(block.get(), 0xCD, sizeof(StreamBlock));
        block->headerA = in.word();
        block->headerB = in.word();
        std::vector<float> values(in.byte() % 65u);
        for (float& value : values) {
            const std::uint32_t bits = in.word();
            std::memcpy(&value, &bits, sizeof value);
        }
        tree.samples.push_back(std::move(values));
        block->sampleCount = static_cast<std::uint32_t>(tree.samples.back().size());
        block->samples = tree.samples.back().data();
        const bool nullBlock = (flags & 1u) != 0;
        const bool nullSamples = (flags & 2u) != 0;
        if (nullSamples) {
            block->samples = nullptr;
            block->sampleCount = 1000;  // claims samples it has not got
        }
        if (!nullArray && !nullBlock) {
            // Only block 0 supplies headers. If it is null they stay 0, even when later blocks add
            // samples.
            if (b == 0) {
                expected.headerA = block->headerA;
                expected.headerB = block->headerB;
            }
            if (!nullSamples) {
                for (float value : tree.samples.back()) expected.samples.push_back(value);
            }
        }
        // Must come before the move below, which leaves block empty.
        tree.pointers.push_back(nullBlock ? nullptr : block.get());
        tree.blocks.push_back(std::move(block));
    }
    tree.packet.blockCount = count;
    tree.packet.blocks = nullArray ? nullptr : tree.pointers.data();
    qss::StreamDataCallback(tag, &tree.packet);
    // A packet with no blocks or a null array still counts as one record, with zero headers and no
    // samples.
    model.push_back(std::move(expected));
}

void read(Input& in, std::deque<Expected>& model) {
    // Gives -16 to 15, rounding toward zero: 0x7F gives 15, 0xF8 gives -1, and -7 to 7 all give 0.
    const auto recordCount = static_cast<int>(static_cast<std::int8_t>(in.byte())) / 8;
    const auto capacity = static_cast<int>(static_cast<std::int8_t>(in.byte()));
    const std::uint8_t nulls = in.byte();
    const auto timeout = static_cast<int>(static_cast<std::int8_t>(in.byte()));

    // Exactly the sizes the contract asks for, so that any write past them
    // is a sanitizer report.
    const auto records = static_cast<std::size_t>(recordCount > 0 ? recordCount : 0);
    const auto slots = static_cast<std::size_t>(capacity > 0 ? capacity : 0);
    std::unique_ptr<double[]> a(new double[records]), b(new double[records]);
    std::unique_ptr<int[]> tags(new int[records]);
    std::unique_ptr<double[]> samples(new double[slots]);
    // A value no successful read reports, so an untouched output can be recognised.
    int recordsRead = -99;
    int samplesWritten = -99;

    // Null arguments need bit 6 as well as a bit from 0 to 5: 0x48 nulls recordsRead, while 0x08
    // nulls nothing.
    const bool anyNull = (nulls & 0x3Fu) != 0 && (nulls & 0x40u) != 0;
    auto pick = [&](auto* pointer, int bit) {
        return anyNull && (nulls & (1u << bit)) != 0 ? nullptr : pointer;
    };
    const int status = ReadStreamingData(recordCount, pick(a.get(), 0), pick(b.get(), 1),
                                         pick(tags.get(), 2), pick(&recordsRead, 3), capacity,
                                         pick(samples.get(), 4), pick(&samplesWritten, 5), timeout);
    // A refused read must leave the counts it was given alone and take no records; the model is
    // not popped, so the caller's count check covers the latter.
    if (anyNull) {
        check(status == ERR_NULL_ARGUMENT);
        if ((nulls & (1u << 3)) == 0) check(recordsRead == -99);
        if ((nulls & (1u << 5)) == 0) check(samplesWritten == -99);
        return;
    }
    check(status == 0);
    const std::size_t taken = records < model.size() ? records : model.size();
    check(recordsRead == static_cast<int>(taken));
    std::size_t at = 0;
    for (std::size_t r = 0; r < taken; ++r) {
        const Expected& e = model.front();
        check(tags[r] == e.tag);
        check(a[r] == e.headerA && b[r] == e.headerB);
        for (double value : e.samples) {
            if (at < slots) check(bitsOf(samples[at]) == bitsOf(value));
            // Counts past the capacity too, because a record is consumed whole even when its
            // samples do not fit. With 5 slots and records of 4 and 3 samples, it reaches 7, both
            // records go and samplesWritten is 5.
            ++at;
        }
        model.pop_front();
    }
    check(samplesWritten == static_cast<int>(at < slots ? at : slots));
}

}  // namespace

// The library's queue outlives a call while the model starts empty, so each run must end with the
// queue drained.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    std::deque<Expected> model;
    while (!in.empty()) {
        if (in.byte() % 4 != 3) {
            deliver(in, model);
        } else {
            read(in, model);
        }
        check(GetBufferCount() == static_cast<int>(model.size()));
        check(GetDroppedCount() == 0);
    }
    // Leave the queue empty for the next input.
    while (!model.empty()) {
        double a, b, sample;
        int tag, records = 0, written = 0;
        // One sample slot is enough, since excess samples are discarded with their record.
        check(ReadStreamingData(1, &a, &b, &tag, &records, 1, &sample, &written, 0) == 0);
        check(records == 1 && tag == model.front().tag);
        model.pop_front();
    }
    return 0;
}
