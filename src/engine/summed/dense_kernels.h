// Small dense products of the summed objective, row-major with leading
// dimensions. Every output entry is one sum over the inner index in ascending
// order, started from 0 or from the entry's old value; blocking and vector
// width only decide which entries are computed together, so the bits are the
// same on every compiler, machine and instruction set (no FMA: the builds
// forbid contraction and the kernels multiply and add separately).
#ifndef TARVEX_DENSE_KERNELS_H
#define TARVEX_DENSE_KERNELS_H

#include <cstddef>

#include "instruction_sets.h"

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
// not overlap X or Y. `pack` is the call's scratch of packedDoubles(inner)
// doubles (one per concurrent call; null where that is 0). Runs the products
// of the widest instruction set that runs here (chosen once). Nothing
// outside the rows x inner, inner x cols and rows x cols entries of the
// views is read or written.
void multiplyInto(ConstView X, ConstView Y, View Z, std::size_t rows, std::size_t inner, std::size_t cols,
                  Accumulate accumulate, double* pack);

// The scratch multiplyInto needs for an inner size, the same for every
// instruction set: 0 today (the tiles broadcast X from its rows).
std::size_t packedDoubles(std::size_t inner);

// Every instruction set's row tile divides this: a product split into blocks
// whose rows are multiples of it runs whole tiles only in every block but the
// last, as it does in one call. Give the rows left over to the last block: a
// block of one to three rows runs at a fraction of the speed of the others.
constexpr std::size_t kDenseRowTile = 8;

// The products of one instruction set (the tests and benchmarks compare
// them): `set` where it runs, otherwise the widest narrower set that does
// (runnableInstructionSet). Same contract as multiplyInto.
void multiplyIntoWith(InstructionSet set, ConstView X, ConstView Y, View Z, std::size_t rows, std::size_t inner,
                      std::size_t cols, Accumulate accumulate, double* pack);

// The products compiled for AVX2 (dense_kernels_avx2.cpp) and AVX-512
// (dense_kernels_avx512.cpp), each unit compiled for its set alone: reached
// through multiplyIntoWith once instruction_sets.h said the set runs.
namespace dense_detail {
namespace avx2_kernels {
void multiplyInto(ConstView X, ConstView Y, View Z, std::size_t rows, std::size_t inner, std::size_t cols,
                  bool accumulate);
}  // namespace avx2_kernels
namespace avx512_kernels {
void multiplyInto(ConstView X, ConstView Y, View Z, std::size_t rows, std::size_t inner, std::size_t cols,
                  bool accumulate);
}  // namespace avx512_kernels
}  // namespace dense_detail

// The multiply-adds of one multiplyInto call (for the benchmarks).
inline double multiplyAdds(std::size_t rows, std::size_t inner, std::size_t cols) {
    return static_cast<double>(rows) * static_cast<double>(inner) * static_cast<double>(cols);
}

}  // namespace tarvex

#endif
