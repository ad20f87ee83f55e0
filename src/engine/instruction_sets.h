// The one run-time check of the processor's vector instruction sets, made
// once per process. Every kernel family (exact, adjoint, summed, moments)
// keeps one body per instruction set and picks the widest set that
// available() allows; every set gives the same bits (separate multiplies and
// adds, never FMA, each output one sum in a fixed order).
#ifndef TARVEX_INSTRUCTION_SETS_H
#define TARVEX_INSTRUCTION_SETS_H

namespace tarvex {

// From narrowest to widest. sse2 is the x86-64 baseline and always runs.
enum class InstructionSet { sse2, avx2, avx512 };

// Whether the processor and the system can run the set (cached).
bool instructionSetAvailable(InstructionSet set);

// The widest set that runs here.
InstructionSet widestInstructionSet();

// `wanted` where it runs, otherwise the widest narrower set that does.
InstructionSet runnableInstructionSet(InstructionSet wanted);

// "sse2", "avx2", "avx512".
const char* instructionSetName(InstructionSet set);

}  // namespace tarvex

#endif
