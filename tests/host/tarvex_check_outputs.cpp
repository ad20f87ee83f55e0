// tarvex_check_outputs <case-directory> <output-directory>
//
// For every case of cases.txt, reads <output-directory>/<name>.out written by
// tarvex_run and checks that it is a well-formed result file and the outcome
// the case expects: the identifier and message of an error, or the reference
// engine's gradient bit for bit.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "call_case.h"
#include "result_file.h"
#include "tarvex_cases.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: tarvex_check_outputs <case-directory> <output-directory>\n";
        return 2;
    }
    const std::filesystem::path caseDir(argv[1]), outDir(argv[2]);
    std::ifstream index(caseDir / "cases.txt");
    if (!index) {
        std::cerr << "tarvex_check_outputs: no cases.txt in " << caseDir.string() << '\n';
        return 2;
    }
    std::size_t checked = 0, failed = 0;
    std::string stem;
    while (std::getline(index, stem)) {
        if (stem.empty()) continue;
        ++checked;
        std::string error;
        standin::CallCase call;
        standin::CallResult result;
        std::ifstream caseFile(caseDir / (stem + ".case"), std::ios::binary);
        std::ifstream outFile(outDir / (stem + ".out"), std::ios::binary);
        if (!caseFile || !standin::readCase(caseFile, call, error)) {
            error = "case file: " + (caseFile ? error : std::string("missing"));
        } else if (!outFile || !standin::readResult(outFile, result, error)) {
            error = "output file: " + (outFile ? error : std::string("missing"));
        } else {
            try {
                error = standin::outcomeMismatch(call, result);
            } catch (const std::exception& e) {
                error = std::string("cannot compute the expected outcome: ") + e.what();
            }
        }
        if (!error.empty()) {
            ++failed;
            std::cout << stem << ": " << error << '\n';
        }
    }
    std::cout << checked << " outputs checked, " << failed << " wrong\n";
    return failed == 0 && checked > 0 ? 0 : 1;
}
