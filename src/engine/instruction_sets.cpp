/*
 * Two processor probes, each cached on first use, decide which sets run, and a wanted set is
 * stepped down until one does.
 */
#include "instruction_sets.h"

#include "portability.h"

namespace tarvex {

bool instructionSetAvailable(InstructionSet set) {
    static const bool avx2 = portability::cpuHasAvx2();
    // Tied to avx2, so avx512 is never reported where avx2 is missing.
    static const bool avx512 = avx2 && portability::cpuHasAvx512();
    switch (set) {
        case InstructionSet::sse2: return true;
        case InstructionSet::avx2: return avx2;
        case InstructionSet::avx512: return avx512;
    }
    return false;
}

InstructionSet widestInstructionSet() { return runnableInstructionSet(InstructionSet::avx512); }

InstructionSet runnableInstructionSet(InstructionSet wanted) {
    if (wanted == InstructionSet::avx512 && !instructionSetAvailable(InstructionSet::avx512))
        wanted = InstructionSet::avx2;
    // Deliberately not an else: avx512 just lowered to avx2 is tested again here and can end at
    // sse2.
    if (wanted == InstructionSet::avx2 && !instructionSetAvailable(InstructionSet::avx2))
        wanted = InstructionSet::sse2;
    return wanted;
}

const char* instructionSetName(InstructionSet set) {
    switch (set) {
        case InstructionSet::sse2: return "sse2";
        case InstructionSet::avx2: return "avx2";
        case InstructionSet::avx512: return "avx512";
    }
    return "unknown";
}

}  // namespace tarvex
