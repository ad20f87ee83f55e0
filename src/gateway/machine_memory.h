#ifndef TARVEX_MACHINE_MEMORY_H
#define TARVEX_MACHINE_MEMORY_H

#include <cstddef>

#include "memory_limits.h"

namespace tarvex {

// The smallest of the machine's memory and the limits the process runs under
// (memory_limits.h), with its description; SIZE_MAX bytes when none is known.
MemoryLimit machineMemoryLimit();

}  // namespace tarvex

#endif
