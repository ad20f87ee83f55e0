// The machine's peak of separate vector multiplies and adds (no FMA), one
// kernel per vector width: SSE2 (two doubles, every x86-64 processor), AVX2
// (four doubles, peak_kernels_avx2.cpp, built for AVX2 alone) and AVX-512
// (eight doubles, peak_kernels_avx512.cpp, built for AVX-512 F alone). Call
// the wider ones only where tarvex::instructionSetAvailable says their set
// runs (instruction_sets.h).
//
// Each pass runs twelve vector multiplies and twelve vector adds in
// independent multiply and add chains (six of each for SSE2 and AVX2, which
// can wait on the multiply latency: see peak_kernel_body.h; twelve for
// AVX-512): the throughput of the two kinds of unit. c1 and c2 should be
// reciprocal, so the products stay near 1; c3 is the increment of the adds.
// The return value depends on every chain, so no pass can be left out.
#ifndef TARVEX_BENCH_PEAK_KERNELS_H
#define TARVEX_BENCH_PEAK_KERNELS_H

namespace tarvexbench {

double peakPassesSse2(long passes, double c1, double c2, double c3);
double peakPassesAvx2(long passes, double c1, double c2, double c3);
double peakPassesAvx512(long passes, double c1, double c2, double c3);

// Doubles per vector of each kernel.
constexpr double kSse2Lanes = 2.0, kAvx2Lanes = 4.0, kAvx512Lanes = 8.0;

}  // namespace tarvexbench

#endif
