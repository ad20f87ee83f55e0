// The moments' SSE2 kernels (every x86-64 processor) from the shared body
// moments_kernel_body.h, and the table of each set. The AVX2 and AVX-512
// copies of the body are moments_kernels_avx2.cpp and
// moments_kernels_avx512.cpp, the units compiled for those sets, so
// everything else stays baseline x86-64 and the choice is made at run time.
#include "moments/moments_kernels.h"

#include <emmintrin.h>

#include "portability.h"

namespace tarvex {
namespace moments_detail {

namespace {

namespace sse2 {
#include "vector_ops_sse2.h"
#include "moments/moments_kernel_body.h"
}  // namespace sse2

}  // namespace

const MomentsKernels& momentsKernels(InstructionSet set) {
    static const MomentsKernels sse2Kernels{"sse2", sse2::addGroup, sse2::allFinite, sse2::copy};
    static const MomentsKernels avx2Kernels{"avx2", avx2_kernels::addGroup, avx2_kernels::allFinite,
                                            avx2_kernels::copy};
    static const MomentsKernels avx512Kernels{"avx512", avx512_kernels::addGroup, avx512_kernels::allFinite,
                                              avx512_kernels::copy};
    switch (runnableInstructionSet(set)) {
        case InstructionSet::avx512: return avx512Kernels;
        case InstructionSet::avx2: return avx2Kernels;
        case InstructionSet::sse2: break;
    }
    return sse2Kernels;
}

}  // namespace moments_detail
}  // namespace tarvex
