// The one memory check of every function: what a call will hold, worked out
// before anything is allocated, against what the machine can give.
#ifndef TARVEX_MEMORY_CHECK_H
#define TARVEX_MEMORY_CHECK_H

#include <cstddef>

#include "call_error.h"

namespace tarvex {

// False with Tarvex:tooLarge, stating the bytes, when `needed` (SIZE_MAX:
// beyond counting) does not fit; `what` starts the message ("The call").
// Below 32 MiB nothing is read and the call goes ahead.
bool checkMemory(std::size_t needed, const char* what, CallError& error);

}  // namespace tarvex

#endif
