# A 32-byte register spilled to the stack with aligned moves, as a compiler
# may emit it for AVX code. On Windows, whose stack is aligned to 16 bytes
# only, the moves fault whenever rsp + 32 is not a multiple of 32.
# stack_alignment_probe.cmake assembles this with and without the assembler
# option that the MinGW-w64 build passes for the AVX2 unit.
	.text
	.globl	tarvex_probe_aligned_spill
	.def	tarvex_probe_aligned_spill;	.scl	2;	.type	32;	.endef
tarvex_probe_aligned_spill:
	subq	$72, %rsp
	vmovapd	%ymm0, 32(%rsp)
	vmovapd	32(%rsp), %ymm1
	vaddpd	%ymm1, %ymm0, %ymm0
	addq	$72, %rsp
	vzeroupper
	ret
