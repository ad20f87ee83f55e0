// Every compiler extension of Tarvex, each behind a guard for GCC and Clang
// (MinGW-w64 included) and for Microsoft C++. Everything else in src/ is
// standard C++17 plus the documented intrinsics of <immintrin.h>.
//
//   TARVEX_EXPORT_SYMBOL       makes a function visible outside the module
//   TARVEX_IMPORT_SYMBOL       a function the module takes from the host's DLLs
//   TARVEX_PRINTF_FORMAT(f, a) checks printf-style arguments (a hint only)
//   TARVEX_UNROLL(n)           asks for a loop to be unrolled n times (a hint
//                              only: it never changes which operations run or
//                              their order)
//   tarvex::portability::cpuHasAvx2()
//                              the processor has AVX2 and the operating system
//                              saves the 256-bit register state
//   tarvex::portability::cpuHasAvx512()
//                              the processor has AVX-512 F and the operating
//                              system saves the 512-bit and mask register state
#ifndef TARVEX_PORTABILITY_H
#define TARVEX_PORTABILITY_H

#if defined(_MSC_VER) && !defined(__clang__)
#define TARVEX_MSVC 1
#elif defined(__GNUC__) || defined(__clang__)
#define TARVEX_GNU 1  // GCC, Clang (clang-cl too), MinGW-w64
#endif
#if defined(_MSC_VER)
#include <intrin.h>  // __cpuid, __cpuidex, _xgetbv (Microsoft C++, clang-cl)
#endif

// ---- Symbols --------------------------------------------------------------------
#if defined(_WIN32)
#define TARVEX_EXPORT_SYMBOL __declspec(dllexport)
#define TARVEX_IMPORT_SYMBOL __declspec(dllimport)
#elif defined(TARVEX_GNU)
#define TARVEX_EXPORT_SYMBOL __attribute__((visibility("default")))
#define TARVEX_IMPORT_SYMBOL
#else
#define TARVEX_EXPORT_SYMBOL
#define TARVEX_IMPORT_SYMBOL
#endif

// ---- Format checks ------------------------------------------------------------------
#if defined(__MINGW32__)
// MinGW's libstdc++ selects the C99 printf, whose formats gnu_printf describes.
#define TARVEX_PRINTF_FORMAT(formatIndex, firstArgument) \
    __attribute__((format(gnu_printf, formatIndex, firstArgument)))
#elif defined(TARVEX_GNU)
#define TARVEX_PRINTF_FORMAT(formatIndex, firstArgument) __attribute__((format(printf, formatIndex, firstArgument)))
#else
#define TARVEX_PRINTF_FORMAT(formatIndex, firstArgument)
#endif

// ---- Loop hints -----------------------------------------------------------------------
#if defined(TARVEX_GNU)
#define TARVEX_PRAGMA(text) _Pragma(#text)
#define TARVEX_UNROLL(n) TARVEX_PRAGMA(GCC unroll n)  // Clang reads the GCC spelling too
#else
#define TARVEX_UNROLL(n)
#endif

// Microsoft C++ before Visual Studio 2022 contracted a * b + c into an FMA
// under /fp:precise once /arch:AVX2 allowed it; the pragma forbids it in
// every unit that includes this header (the AVX2 kernels do).
#if defined(TARVEX_MSVC)
#pragma fp_contract(off)
#endif

// ---- Processor features -------------------------------------------------------------------
#ifdef __cplusplus
namespace tarvex {
namespace portability {
// Internal linkage: each unit gets its own copy, so a copy compiled for a
// wider instruction set can never be the one the linker keeps for all.
namespace {

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
// Bit `ebxBit` of CPUID leaf 7's EBX, where the system saves every register
// state that XCR0's `stateMask` names (the processor's AVX bit too, for AVX2).
inline bool leaf7FeatureWithState(int ebxBit, unsigned long long stateMask, bool needsAvx) {
    int info[4];
    __cpuid(info, 0);
    if (info[0] < 7) return false;
    __cpuid(info, 1);
    const bool osxsave = (info[2] & (1 << 27)) != 0, avx = (info[2] & (1 << 28)) != 0;
    if (!osxsave || (needsAvx && !avx)) return false;
    if ((_xgetbv(0) & stateMask) != stateMask) return false;
    __cpuidex(info, 7, 0);
    return (info[1] & (1 << ebxBit)) != 0;
}
#endif

inline bool cpuHasAvx2() {
#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
    // XCR0 bits 1 and 2: the system saves the XMM and the upper YMM state.
    return leaf7FeatureWithState(5, 0x6, true);
#elif defined(TARVEX_GNU) && (defined(__x86_64__) || defined(__i386__))
    // libgcc's (and compiler-rt's) check includes the system's support for
    // the AVX register state.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

inline bool cpuHasAvx512() {
#if defined(_MSC_VER) && defined(_M_X64)
    // XCR0 bits 1, 2 and 5 to 7: XMM, upper YMM, the mask registers and both
    // halves of the ZMM state.
    return leaf7FeatureWithState(16, 0xe6, false);
#elif defined(TARVEX_GNU) && defined(__x86_64__)
    // As for AVX2: libgcc's (and compiler-rt's) check includes the system's
    // support for the 512-bit register state.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
#else
    return false;
#endif
}

}  // namespace
}  // namespace portability
}  // namespace tarvex
#endif

#endif
