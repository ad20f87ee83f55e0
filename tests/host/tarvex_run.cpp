// tarvex_run <module-file> <case-file> <output-file>
//
// Loads a MEX module, makes the one call a case file describes through the
// stand-in host, and writes the outcome to the output file. Used to run the
// same cases against the Linux and the Windows module and compare the output
// files byte for byte.
//
// Case file (text, written by tarvex_make_cases; full grammar in call_case.h):
//   tarvex-case 1 / name <name> / nlhs <n> / expect ok | expect error <id|->
//   [expect-message <text>] [expect-contains <text>]... / inputs <n>
//   per input: "array <class> <ndims> <dims...> real|complex full|sparse",
//   a "real" line and (complex) an "imag" line of numel doubles, each the
//   16-hex-digit IEEE-754 bit pattern (a struct: a "fields" line and its
//   field values, each "none" or a nested array); then "end". The expect lines are for
//   the checker (tarvex_check_outputs); the runner ignores them.
//
// Output file (binary mode, '\n' line ends; details in result_file.h):
//   "tarvex-result 1", then either
//   "ok <slots>" and per output slot "none" or
//   "array <class> <ndims> <dims...> real|complex full|sparse <numel>" followed
//   by numel little-endian doubles (and numel more for the imaginary part) and
//   '\n' (a struct then has a "fields" line and its field values); or "error", "id <n>" + n bytes + '\n', "message <n>" + n bytes + '\n';
//   and finally "end".
//
// Exit status: 0 when the output file was written, whatever the call's
// outcome; 2 usage or module not loadable; 3 unreadable case or unwritable
// output; 4 the call leaked host arrays or altered an input (output written).
#include <fstream>
#include <iostream>
#include <string>

#include "call_case.h"
#include "host_call.h"
#include "module_loader.h"
#include "result_file.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: tarvex_run <module-file> <case-file> <output-file>\n";
        return 2;
    }
    std::string error;
    const StandinMexFunction entry = standin::loadMexFunction(argv[1], error);
    if (entry == nullptr) {
        std::cerr << "tarvex_run: " << error << '\n';
        return 2;
    }
    std::ifstream caseFile(argv[2], std::ios::binary);
    standin::CallCase call;
    if (!caseFile || !standin::readCase(caseFile, call, error)) {
        std::cerr << "tarvex_run: " << argv[2] << ": " << (caseFile ? error : "cannot open") << '\n';
        return 3;
    }
    standin::CallReport report;
    try {
        report = standin::callModule(entry, call.inputs, call.nlhs);
    } catch (const std::exception& e) {
        std::cerr << "tarvex_run: " << argv[2] << ": " << e.what() << '\n';
        return 3;
    }
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    standin::writeResult(out, report.result);
    out.close();
    if (!out) {
        std::cerr << "tarvex_run: cannot write " << argv[3] << '\n';
        return 3;
    }
    if (report.leakedArrays != 0 || !report.alteredInputs.empty()) {
        std::cerr << "tarvex_run: " << call.name << ": " << report.leakedArrays << " array(s) leaked, "
                  << report.alteredInputs.size() << " input(s) altered\n";
        return 4;
    }
    return 0;
}
