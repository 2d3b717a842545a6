#include "test_heap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/platform.h"
#include "probes.h"
#include "spares/spare_pool.h"

namespace qss::test {
namespace {

// The heap's one question to the locks; its one reach into the spares is
// dropSpares (probes.h).
bool aLibraryLockIsHeld() noexcept {
    return lockcheck::locksHeldByThisThread() != 0;
}

// Blocks kept poisoned before they really go back: enough that a record
// read late finds its memory still poisoned, not handed out again.
constexpr std::size_t kQuarantined = 20000;

struct Block {
    std::size_t bytes;
    std::size_t serial;
};

struct State {
    std::atomic<bool> installed{false};
    TestHeap::Watch watch = TestHeap::kCount;  // set while nothing allocates
    std::atomic<std::int64_t> live{0};
    std::atomic<std::int64_t> calls{0};
    std::atomic<std::int64_t> underLock{0};
    std::atomic<std::int64_t> failFirst{TestHeap::kNever};
    std::atomic<std::int64_t> failEvery{0};
    std::atomic<std::int64_t> failTimes{0};
    std::atomic<std::int64_t> failed{0};
    std::atomic<std::int64_t> freedTwice{0};
    // With kSizes, under the lock: the blocks handed out, those that went
    // back since, and with kPoison those kept poisoned.
    std::mutex lock;
    std::unordered_map<const void*, Block> blocks;
    std::unordered_set<const void*> gone;
    std::deque<void*> quarantine;
    std::size_t made = 0;
};

State& state() {
    static State value;
    return value;
}

bool scheduledToFail(const State& s, std::int64_t call) noexcept {
    const std::int64_t first = s.failFirst.load();
    if (first == TestHeap::kNever || call < first) return false;
    const std::int64_t every = s.failEvery.load();
    if (every == 0) return call == first;
    return (call - first) % every == 0 && (call - first) / every < s.failTimes.load();
}

void* allocate(std::size_t bytes) noexcept {
    State& s = state();
    if (aLibraryLockIsHeld()) ++s.underLock;
    if (scheduledToFail(s, ++s.calls)) {
        ++s.failed;
        return nullptr;
    }
    void* block = std::malloc(bytes);
    if (block == nullptr) return nullptr;
    if (s.watch != TestHeap::kCount) {
        std::lock_guard<std::mutex> guard(s.lock);
        s.blocks[block] = {bytes, ++s.made};
        s.gone.erase(block);
    }
    ++s.live;
    return block;
}

// Forgets a block that went back, and returns the one to free now: that
// block, or with kPoison the oldest kept; null for none.
void* takeBack(State& s, void* block) noexcept {
    std::lock_guard<std::mutex> guard(s.lock);
    const auto found = s.blocks.find(block);
    if (found == s.blocks.end()) {
        if (s.gone.count(block) == 0) return block;  // made before this heap was installed
        ++s.freedTwice;
        return nullptr;  // freeing it again would crash
    }
    const std::size_t bytes = found->second.bytes;
    s.blocks.erase(found);
    s.gone.insert(block);
    --s.live;
    if (s.watch != TestHeap::kPoison) return block;
    std::memset(block, TestHeap::kPoisonByte, bytes);
    s.quarantine.push_back(block);
    if (s.quarantine.size() <= kQuarantined) return nullptr;
    void* oldest = s.quarantine.front();
    s.quarantine.pop_front();
    return oldest;
}

void release(void* block) noexcept {
    State& s = state();
    if (aLibraryLockIsHeld()) ++s.underLock;
    if (block == nullptr) return;
    if (s.watch != TestHeap::kCount) {
        std::free(takeBack(s, block));
        return;
    }
    --s.live;
    std::free(block);
}

// The block handed out that starts at `block`; zeros if none does.
Block blockAt(const void* block) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    const auto found = s.blocks.find(block);
    return found == s.blocks.end() ? Block{0, 0} : found->second;
}

}  // namespace

TestHeap::TestHeap(Watch watch) {
    State& s = state();
    if (s.installed.exchange(true)) std::abort();  // one at a time
    dropSpares();
    s.watch = watch;
    s.live = 0;
    s.calls = 0;
    s.underLock = 0;
    s.freedTwice = 0;
    failAllocations({});
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.blocks.clear();
        s.gone.clear();
        s.made = 0;
    }
    previous_ = heap::install({&allocate, &release});
}

TestHeap::~TestHeap() {
    dropSpares();
    heap::install(previous_);
    State& s = state();
    std::deque<void*> kept;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        kept.swap(s.quarantine);
    }
    for (void* block : kept) std::free(block);
    EXPECT_EQ(s.freedTwice.load(), 0) << "blocks freed twice";
    s.installed = false;
}

std::int64_t TestHeap::liveBlocks() const noexcept {
    return state().live.load();
}

std::int64_t TestHeap::allocations() const noexcept {
    return state().calls.load();
}

std::int64_t TestHeap::callsUnderLock() const noexcept {
    return state().underLock.load();
}

void TestHeap::failAllocations(Failures failures) noexcept {
    State& s = state();
    s.failFirst = kNever;
    s.calls = 0;
    s.failed = 0;
    s.failEvery = failures.every;
    s.failTimes = failures.times;
    s.failFirst = failures.first;
}

std::int64_t TestHeap::failed() const noexcept {
    return state().failed.load();
}

std::size_t TestHeap::sizeOf(const void* block) const {
    return blockAt(block).bytes;
}

std::size_t TestHeap::serialOf(const void* block) const {
    return blockAt(block).serial;
}

std::int64_t TestHeap::freedTwice() const noexcept {
    return state().freedTwice.load();
}

bool TestHeap::freed(const void* block) const {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.gone.count(block) != 0;
}

}  // namespace qss::test
