// Working memory of the summed objective, kept between calls. A block fresh
// from the system costs a page fault per 4 KiB page when first touched, at
// dim 50 more than the arithmetic of an evaluation; a call from the host
// makes its plan anew each time. So a SummedBuffer takes its block from a
// cache of the last blocks given back (the smallest that fits, if it is at
// most half as large again as asked), and gives it back when it ends: repeated plans of
// the same sizes reuse pages that are already mapped. The cache keeps at most
// four blocks and 64 MiB; it is released when the module unloads, or by
// releaseSummedBuffers. Thread-safe.
#ifndef TARVEX_SUMMED_BUFFERS_H
#define TARVEX_SUMMED_BUFFERS_H

#include <cstddef>

namespace tarvex {

// A block of doubles whose start is aligned to 64 bytes. Its contents are
// whatever the last user left: every reader writes before it reads.
class SummedBuffer {
public:
    SummedBuffer() = default;
    explicit SummedBuffer(std::size_t doubles);
    SummedBuffer(SummedBuffer&& other) noexcept;
    SummedBuffer& operator=(SummedBuffer&& other) noexcept;
    SummedBuffer(const SummedBuffer&) = delete;
    SummedBuffer& operator=(const SummedBuffer&) = delete;
    ~SummedBuffer();

    double* data() const { return aligned_; }
    std::size_t doubles() const { return capacity_; }

private:
    void giveBack() noexcept;

    double* block_ = nullptr;  // as new[] returned it
    double* aligned_ = nullptr;
    std::size_t capacity_ = 0;  // doubles from aligned_
};

// Heap bytes of a block of `doubles` (the alignment's slack included);
// saturates at SIZE_MAX.
std::size_t summedBufferBytes(std::size_t doubles);

// Frees every cached block (the module's unload does the same).
void releaseSummedBuffers();

// Heap bytes the cache holds.
std::size_t summedCachedBytes();

}  // namespace tarvex

#endif
