// Replaces the global operator new and delete of a test program with ones that
// count the heap bytes held, so that a test can compare an engine's reported
// memory with what it really allocates, and that can make one allocation of a
// worker thread fail. Include in exactly one source file of a program (it
// defines the replacement operators).
#ifndef TARVEX_TESTS_COUNTING_HEAP_H
#define TARVEX_TESTS_COUNTING_HEAP_H

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <thread>

namespace counting_heap {

inline std::atomic<std::size_t> liveBytes{0};
inline std::atomic<std::size_t> peakBytes{0};

// Allocations still to pass on threads other than the one that armed the
// failure before one throws std::bad_alloc (once); negative: none fails.
inline std::atomic<long> offThreadCountdown{-1};
inline std::thread::id armedBy;

// The allocation after `pass` more on other threads than this one fails.
inline void failOffThreadAllocation(long pass) {
    armedBy = std::this_thread::get_id();
    offThreadCountdown = pass;
}
inline void stopFailing() { offThreadCountdown = -1; }

// Each block carries its size in a header of max_align_t, so that the
// alignment operator new promises is kept.
constexpr std::size_t kHeader = alignof(std::max_align_t);

inline void* allocate(std::size_t n) {
    if (offThreadCountdown.load() >= 0 && std::this_thread::get_id() != armedBy && offThreadCountdown.fetch_sub(1) == 0)
        throw std::bad_alloc();
    void* block = std::malloc(n + kHeader);
    if (block == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = n;
    const std::size_t live = liveBytes.fetch_add(n) + n;
    std::size_t peak = peakBytes.load();
    while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
    }
    return static_cast<char*>(block) + kHeader;
}

inline void release(void* p) noexcept {
    if (p == nullptr) return;
    void* block = static_cast<char*>(p) - kHeader;
    liveBytes.fetch_sub(*static_cast<std::size_t*>(block));
    std::free(block);
}

inline void* allocateOrNull(std::size_t n) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}

// Heap use from the moment of construction: what is still held, and the most
// that was held at once.
class HeapWatch {
public:
    HeapWatch() : base_(liveBytes.load()) { peakBytes.store(base_); }
    std::size_t held() const { return liveBytes.load() - base_; }
    std::size_t peak() const { return peakBytes.load() - base_; }

private:
    std::size_t base_;
};

}  // namespace counting_heap

void* operator new(std::size_t n) { return counting_heap::allocate(n); }
void* operator new[](std::size_t n) { return counting_heap::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counting_heap::allocateOrNull(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counting_heap::allocateOrNull(n); }
void operator delete(void* p) noexcept { counting_heap::release(p); }
void operator delete[](void* p) noexcept { counting_heap::release(p); }
void operator delete(void* p, std::size_t) noexcept { counting_heap::release(p); }
void operator delete[](void* p, std::size_t) noexcept { counting_heap::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counting_heap::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counting_heap::release(p); }

#endif
