#include "machine_memory.h"

#include <cstdint>

namespace tarvex {

MemoryLimit machineMemoryLimit() {
    try {
        return smallestMemoryLimit(memoryLimits("", true));
    } catch (...) {  // out of memory for the descriptions: the call's own allocations will say so
        MemoryLimit unknown;
        unknown.bytes = SIZE_MAX;
        return unknown;
    }
}

}  // namespace tarvex
