// Small dense products of the summed objective, row-major with leading
// dimensions. Every output entry is one sum over the inner index in ascending
// order, started from 0 or from the entry's old value; blocking and vector
// width only decide which entries are computed together, so the bits are the
// same on every compiler and machine (no FMA: the builds forbid contraction).
#ifndef TARVEX_DENSE_KERNELS_H
#define TARVEX_DENSE_KERNELS_H

#include <cstddef>

namespace tarvex {

// A row-major view: element (i, j) at data[i * ld + j].
struct ConstView {
    const double* data;
    std::size_t ld;
};
struct View {
    double* data;
    std::size_t ld;
};

enum class Accumulate { no, yes };

// Z (rows x cols) = X (rows x inner) * Y (inner x cols), or Z += X * Y. Z must
// not overlap X or Y. `pack` holds packedDoubles(inner) doubles.
void multiplyInto(ConstView X, ConstView Y, View Z, std::size_t rows, std::size_t inner, std::size_t cols,
                  Accumulate accumulate, double* pack);

std::size_t packedDoubles(std::size_t inner);

// The multiply-adds of one multiplyInto call (for the benchmarks).
inline double multiplyAdds(std::size_t rows, std::size_t inner, std::size_t cols) {
    return static_cast<double>(rows) * static_cast<double>(inner) * static_cast<double>(cols);
}

}  // namespace tarvex

#endif
