// tarvex_make_cases <directory>
//
// Writes the shared table of Tarvex calls as case files <NNN>-<name>.case and
// an index cases.txt listing the file names without extension, one a line.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "tarvex_cases.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tarvex_make_cases <directory>\n";
        return 2;
    }
    const std::filesystem::path dir(argv[1]);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::ofstream index(dir / "cases.txt", std::ios::binary | std::ios::trunc);
    const std::vector<standin::CallCase> cases = standin::tarvexCaseTable();
    for (std::size_t k = 0; k < cases.size(); ++k) {
        char number[24];
        std::snprintf(number, sizeof number, "%03zu", k);
        const std::string stem = std::string(number) + "-" + cases[k].name;
        std::ofstream file(dir / (stem + ".case"), std::ios::binary | std::ios::trunc);
        standin::writeCase(file, cases[k]);
        file.close();
        if (!file) {
            std::cerr << "tarvex_make_cases: cannot write " << stem << ".case\n";
            return 1;
        }
        index << stem << '\n';
    }
    index.close();
    if (!index) {
        std::cerr << "tarvex_make_cases: cannot write cases.txt\n";
        return 1;
    }
    std::cout << cases.size() << " cases written to " << dir.string() << '\n';
    return 0;
}
