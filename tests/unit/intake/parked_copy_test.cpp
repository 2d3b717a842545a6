// A data source stopped in the middle of its copy: its thread faults on
// the packet's samples and stays there until the test lets it go, as a
// thread preempted, paged out or suspended inside its callback does. What
// readers see meanwhile, and what unload does with a copy under way.
#include <gtest/gtest.h>
#include <quorlan/streaming_server.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "intake/data_callback.h"
#include "packet_tree.h"
#include "platform/platform.h"
#include "probes.h"
#include "queue/record_queue.h"
#include "queue_fixture.h"
#include "read_arrays.h"
#include "spares/heap.h"
#include "spares/slabs.h"
#include "spares/spare_pool.h"
#include "test_heap.h"

namespace qss {
namespace {

// Samples on pages that nothing may read until the test opens them: the
// copy of a packet that holds them faults on its first sample, and the
// fault handler keeps the thread there until let go, then opens the pages
// and returns, and the copy goes on from the load that faulted. One at a
// time: the handler's state is the process's.
class ParkingSamples {
public:
    explicit ParkingSamples(std::size_t count) : count_(count) {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        bytes_ = (count * sizeof(float) + page - 1) / page * page;
        void* at =
            mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) std::_Exit(20);
        samples_ = static_cast<float*>(at);
        for (std::size_t i = 0; i < count; ++i) samples_[i] = static_cast<float>(i % 4096);
        begin_ = at;
        length_ = bytes_;
        parked_ = false;
        letGo_ = false;
        struct sigaction action = {};
        action.sa_sigaction = &onFault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &saved_);
        if (mprotect(at, bytes_, PROT_NONE) != 0) std::_Exit(21);
    }
    ~ParkingSamples() {
        sigaction(SIGSEGV, &saved_, nullptr);
        munmap(samples_, bytes_);
    }
    ParkingSamples(const ParkingSamples&) = delete;
    ParkingSamples& operator=(const ParkingSamples&) = delete;

    float* data() const noexcept { return samples_; }
    std::size_t count() const noexcept { return count_; }
    // Until a copy has faulted on the samples and stopped there.
    static void awaitParked() noexcept {
        while (!parked_.load()) std::this_thread::yield();
    }
    static void letGo() noexcept { letGo_.store(true); }

private:
    static void onFault(int, siginfo_t* info, void*) {
        auto* at = static_cast<unsigned char*>(info->si_addr);
        auto* begin = static_cast<unsigned char*>(begin_);
        if (at < begin || at >= begin + length_) {
            // Not ours: the default action, at the same load again.
            signal(SIGSEGV, SIG_DFL);
            return;
        }
        parked_.store(true);
        const timespec pause{0, 100000};
        while (!letGo_.load()) nanosleep(&pause, nullptr);
        mprotect(begin_, length_, PROT_READ | PROT_WRITE);
    }

    std::size_t count_;
    std::size_t bytes_ = 0;
    float* samples_ = nullptr;
    struct sigaction saved_ = {};
    static inline void* begin_ = nullptr;
    static inline std::size_t length_ = 0;
    static inline std::atomic<bool> parked_{false};
    static inline std::atomic<bool> letGo_{false};
};

// A packet of one block whose samples are the parking ones.
struct ParkingPacket {
    explicit ParkingPacket(const ParkingSamples& samples) {
        block.headerA = 5;
        block.headerB = 6;
        block.samples = samples.data();
        block.sampleCount = static_cast<std::uint32_t>(samples.count());
        packet.blockCount = 1;
        packet.blocks = &pointer;
    }
    StreamBlock block{};
    StreamBlock* pointer = &block;
    StreamPacket packet{};
};

// The stopped data source's packet: small enough to be copied whole before
// the callback claims a place, or copied straight into its record.
struct ParkedSize {
    const char* name;
    std::size_t samples;
};

// A data source stopped inside its copy, for as long as the test says, and
// another that streams on meanwhile on the test's thread.
class ParkedCopy : public test::QueueTest, public testing::WithParamInterface<ParkedSize> {
protected:
    void park(ParkingSamples& samples) {
        packet_ = std::make_unique<ParkingPacket>(samples);
        source_ = std::thread([this] { StreamDataCallback(99, &packet_->packet); });
        ParkingSamples::awaitParked();
    }
    void resume() {
        ParkingSamples::letGo();
        source_.join();
    }
    void TearDown() override {
        if (source_.joinable()) resume();
        test::QueueTest::TearDown();
    }
    std::unique_ptr<ParkingPacket> packet_;
    std::thread source_;
};

// A data source's thread stopped inside its callback (preempted for long,
// suspended, killed while it copies) holds up nobody else's records: the
// other data sources' records are counted and read while it is stopped,
// and its own arrives whole once it goes on.
TEST_P(ParkedCopy, HoldsUpNoOtherDataSourcesRecords) {
    const std::size_t n = GetParam().samples;
    ParkingSamples samples(n);
    park(samples);
    test::PacketTree other({{1, 2, test::ramp(16)}});
    for (int tag = 0; tag < 5; ++tag) StreamDataCallback(tag, other.get());
    EXPECT_EQ(GetBufferCount(), 5) << "records of a running data source, behind a stopped copy";
    test::ReadArrays arrays(16, n + 5 * 16);
    arrays.readAll();
    EXPECT_EQ(arrays.tagsRead(), (std::vector<int>{0, 1, 2, 3, 4}));

    resume();
    // Whatever came before, every record once, the stopped one whole.
    std::vector<int> all = arrays.tagsRead();
    test::ReadArrays rest(16, n + 5 * 16);
    rest.readAll();
    const std::vector<int> after = rest.tagsRead();
    all.insert(all.end(), after.begin(), after.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3, 4, 99}));
    std::size_t at = 0;
    for (int tag : after) {
        if (tag != 99) {
            at += 16;
            continue;
        }
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(rest.samples[at + i], i % 4096) << i;
    }
}

// And under a buffer limit: a reader that keeps up with a data source that
// streams on takes its records as they come, so their bytes never reach
// the limit, and none of its packets is dropped, however long the other
// data source stays stopped inside its copy.
TEST_P(ParkedCopy, LeavesAReaderThatKeepsUpNoDropsUnderALimit) {
    constexpr int kOneMiB = 1;
    const int limitBefore = SetBufferLimit(kOneMiB);
    const int droppedBefore = GetDroppedCount();
    ParkingSamples samples(GetParam().samples);
    park(samples);
    test::PacketTree other({{1, 2, test::ramp(1000)}});  // 4 KiB a record
    test::ReadArrays arrays(8, 8 * 1000);
    int read = 0;
    constexpr int kPackets = 1000;  // four limits' worth
    for (int tag = 0; tag < kPackets; ++tag) {
        StreamDataCallback(tag, other.get());
        if (tag % 8 == 7) {
            arrays.readAll();
            read += arrays.records;
        }
    }
    EXPECT_EQ(GetDroppedCount() - droppedBefore, 0);
    EXPECT_EQ(read, kPackets);
    resume();
    SetBufferLimit(limitBefore);
}

INSTANTIATE_TEST_SUITE_P(Intake, ParkedCopy,
                         testing::Values(ParkedSize{"staged before the claim", 256},
                                         ParkedSize{"copied into its record", 4096}),
                         test::CaseName());

// Where the parked copy's memory comes from.
enum class Memory {
    kSlab,     // a piece of a slab: no spare of its class waits
    kHeap,     // the heap, through the hooks (a host's heap)
    kSpare,    // a spare of a cached class, read back before
    kNoClass,  // a record larger than every class, from the heap
};

struct UnloadCase {
    const char* name;
    Memory memory;
    std::size_t samples;
};

void streamAndRead(std::size_t samples, int count) {
    test::PacketTree packet({{1, 2, test::ramp(samples)}});
    for (int i = 0; i < count; ++i) StreamDataCallback(i, packet.get());
    test::ReadArrays arrays(256);
    do {
        arrays.readAll();
    } while (arrays.records > 0);
}

// In a process of its own (the process's queue closes for good): records
// streamed and read before, so that the queue keeps spare segments ahead;
// then a data source stops inside its copy, another appends behind it, and
// the module unloads. The stopped copy then goes on, and must find its
// memory there; afterwards the records and the queue's segments must all be
// back, as they are when the copy was stopped anywhere else in the callback.
[[noreturn]] void unloadWithACopyParked(const UnloadCase& c) {
    // Through a heap that counts, but for the slabs, which only the
    // library's own heap uses.
    test::TestHeap* heap = c.memory != Memory::kSlab ? new test::TestHeap : nullptr;
    streamAndRead(c.memory == Memory::kSpare ? c.samples : 16, 3 * 1024 + 5);
    const std::int64_t allocationsBefore = heap != nullptr ? heap->allocations() : 0;

    ParkingSamples samples(c.samples);
    ParkingPacket parked(samples);
    std::atomic<bool> returned{false};
    std::thread source([&] {
        StreamDataCallback(99, &parked.packet);
        returned = true;
    });
    ParkingSamples::awaitParked();
    // The copy's memory came from where the case says.
    if (heap != nullptr &&
        (heap->allocations() != allocationsBefore) != (c.memory != Memory::kSpare)) {
        std::fprintf(stderr, "the parked copy's memory is not the case's\n");
        std::_Exit(22);
    }
    test::PacketTree behind({{1, 2, test::ramp(16)}});
    StreamDataCallback(100, behind.get());

    releaseAtUnload();
    ParkingSamples::letGo();
    source.join();

    const std::int64_t records = heap != nullptr ? heap->liveBlocks() : 0;
    const std::int64_t segments = test::RecordQueueProbe::segmentsLive();
    std::fprintf(stderr,
                 "copy returned %d; left after unload: %lld records, %lld segments (slabs in "
                 "use %u)\n",
                 returned.load() ? 1 : 0, static_cast<long long>(records),
                 static_cast<long long>(segments), slabArena().slabsInUse());
    std::_Exit(returned ? 0 : 3);
}

// Each child is a process of its own that runs this test alone, so that
// the queue's segments and the heap's blocks it counts are its own.
class UnloadWithACopyParked : public testing::TestWithParam<UnloadCase> {
protected:
    void SetUp() override {
        style_ = GTEST_FLAG_GET(death_test_style);
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    void TearDown() override { GTEST_FLAG_SET(death_test_style, style_); }
    std::string style_;
};

// The copy under way at unload writes into memory still there, whichever
// it came from, and the callback returns: the child reaches its end (a
// write into memory that went back faults, or is caught by the sanitizer).
TEST_P(UnloadWithACopyParked, FinishesIntoMemoryStillThere) {
    EXPECT_EXIT(unloadWithACopyParked(GetParam()), testing::ExitedWithCode(0), "copy returned 1");
}

// And once it has, the records and the queue's segments are all back, as
// they are when a data source stops anywhere else in its callback: a data
// source that is slow inside its copy is no append that never finishes.
TEST_P(UnloadWithACopyParked, LeavesNothingAllocatedOnceTheCopyIsDone) {
    EXPECT_EXIT(unloadWithACopyParked(GetParam()), testing::ExitedWithCode(0),
                "left after unload: 0 records, 0 segments");
}

// The close's clock for a data source that goes on inside the grace: its
// first pause lets the copy go on, and time stands still until the
// callback has returned.
std::atomic<bool> parkedReturned{false};
std::int64_t stillUntilReturned() noexcept {
    return parkedReturned.load() ? std::int64_t{1} << 40 : 0;
}
void letTheCopyGoOn() noexcept {
    ParkingSamples::letGo();
    std::this_thread::yield();
}

// In a process of its own, unload while a data source is inside its copy,
// which goes on and stores while the close gives it its grace: the close
// then frees its record with the rest, and every segment.
[[noreturn]] void unloadAsAParkedCopyFinishes() {
    auto* heap = new test::TestHeap;
    streamAndRead(16, 3 * 1024 + 5);
    ParkingSamples samples(1024);
    ParkingPacket parked(samples);
    std::thread source([&] {
        StreamDataCallback(99, &parked.packet);
        parkedReturned = true;
    });
    ParkingSamples::awaitParked();
    // What releaseAtUnload does, with the close on the clock above.
    recordQueue().close(CloseClock(&stillUntilReturned, &letTheCopyGoOn));
    sparePool().close();
    ParkingSamples::letGo();  // a close that gave it no grace let it go on after
    source.join();
    std::fprintf(stderr, "left after unload: %lld records, %lld segments\n",
                 static_cast<long long>(heap->liveBlocks()),
                 static_cast<long long>(test::RecordQueueProbe::segmentsLive()));
    std::_Exit(0);
}

TEST(UnloadAsACopyFinishes, LeavesNothingAllocated) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(unloadAsAParkedCopyFinishes(), testing::ExitedWithCode(0),
                "left after unload: 0 records, 0 segments");
    GTEST_FLAG_SET(death_test_style, style);
}

// A heap that stops the data source's thread in its first allocation, the
// record's memory, until let go: the callback then stands between taking
// its memory and claiming its place. It counts the blocks it holds.
struct StoppingHeap {
    static inline std::atomic<bool> stopped{false};
    static inline std::atomic<bool> goOn{false};
    static inline std::atomic<int> live{0};
    static void* allocate(std::size_t bytes) noexcept {
        if (!stopped.exchange(true)) {
            while (!goOn.load()) std::this_thread::yield();
        }
        ++live;
        return std::malloc(bytes);
    }
    static void release(void* block) noexcept {
        --live;
        std::free(block);
    }
};

// In a process of its own, unload lands between a data source taking its
// record's memory and claiming its place: the claim is refused, and the
// memory goes back, uncopied, with no drop counted.
[[noreturn]] void unloadBeforeTheClaim() {
    heap::install({&StoppingHeap::allocate, &StoppingHeap::release, false});
    test::PacketTree packet({{1, 2, test::ramp(1024)}});
    std::thread source([&] { StreamDataCallback(99, packet.get()); });
    while (!StoppingHeap::stopped.load()) std::this_thread::yield();
    const int dropped = GetDroppedCount();
    releaseAtUnload();
    StoppingHeap::goOn = true;
    source.join();
    std::fprintf(stderr, "after unload: %d blocks held, %d dropped, %d queued\n",
                 StoppingHeap::live.load(), GetDroppedCount() - dropped, GetBufferCount());
    std::_Exit(0);
}

TEST(UnloadBeforeTheClaim, GivesTheMemoryBackUncountedAsADrop) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(unloadBeforeTheClaim(), testing::ExitedWithCode(0),
                "after unload: 0 blocks held, 0 dropped, 0 queued");
    GTEST_FLAG_SET(death_test_style, style);
}

INSTANTIATE_TEST_SUITE_P(Intake, UnloadWithACopyParked,
                         testing::Values(UnloadCase{"a piece of a slab", Memory::kSlab, 1024},
                                         UnloadCase{"the heap", Memory::kHeap, 1024},
                                         UnloadCase{"a spare", Memory::kSpare, 1024},
                                         UnloadCase{"a record of no class", Memory::kNoClass,
                                                    std::size_t{2} << 20}),
                         test::CaseName());

}  // namespace
}  // namespace qss
