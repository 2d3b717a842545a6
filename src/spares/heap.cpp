/*
 * Keeps the allocation hooks in force: malloc and free until install() swaps them.
 */
#include "spares/heap.h"

#include "platform/platform.h"

namespace qss::heap {
namespace {

void* cAllocate(std::size_t bytes) noexcept {
    return std::malloc(bytes);
}
void cRelease(void* block) noexcept {
    std::free(block);
}

}  // namespace

Hooks hooks{&cAllocate, &cRelease, true};

void (*giveBackFreeMemory)() noexcept = &returnFreeHeapMemory;

Hooks install(Hooks replacement) noexcept {
    Hooks previous = hooks;
    // Blocks still live from the old hooks now go to the new release.
    hooks = replacement;
    return previous;
}

}  // namespace qss::heap
