// Reading a fuzzer's input bytes as a stream of choices. Past the end every
// read gives zero, so any byte string (the empty one included) decodes to
// something, and a truncated input decodes to a prefix of the same choices.
#ifndef TARVEX_FUZZ_BYTES_H
#define TARVEX_FUZZ_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarvexfuzz {

class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }

    std::uint16_t u16() {
        const std::uint16_t low = byte();
        return static_cast<std::uint16_t>(low | (byte() << 8));
    }

    std::uint32_t u32() {
        const std::uint32_t low = u16();
        return low | (static_cast<std::uint32_t>(u16()) << 16);
    }

    // Eight bytes as the bit pattern of a double (NaNs, infinities and
    // subnormals included).
    double bitsAsDouble() {
        std::uint64_t bits = u32();
        bits |= static_cast<std::uint64_t>(u32()) << 32;
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    // One entry of a table, chosen by the next byte.
    template <class T, std::size_t N>
    const T& pick(const T (&table)[N]) {
        return table[byte() % N];
    }

    std::size_t remaining() const { return size_ - position_; }

    // The bytes not read yet (the reader then counts as exhausted).
    const std::uint8_t* rest(std::size_t& count) {
        count = size_ - position_;
        const std::uint8_t* start = data_ + position_;
        position_ = size_;
        return start;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

}  // namespace tarvexfuzz

#endif
