#include "machine_memory.h"

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tarvex {

std::size_t machineMemoryBytes() {
#if defined(_WIN32)
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return SIZE_MAX;
    return static_cast<std::size_t>(status.ullTotalPhys);
#else
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return SIZE_MAX;
    std::size_t bytes;
    if (__builtin_mul_overflow(static_cast<std::size_t>(pages), static_cast<std::size_t>(pageSize), &bytes))
        return SIZE_MAX;
    return bytes;
#endif
}

}  // namespace tarvex
