// tarvex_run_batch <module-file> <case-directory> <output-directory>
//
// tarvex_run for every case of <case-directory>/cases.txt in one process:
// loads the module once, makes each call through the stand-in host and writes
// <output-directory>/<name>.out exactly as `tarvex_run <module> <name>.case
// <name>.out` would. Under wine a process start costs about a second, so the
// Windows module runs the whole table this way.
//
// Exit status: 0 when every output file was written and no call leaked host
// arrays or altered an input; 1 otherwise (each problem on stderr, the other
// cases still run); 2 usage, module not loadable or no cases.txt.
#include <fstream>
#include <iostream>
#include <string>

#include "call_case.h"
#include "host_call.h"
#include "module_loader.h"
#include "result_file.h"

namespace {

// Runs one case file into one output file; "" on success, else the problem.
std::string runCase(StandinMexFunction entry, const std::string& casePath, const std::string& outPath) {
    std::ifstream caseFile(casePath, std::ios::binary);
    standin::CallCase call;
    std::string error;
    if (!caseFile) return "cannot open";
    if (!standin::readCase(caseFile, call, error)) return error;
    standin::CallReport report;
    try {
        report = standin::callModule(entry, call.inputs, call.nlhs);
    } catch (const std::exception& e) {
        return e.what();
    }
    std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
    standin::writeResult(out, report.result);
    out.close();
    if (!out) return "cannot write " + outPath;
    if (report.leakedArrays != 0 || !report.alteredInputs.empty())
        return std::to_string(report.leakedArrays) + " array(s) leaked, " +
               std::to_string(report.alteredInputs.size()) + " input(s) altered";
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: tarvex_run_batch <module-file> <case-directory> <output-directory>\n";
        return 2;
    }
    std::string error;
    const StandinMexFunction entry = standin::loadMexFunction(argv[1], error);
    if (entry == nullptr) {
        std::cerr << "tarvex_run_batch: " << error << '\n';
        return 2;
    }
    const std::string caseDir = argv[2], outDir = argv[3];
    std::ifstream index(caseDir + "/cases.txt", std::ios::binary);
    if (!index) {
        std::cerr << "tarvex_run_batch: no cases.txt in " << caseDir << '\n';
        return 2;
    }
    std::size_t ran = 0, failed = 0;
    std::string stem;
    while (std::getline(index, stem)) {
        if (stem.empty()) continue;
        ++ran;
        const std::string problem = runCase(entry, caseDir + "/" + stem + ".case", outDir + "/" + stem + ".out");
        if (!problem.empty()) {
            ++failed;
            std::cerr << "tarvex_run_batch: " << stem << ": " << problem << '\n';
        }
    }
    std::cout << ran << " cases run, " << failed << " with problems\n";
    return failed == 0 && ran > 0 ? 0 : 1;
}
