#ifndef TARVEX_MACHINE_MEMORY_H
#define TARVEX_MACHINE_MEMORY_H

#include <cstddef>

namespace tarvex {

// Physical memory of the machine in bytes; SIZE_MAX when it cannot be told.
std::size_t machineMemoryBytes();

}  // namespace tarvex

#endif
