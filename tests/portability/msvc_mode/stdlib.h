/* Stand-in for the C runtime header that clang's <intrin.h> includes in
 * Microsoft mode; enough for a syntax check of portability.h. */
#pragma once
typedef unsigned long long size_t;
void* malloc(size_t);
void free(void*);
