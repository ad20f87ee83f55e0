// tarvex_option_cases <directory>
//
// Writes, in the format and layout of tarvex_make_cases (<NNN>-<name>.case and
// cases.txt), the calls with name-value options that the Windows module must
// answer exactly as the Linux one: each method ('exact', 'reference',
// 'adjoint') with one thread, several worker threads (std::thread, which on
// Windows runs on winpthread) and one per core, with the second output f; and
// the option errors, whose messages are formatted by the C runtime. The
// expected outcome of these calls is the Linux module's output, so the files
// are for the Linux/Windows comparison only, not for tarvex_check_outputs.
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "tarvex_cases.h"

namespace {

using standin::ArrayDescription;
using standin::CallCase;

ArrayDescription text(const std::string& value) {
    std::vector<double> codes(value.begin(), value.end());
    ArrayDescription desc = standin::doubleArray({1, static_cast<int>(value.size())}, codes);
    desc.classId = mxCHAR_CLASS;
    return desc;
}

CallCase optionCall(std::string name, std::vector<ArrayDescription> inputs, std::vector<ArrayDescription> options,
                    int nlhs, standin::Expectation expected) {
    CallCase call;
    call.name = std::move(name);
    call.inputs = std::move(inputs);
    call.inputs.insert(call.inputs.end(), options.begin(), options.end());
    call.nlhs = nlhs;
    call.expected = std::move(expected);
    return call;
}

struct DataSet {
    const char* name;
    std::size_t dim, numLag, T;
    standin::DataStyle style;
};

std::vector<CallCase> optionCases() {
    standin::DataStyle general, zeros, symmetric;
    general.diagonalLambda = false;
    zeros.zerosAndNegatives = true;
    symmetric.symmetric = true;
    // Sizes with partial vector panels and partial step tiles in the exact
    // engine, and more steps than the worker threads.
    const DataSet sets[] = {{"dim3-lag3-T7", 3, 3, 7, general},
                            {"dim5-lag2-T5-zeros", 5, 2, 5, zeros},
                            {"dim6-lag3-T7-sym", 6, 3, 7, symmetric}};
    struct Run {
        double threads;
        int nlhs;
    };
    const Run runs[] = {{1, 2}, {3, 2}, {0, 1}};

    std::vector<CallCase> cases;
    std::uint64_t seed = 5000;
    for (const DataSet& set : sets) {
        const std::vector<ArrayDescription> inputs =
            standin::goodInputs(set.dim, set.numLag, set.T, seed++, set.style);
        for (const char* method : {"exact", "reference", "adjoint"})
            for (const Run& run : runs)
                cases.push_back(optionCall(std::string(set.name) + "-" + method + "-threads" +
                                               std::to_string(static_cast<int>(run.threads)) + "-nlhs" +
                                               std::to_string(run.nlhs),
                                           inputs,
                                           {text("Method"), text(method), text("Threads"),
                                            standin::scalarOf(mxDOUBLE_CLASS, run.threads)},
                                           run.nlhs, standin::expectSuccess()));
    }

    const std::vector<ArrayDescription> base = standin::goodInputs(3, 2, 2, 77, general);
    const standin::Expectation badOption = standin::expectError("Tarvex:badOption");
    const std::pair<const char*, std::vector<ArrayDescription>> bad[] = {
        {"option-name-not-text", {standin::scalarOf(mxDOUBLE_CLASS, 1.0), text("exact")}},
        {"option-without-value", {text("Method")}},
        {"option-unknown-name", {text("Solver"), text("exact")}},
        {"method-unknown", {text("Method"), text("fastest")}},
        {"method-not-text", {text("Method"), standin::scalarOf(mxDOUBLE_CLASS, 2.0)}},
        {"threads-negative", {text("Threads"), standin::scalarOf(mxDOUBLE_CLASS, -1.0)}},
        {"threads-fraction", {text("Threads"), standin::scalarOf(mxDOUBLE_CLASS, 1.5)}},
        {"threads-too-many", {text("Threads"), standin::scalarOf(mxDOUBLE_CLASS, 1025.0)}},
    };
    for (const auto& call : bad) cases.push_back(optionCall(call.first, base, call.second, 1, badOption));
    return cases;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tarvex_option_cases <directory>\n";
        return 2;
    }
    return standin::writeCaseDirectory("tarvex_option_cases", argv[1], optionCases());
}
