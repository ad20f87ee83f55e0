/* Stand-in (see stdlib.h). */
#pragma once
typedef int jmp_buf[16];
