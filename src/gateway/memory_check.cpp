#include "memory_check.h"

#include <cstdint>

#include "machine_memory.h"

namespace tarvex {

bool checkMemory(std::size_t needed, const char* what, CallError& error) {
    const std::size_t available = machineMemoryBytes();
    if (needed == SIZE_MAX)
        return fail(error, "Tarvex:tooLarge", "%s needs more than %zu bytes of memory.", what, SIZE_MAX - 1);
    if (needed > available)
        return fail(error, "Tarvex:tooLarge", "%s needs %zu bytes of memory; the machine has %zu.", what, needed,
                    available);
    return true;
}

}  // namespace tarvex
