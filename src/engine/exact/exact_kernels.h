// Contractions of the exact engine, one set per instruction set. Each output
// is one sum in a fixed order; vectors run across independent outputs only,
// so every set gives the same bits.
#ifndef TARVEX_EXACT_KERNELS_H
#define TARVEX_EXACT_KERNELS_H

#include <cstddef>

#include "instruction_sets.h"

namespace tarvex {
namespace exact_detail {

// Entries per panel: tables hold eight entries side by side, [row][term][lane].
constexpr std::size_t kLanes = 8;
// Most steps one trace tile takes (the row count of the widest set; every
// set's row count divides it).
constexpr std::size_t kMaxTileSteps = 6;

// out[r * 8 + lane] = ((out[r * 8 + lane] + X_0) + X_1) + ... + X_(rows-1)
// (a trace from +0 when out starts zeroed, or its rows in several calls), with
//   X_p = (+0 + left[r][p*n] * table[(p*n) * 8 + lane]) + ... ascending to
//   left[r][p*n + n-1] * table[(p*n + n-1) * 8 + lane],
// for r < tileSteps: the trace of prod(Left_r, Table_lane) when left[r] holds
// Left_r row-major and table holds Table_lane(s, p) at (p*n + s) * 8 + lane.
typedef void (*TraceTileFn)(const double* const* left, std::size_t rows, std::size_t n, const double* table,
                            double* out);

// The same sums with the left factors packed: packed[(p*n + s) * tileSteps + r]
// holds left[r][p*n + s].
typedef void (*TraceTilePackedFn)(const double* packed, std::size_t rows, std::size_t n, const double* table,
                                  double* out);

// out[c] = (+0 + rows[c] * coef[0]) + rows[stride + c] * coef[1] + ... for
// c < n, the sum ascending over count rows.
typedef void (*CombineRowsFn)(const double* rows, std::size_t stride, const double* coef, std::size_t count,
                              std::size_t n, double* out);

struct ExactIsa {
    const char* name;
    std::size_t tileSteps;  // rows of left factors per trace tile
    TraceTileFn traceTile;
    TraceTilePackedFn traceTilePacked;
    CombineRowsFn combineRows;
};

const ExactIsa& baselineIsa();  // SSE2, every x86-64 processor
const ExactIsa& avx2Isa();      // only where AVX2 runs (instruction_sets.h)

// The widest of the two sets that `wanted` and the machine allow: AVX2 for
// AVX2 and wider where it runs, otherwise SSE2.
const ExactIsa& kernelsFor(InstructionSet wanted);

// The AVX2 contractions (exact_kernels_avx2.cpp, the one unit compiled for
// AVX2): reached through avx2Isa() only.
namespace avx2_kernels {
constexpr std::size_t kTileSteps = 6;
void traceTile(const double* const* left, std::size_t rows, std::size_t n, const double* table, double* out);
void traceTilePacked(const double* packed, std::size_t rows, std::size_t n, const double* table, double* out);
void combineRows(const double* rows, std::size_t stride, const double* coef, std::size_t count, std::size_t n,
                 double* out);
}  // namespace avx2_kernels

}  // namespace exact_detail
}  // namespace tarvex

#endif
