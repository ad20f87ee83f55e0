// The exact engine's contractions for SSE2 and AVX2 from one body
// (exact_kernel_body.h): GCC vector extensions, separate multiply and add
// (never FMA; -ffp-contract=off), every sum in the order the reference engine
// uses. The AVX2 copy is compiled for that target alone, so the rest of the
// library stays baseline x86-64 and the choice is made at run time.
#include "exact/exact_kernels.h"

#include "exact/exact_engine.h"

namespace tarvex {
namespace exact_detail {

namespace {

namespace sse2 {
typedef double V __attribute__((vector_size(16)));
typedef double VU __attribute__((vector_size(16), aligned(8), may_alias));
constexpr std::size_t kTileSteps = 2;
inline __attribute__((always_inline)) V broadcast(double a) { return V{a, a}; }
#include "exact/exact_kernel_body.h"
}  // namespace sse2

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
typedef double V __attribute__((vector_size(32)));
typedef double VU __attribute__((vector_size(32), aligned(8), may_alias));
constexpr std::size_t kTileSteps = 6;
inline __attribute__((always_inline)) V broadcast(double a) { return V{a, a, a, a}; }
#include "exact/exact_kernel_body.h"
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

static_assert(sse2::kTileSteps <= kMaxTileSteps && avx2::kTileSteps <= kMaxTileSteps, "tile rows");

}  // namespace

const ExactIsa& baselineIsa() {
    static const ExactIsa isa{"sse2", sse2::kTileSteps, sse2::traceTile, sse2::combineRows};
    return isa;
}

const ExactIsa& avx2Isa() {
    static const ExactIsa isa{"avx2", avx2::kTileSteps, avx2::traceTile, avx2::combineRows};
    return isa;
}

}  // namespace exact_detail

bool exactAvx2Available() {
#if defined(__x86_64__) || defined(__i386__)
    // libgcc's check includes the system's support for the AVX register state.
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return available;
#else
    return false;
#endif
}

}  // namespace tarvex
