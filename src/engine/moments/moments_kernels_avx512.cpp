// The moments' AVX-512 kernels from the shared body moments_kernel_body.h.
// This is the only unit of the moments compiled for AVX-512 (-mavx512f with
// GCC and Clang, /arch:AVX512 with Microsoft C++), entered only through
// momentsKernels once the processor check said yes. AVX-512 F has fused
// multiply-adds, and Clang announces them (__FMA__); the body asks for
// separate multiplies and adds, and the build forbids contracting them
// (-ffp-contract=off; portability.h for Microsoft C++). It includes nothing
// with inline functions of external linkage that it would use, and its
// helpers have internal linkage: no copy of a function compiled here can be
// merged into the baseline code.
#include <immintrin.h>

#include <cstddef>

#include "moments/moments_kernels.h"
#include "portability.h"

namespace tarvex {
namespace moments_detail {
namespace avx512_kernels {

namespace {
#include "vector_ops_avx512.h"
}  // namespace

#include "moments/moments_kernel_body.h"

}  // namespace avx512_kernels
}  // namespace moments_detail
}  // namespace tarvex
