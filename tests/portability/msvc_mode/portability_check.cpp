// Every macro and function of portability.h as the sources use them, for a
// syntax check by clang in Microsoft mode (clang-cl --target=...-windows-msvc
// /Zs /W4 /WX): the only compiler here that reads the _MSC_VER branches. The
// folder's stdlib.h, malloc.h and setjmp.h stand in for the Microsoft C
// runtime headers that <intrin.h> includes.
#include "portability.h"

#if !defined(_MSC_VER) || !defined(_WIN32)
#error "portability_check.cpp is for the Microsoft mode of clang (clang-cl)"
#endif

extern "C" TARVEX_EXPORT_SYMBOL int tarvexCheckFormat(const char* format, ...) TARVEX_PRINTF_FORMAT(1, 2);
extern "C" TARVEX_IMPORT_SYMBOL int tarvexCheckImported(int value);

int tarvexCheckSum(const int* values) {
    int sum = 0;
    TARVEX_UNROLL(4)
    for (int k = 0; k < 8; ++k) sum += values[k];
    return sum + tarvexCheckImported(sum);
}

bool tarvexCheckAvx2() { return tarvex::portability::cpuHasAvx2(); }
