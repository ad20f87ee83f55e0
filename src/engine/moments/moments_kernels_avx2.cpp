// The moments' AVX2 kernels from the shared body moments_kernel_body.h. This
// is the only unit of the moments compiled for AVX2 (-mavx2 with GCC and
// Clang, /arch:AVX2 with Microsoft C++; never an FMA flag), entered only
// through momentsKernels once the processor check said yes. It includes
// nothing with inline functions of external linkage that it would use, and
// its helpers have internal linkage: no copy of a function compiled here for
// AVX2 can be merged into the baseline code.
#include <immintrin.h>

#include <cstddef>

#include <cstdint>

#include "moments/moments_kernels.h"
#include "portability.h"

namespace tarvex {
namespace moments_detail {
namespace avx2_kernels {

namespace {
#include "vector_ops_avx2.h"
}  // namespace

#include "moments/moments_kernel_body.h"

}  // namespace avx2_kernels
}  // namespace moments_detail
}  // namespace tarvex
