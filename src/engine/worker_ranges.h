// Contiguous ranges of work on threads of their own: the one way the call
// driver and the moments split their steps or blocks over workers.
#ifndef TARVEX_WORKER_RANGES_H
#define TARVEX_WORKER_RANGES_H

#include <cstddef>
#include <functional>

#include "interrupt.h"

namespace tarvex {

// Splits [0, count) into `workers` contiguous ranges, range w being
// [count * w / workers, count * (w + 1) / workers); the first runs on the
// calling thread, each other on a thread of its own. Returns once every
// thread has been joined, then rethrows the first exception of any range (in
// range order). With an interrupt, the calling thread keeps asking the host
// while it waits for the workers, and a failure to start a thread asks the
// started ones to stop.
void forEachRange(std::size_t count, unsigned workers, const std::function<void(std::size_t, std::size_t)>& run,
                  CallInterrupt* interrupt = nullptr);

}  // namespace tarvex

#endif
