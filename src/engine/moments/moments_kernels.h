// The moments' vector loops, one set per instruction set (SSE2, AVX2,
// AVX-512) from one body (moments_kernel_body.h). Each output entry is one
// sum in a fixed order, the steps of a group added one after the other in
// the order given; vectors run across independent entries only, and the
// multiply and the add are separate instructions, so every set gives the
// same bits.
#ifndef TARVEX_MOMENTS_KERNELS_H
#define TARVEX_MOMENTS_KERNELS_H

#include <cstddef>

#include "instruction_sets.h"

namespace tarvex {
namespace moments_detail {

// Most steps one kernel call adds (a group); every entry is loaded and
// stored once per group.
constexpr std::size_t kMaxGroupSteps = 8;
// Rows of the product sums are padded to a multiple of this many doubles,
// the widest vector (every set's width divides it).
constexpr std::size_t kRowPadding = 8;

// The terms of one group of up to kMaxGroupSteps steps (g < steps), added to
// a slot:
//   row products: for r < rows and j from r rounded down to the set's width
//   up to width (a multiple of kRowPadding),
//     rowSums[r * stride + j] += s_gr * z_g[j],  z_g = z + g * zStride,
//     s_gr = scales[g * rows + r];
//   pages (dimE x dimE, column-major, k = p + q * dimE < dimE * dimE):
//     pageSums[k] += u_g[k],  u_g[k] = pages[g][k], centred
//     pages[g][k] + means[g][q] * means[g][p], times weights[g] (after the
//     sum) when weights is not null.
// Every entry takes the terms of g = 0, 1, ... in turn, each added on its own
// ((sum + t_0) + t_1) + ...: the bits of one step at a time.
struct GroupTerms {
    double* rowSums;
    std::size_t stride, rows, width;
    const double* z;
    std::size_t zStride;
    const double* scales;
    double* pageSums;
    std::size_t dimE;
    const double* const* pages;
    const double* const* means;
    const double* weights;
    bool centered;
    std::size_t steps;
};
typedef void (*AddGroupFn)(const GroupTerms& group);

// Whether all of p[0 .. n) are finite.
typedef bool (*AllFiniteFn)(const double* p, std::size_t n);

// to[0 .. n) = from[0 .. n) (a step's states and mean into z: shorter than a
// library call's overhead).
typedef void (*CopyFn)(double* to, const double* from, std::size_t n);

struct MomentsKernels {
    const char* name;
    AddGroupFn addGroup;
    AllFiniteFn allFinite;
    CopyFn copy;
};

// The kernels of runnableInstructionSet(set): `set` where the processor has
// it, otherwise the widest narrower set that runs.
const MomentsKernels& momentsKernels(InstructionSet set);

// The wider sets (moments_kernels_avx2.cpp, moments_kernels_avx512.cpp, each
// the one unit compiled for its set): reached through momentsKernels only.
namespace avx2_kernels {
void addGroup(const GroupTerms& group);
bool allFinite(const double* p, std::size_t n);
void copy(double* to, const double* from, std::size_t n);
}  // namespace avx2_kernels
namespace avx512_kernels {
void addGroup(const GroupTerms& group);
bool allFinite(const double* p, std::size_t n);
void copy(double* to, const double* from, std::size_t n);
}  // namespace avx512_kernels

}  // namespace moments_detail
}  // namespace tarvex

#endif
