// The table of named functions: Tarvex('version'), Tarvex('moments', ...),
// Tarvex('moments_add', ...), Tarvex('objective', ...), Tarvex('fit', ...),
// Tarvex('noise', ...), Tarvex('hessian', ...).
#include "named_functions.h"

#include "argument_checks.h"
#include "call_arguments.h"
#include "mstep_functions.h"
#include "tarvex_version.h"

namespace tarvex {

namespace {

// A named function receives the inputs after its name (nrhs of them).
typedef bool (*NamedFunction)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], CallError& error,
                              CallWarnings& warnings);

// v = Tarvex('version')
bool runVersion(int nlhs, mxArray* plhs[], int nrhs, const mxArray*[], CallError& error, CallWarnings&) {
    if (nrhs != 0) return fail(error, "Tarvex:nrhs", "Tarvex('version') takes no further inputs, got %d.", nrhs);
    if (nlhs > 1) return fail(error, "Tarvex:nlhs", "Tarvex('version') returns 1 output, %d requested.", nlhs);
    plhs[0] = mxCreateString(TARVEX_VERSION);
    if (plhs[0] == nullptr) return fail(error, "Tarvex:outOfMemory", "The host could not create the version text.");
    return true;
}

struct NamedEntry {
    const char* name;
    NamedFunction run;
};

const NamedEntry namedFunctions[] = {
    {"version", runVersion},         {"moments", runMoments}, {"moments_add", runMomentsAdd},
    {"objective", runObjective},     {"fit", runFit},         {"noise", runNoise},
    {"hessian", runHessian},
};
const std::size_t namedFunctionCount = sizeof namedFunctions / sizeof namedFunctions[0];

// The entry whose name the text input holds; null when none does.
const NamedEntry* namedEntry(const mxArray* nameInput) {
    char name[32];
    if (!readText(nameInput, name, sizeof name)) return nullptr;
    for (const NamedEntry& entry : namedFunctions)
        if (sameName(name, entry.name)) return &entry;
    return nullptr;
}

}  // namespace

// Text in front of eight or more inputs that names no function is a gradient
// call with a char xtp1, and is reported as such.
bool callsNamedFunction(int nrhs, const mxArray* const prhs[]) {
    return nrhs >= 1 && mxIsChar(prhs[0]) && (nrhs < IN_END || namedEntry(prhs[0]) != nullptr);
}

bool runNamedFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], CallError& error,
                      CallWarnings& warnings) {
    const NamedEntry* entry = namedEntry(prhs[0]);
    if (entry != nullptr) return entry->run(nlhs, plhs, nrhs - 1, prhs + 1, error, warnings);
    char name[32];
    if (!readText(prhs[0], name, sizeof name))
        return fail(error, "Tarvex:unknownFunction", "The first input must name a Tarvex function, such as 'version'.");
    char known[256];
    listNames(namedFunctions, namedFunctionCount, known, sizeof known);
    return fail(error, "Tarvex:unknownFunction", "Unknown Tarvex function '%s': use %s.", name, known);
}

}  // namespace tarvex
