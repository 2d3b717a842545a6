// Every allocation the library makes for a record goes through here. One
// seam, so that tests can make any allocation fail, count what is still live,
// and catch an allocation made while a lock is held.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <type_traits>

namespace qss::heap {

struct Hooks {
    void* (*allocate)(std::size_t bytes) noexcept;
    void (*release)(void* block) noexcept;
    // Whether the data sources' records beyond the spares come from the
    // spares' slabs (slabs.h) rather than from `allocate`. Hooks that stand
    // in for the heap leave it false, and see every allocation.
    bool slabs = false;
};

// The hooks in force; defaults to the C runtime heap.
extern Hooks hooks;

inline void* allocate(std::size_t bytes) noexcept {
    return hooks.allocate(bytes);
}
// A piece of the spares' slabs goes back to its slab, whatever the hooks:
// the slabs may have made it before they were installed. Defined with the
// slabs; false for memory that is not theirs.
bool releaseToSlab(void* block) noexcept;
inline void release(void* block) noexcept {
    if (!releaseToSlab(block)) hooks.release(block);
}

// Destroys what `block` holds and frees it; null is ignored.
template <class T>
void destroy(T* block) noexcept {
    if (block == nullptr) return;
    block->~T();
    release(block);
}

// Destroys and frees a chain of blocks, from `first` up to `end` (not
// included) or to null; `next(block)` reads the link, before the block goes.
template <class T, class Next>
void releaseChain(T* first, const std::common_type_t<T>* end, Next next) noexcept {
    while (first != nullptr && first != end) {
        T* after = next(*first);
        destroy(first);
        first = after;
    }
}

// Replaces the hooks and returns the previous ones. Not thread-safe: swap
// only while no callback or read runs.
Hooks install(Hooks replacement) noexcept;

// Asks the C runtime's heap to give the memory it holds free back to the
// system (returnFreeHeapMemory); tests put a counter in its place. A reader
// calls it, outside every lock, after memory went back to the heap.
extern void (*giveBackFreeMemory)() noexcept;

// Sets `bytes` to count * size; false when that does not fit in size_t, which
// callers treat like a failed allocation.
inline bool byteCount(std::size_t count, std::size_t size, std::size_t& bytes) noexcept {
    if (size != 0 && count > static_cast<std::size_t>(-1) / size) return false;
    bytes = count * size;
    return true;
}

// Adds `more` to `bytes`; false when the sum does not fit in size_t.
inline bool addBytes(std::size_t& bytes, std::size_t more) noexcept {
    if (more > static_cast<std::size_t>(-1) - bytes) return false;
    bytes += more;
    return true;
}

}  // namespace qss::heap
