/*
 * Runs one MEX call and turns what it leaves in the host into plain values that outlive the
 * arrays. callModule copies the inputs before the call and compares them after it, then reads the
 * warnings and the last error from the host's state. An inner scope destroys inputs and outputs
 * before the live arrays are counted again. sameArray and asInput walk copied values recursively,
 * so nested fields are handled like the outermost array.
 */
#include "host_call.h"

#include <cstring>
#include <memory>
#include <sstream>

namespace standin {

namespace {

// Comparing bytes makes a NaN equal to an identical NaN and tells 0.0 from -0.0, which == on
// doubles would not. Empty vectors skip memcmp because their data() may be null.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Destroys the arrays of a call however it ends.
struct OwnedArrays {
    std::vector<mxArray*> arrays;
    ~OwnedArrays() {
        for (mxArray* pa : arrays) standinDestroyArray(pa);
    }
};

}  // namespace

bool sameArray(const ArrayValue& a, const ArrayValue& b) {
    if (a.assigned != b.assigned) return false;
    // Two unassigned values are equal whatever their other members hold.
    if (!a.assigned) return true;
    if (!(a.classId == b.classId && a.dims == b.dims && a.isComplex == b.isComplex && a.isSparse == b.isSparse &&
          sameBits(a.real, b.real) && sameBits(a.imag, b.imag) && a.fieldNames == b.fieldNames &&
          a.fieldValues.size() == b.fieldValues.size()))
        return false;
    // The sizes were found equal above, so k is a valid index into b as well.
    for (std::size_t k = 0; k < a.fieldValues.size(); ++k)
        if (!sameArray(a.fieldValues[k], b.fieldValues[k])) return false;
    return true;
}

CallReport callModule(StandinMexFunction mexFunction, const std::vector<ArrayDescription>& inputs, int nlhs) {
    const std::size_t liveBefore = standinLiveArrayCount();
    CallReport report;
    {
        // This scope must close before leakedArrays is computed; otherwise the call's own inputs
        // and outputs would count as leaks.
        OwnedArrays owned;
        std::vector<const mxArray*> prhs;
        std::vector<ArrayValue> before;
        for (const ArrayDescription& desc : inputs) {
            owned.arrays.push_back(createArray(desc));
            prhs.push_back(owned.arrays.back());
            before.push_back(copyArray(prhs.back()));
        }
        // With nlhs 0 there is still one slot, since a MEX function may set plhs[0] even then: 0
        // and 1 give one slot, 3 gives three.
        const std::size_t slots = nlhs > 1 ? static_cast<std::size_t>(nlhs) : 1;
        std::vector<mxArray*> plhs(slots, nullptr);
        standinClearWarnings();
        const int status = standinCallMex(mexFunction, nlhs, plhs.data(), static_cast<int>(prhs.size()),
                                          prhs.empty() ? nullptr : prhs.data());
        // Taken over before the status is looked at, so outputs set ahead of an error are
        // destroyed too.
        for (mxArray* pa : plhs)
            if (pa != nullptr) owned.arrays.push_back(pa);
        CallResult& result = report.result;
        for (std::size_t k = 0; k < standinWarningCount(); ++k) {
            report.warnings.push_back(
                CallWarning{standinWarningId(k), standinWarningMessage(k), standinWarningOutputsSet(k)});
            result.warnings.push_back(ResultWarning{standinWarningId(k), standinWarningMessage(k)});
        }

        result.succeeded = status == 0;
        if (!result.succeeded) {
            result.id = standinLastErrorId();
            result.message = standinLastErrorMessage();
            report.errorFromWarning = standinLastErrorWasWarning() != 0;
        } else {
            result.outputs.resize(slots);
            for (std::size_t k = 0; k < slots; ++k)
                if (plhs[k] != nullptr) result.outputs[k] = OutputSlot{true, copyArray(plhs[k])};
        }
        for (std::size_t k = 0; k < prhs.size(); ++k)
            if (!sameArray(before[k], copyArray(prhs[k]))) report.alteredInputs.push_back(k);
    }
    // Signed operands let the difference go below zero instead of wrapping around.
    report.leakedArrays =
        static_cast<std::ptrdiff_t>(standinLiveArrayCount()) - static_cast<std::ptrdiff_t>(liveBefore);
    return report;
}

ArrayDescription asInput(const ArrayValue& value) {
    ArrayDescription desc;
    desc.assigned = value.assigned;
    desc.classId = value.classId;
    desc.dims = value.dims;
    desc.isComplex = value.isComplex;
    desc.isSparse = value.isSparse;
    // Cells and structs carry their contents in fieldValues, converted by the recursion below.
    if (value.classId != mxCELL_CLASS && value.classId != mxSTRUCT_CLASS) {
        desc.real = value.real;
        desc.imag = value.imag;
    }
    desc.fieldNames = value.fieldNames;
    for (const ArrayValue& field : value.fieldValues) desc.fieldValues.push_back(asInput(field));
    return desc;
}

std::string describe(const CallResult& result) {
    std::ostringstream text;
    if (!result.succeeded) {
        text << "error [" << result.id << "] \"" << result.message << "\"";
        return text.str();
    }
    text << "ok";
    for (const ResultWarning& warning : result.warnings) text << " (warning " << warning.id << ")";
    for (const OutputSlot& slot : result.outputs) {
        if (!slot.assigned) {
            text << " (none)";
            continue;
        }
        text << ' ' << className(slot.value.classId);
        // Dims {3, 2} print as " 3x2".
        for (std::size_t k = 0; k < slot.value.dims.size(); ++k) text << (k == 0 ? " " : "x") << slot.value.dims[k];
    }
    return text.str();
}

}  // namespace standin
