#include "memory_check.h"

#include <cstdint>

#include "machine_memory.h"

namespace tarvex {

namespace {

// Calls that need less than this are not checked: reading the limits takes
// some thirty system calls (about 80 us, most of a small call), and an
// allocation this small that still fails ends in Tarvex:outOfMemory anyway.
constexpr std::size_t kUncheckedBytes = std::size_t(32) << 20;

}  // namespace

bool checkMemory(std::size_t needed, const char* what, CallError& error) {
    if (needed == SIZE_MAX)
        return fail(error, "Tarvex:tooLarge", "%s needs more than %zu bytes of memory.", what, SIZE_MAX - 1);
    if (needed < kUncheckedBytes) return true;
    // The smallest of the machine's memory and the process's limits, named in the message.
    const MemoryLimit available = machineMemoryLimit();
    if (needed > available.bytes)
        return fail(error, "Tarvex:tooLarge", "%s needs %zu bytes of memory; %s.", what, needed,
                    available.what.c_str());
    return true;
}

}  // namespace tarvex
