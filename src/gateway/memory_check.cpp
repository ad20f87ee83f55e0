#include "memory_check.h"

#include <cstdint>

#include "machine_memory.h"

namespace tarvex {

bool checkMemory(std::size_t needed, const char* what, CallError& error) {
    if (needed == SIZE_MAX)
        return fail(error, "Tarvex:tooLarge", "%s needs more than %zu bytes of memory.", what, SIZE_MAX - 1);
    // The smallest of the machine's memory and the process's limits, named in the message.
    const MemoryLimit available = machineMemoryLimit();
    if (needed > available.bytes)
        return fail(error, "Tarvex:tooLarge", "%s needs %zu bytes of memory; %s.", what, needed,
                    available.what.c_str());
    return true;
}

}  // namespace tarvex
