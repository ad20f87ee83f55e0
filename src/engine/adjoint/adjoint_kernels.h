// Kernels of the adjoint engine, one set per instruction set: the dense
// products and the whole per-step accumulation. Every output entry is one
// sum over its inner index in ascending order, from 0 or from the entry's old
// value; vectors run across independent entries only, so every set gives the
// same bits.
#ifndef TARVEX_ADJOINT_KERNELS_H
#define TARVEX_ADJOINT_KERNELS_H

#include <cstddef>

#include "instruction_sets.h"

namespace tarvex {
namespace adjoint_detail {

// A plan's arrays as plain pointers (row-major dim x dim matrices).
struct PlanView {
    std::size_t dim, numLag, stackRows;
    const double* powers;            // A^0 .. A^numLag, matrix k at k * dim * dim
    const double* transposedPowers;  // (A^k)' for k = 1 .. numLag, at (k - 1) * dim * dim
    const double* weight;            // invLambda
    const double* transposedWeight;  // invLambda'
    const double* stacks;            // covariance stacks, stack m at (m - 1) * stackRows * dim
};

// Step t's data: xtp1 and xt (dim), posMeanE (dimE) and the column-major
// posCovE page (dimE x dimE); the page of the step computed next, or null.
struct StepView {
    const double* xtp1;
    const double* xt;
    const double* mean;
    const double* page;
    const double* nextPage;
};

// Z (rows x cols) = X (rows x inner) * Y (inner x cols), or Z += X * Y when
// accumulate. Row-major and contiguous; Z must not overlap X or Y.
typedef void (*MultiplyFn)(const double* X, const double* Y, double* Z, std::size_t rows, std::size_t inner,
                           std::size_t cols, bool accumulate);

// The gradient of one step, row-major at G (the step's column-major result).
// dim >= 1. The scratch holds, in this order, six vectors of dim and for
// numLag >= 2 two dim x dim chain matrices and the page rows (numLag - 1
// blocks of dim x stackRows).
typedef void (*StepFn)(const PlanView& plan, const StepView& step, double* scratch, double* G);

struct AdjointIsa {
    const char* name;
    MultiplyFn multiply;
    StepFn step;
};

const AdjointIsa& baselineIsa();  // SSE2, every x86-64 processor
const AdjointIsa& avx2Isa();      // only where AVX2 runs (instruction_sets.h)

// The widest of the two sets that `wanted` and the machine allow: AVX2 for
// AVX2 and wider where it runs, otherwise SSE2.
const AdjointIsa& kernelsFor(InstructionSet wanted);

// The AVX2 kernels (adjoint_kernels_avx2.cpp, compiled for AVX2 alone):
// reached through avx2Isa() only.
namespace avx2_kernels {
void multiply(const double* X, const double* Y, double* Z, std::size_t rows, std::size_t inner, std::size_t cols,
              bool accumulate);
void step(const PlanView& plan, const StepView& step, double* scratch, double* G);
}  // namespace avx2_kernels

}  // namespace adjoint_detail
}  // namespace tarvex

#endif
