// The exact engine's SSE2 contractions (every x86-64 processor) from the
// shared body exact_kernel_body.h, the table of each kernel set and the
// choice among them (instruction_sets.h makes the processor check).
// The AVX2 copy of the body is exact_kernels_avx2.cpp, the one unit compiled
// for AVX2, so everything else stays baseline x86-64 and the choice is made at
// run time. Separate multiply and add (never FMA), every sum in the order the
// reference engine uses.
#include "exact/exact_kernels.h"

#include <emmintrin.h>

#include <atomic>

#include "portability.h"

namespace tarvex {
namespace exact_detail {

namespace {

namespace sse2 {
#include "vector_ops_sse2.h"
constexpr std::size_t kTileSteps = 2;
#include "exact/exact_kernel_body.h"
}  // namespace sse2

static_assert(kMaxTileSteps % sse2::kTileSteps == 0 && kMaxTileSteps % avx2_kernels::kTileSteps == 0, "tile rows");

}  // namespace

const ExactIsa& baselineIsa() {
    static const ExactIsa isa{"sse2", sse2::kTileSteps, sse2::traceTile, sse2::traceTilePacked, sse2::combineRows};
    return isa;
}

const ExactIsa& avx2Isa() {
    static const ExactIsa isa{"avx2", avx2_kernels::kTileSteps, avx2_kernels::traceTile, avx2_kernels::traceTilePacked,
                              avx2_kernels::combineRows};
    return isa;
}

const ExactIsa& kernelsFor(InstructionSet wanted) {
    return runnableInstructionSet(wanted) == InstructionSet::sse2 ? baselineIsa() : avx2Isa();
}

}  // namespace exact_detail

}  // namespace tarvex
