// One description of a working array for both its size and its parts: the
// layouts of the engines place their buffers one after the other with take(),
// and the byte count of the whole is total(), never restated by hand.
#ifndef TARVEX_BUFFER_PLACER_H
#define TARVEX_BUFFER_PLACER_H

#include <cstddef>
#include <cstdint>

namespace tarvex {

class BufferPlacer {
public:
    // Every part starts on a multiple of `alignDoubles` doubles (8: a 64-byte
    // line, where the array itself starts on one).
    explicit BufferPlacer(std::size_t alignDoubles = 1) : align_(alignDoubles == 0 ? 1 : alignDoubles) {}

    // The offset, in doubles, of the next `doubles`; the sizes saturate at
    // SIZE_MAX, so an impossible size reads as too large, never as small.
    std::size_t take(std::size_t doubles) {
        const std::size_t here = at_;
        at_ = sum(at_, rounded(doubles));
        return here;
    }
    std::size_t total() const { return at_; }

private:
    static std::size_t sum(std::size_t a, std::size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }
    std::size_t rounded(std::size_t doubles) const {
        if (doubles > SIZE_MAX - (align_ - 1)) return SIZE_MAX;
        return (doubles + align_ - 1) / align_ * align_;
    }

    std::size_t align_;
    std::size_t at_ = 0;
};

}  // namespace tarvex

#endif
