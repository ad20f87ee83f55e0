// The exact engine's AVX2 contractions from the shared body
// exact_kernel_body.h. This is the only unit compiled for AVX2 (-mavx2 with
// GCC and Clang, /arch:AVX2 with Microsoft C++; never an FMA flag), and it is
// entered only through exact_detail::avx2Isa() once the processor check
// (instruction_sets.h) said yes. It includes nothing with inline functions of external linkage that it
// would use, and its helpers have internal linkage: no copy of a function
// compiled here for AVX2 can be merged into the baseline code.
#include <immintrin.h>

#include <cstddef>

#include <cstdint>

#include <atomic>

#include "exact/exact_kernels.h"
#include "portability.h"

namespace tarvex {
namespace exact_detail {
namespace avx2_kernels {

namespace {
#include "vector_ops_avx2.h"
}  // namespace

#include "exact/exact_kernel_body.h"

}  // namespace avx2_kernels
}  // namespace exact_detail
}  // namespace tarvex
