// tarvex_make_cases <directory>
//
// Writes the shared table of Tarvex calls as case files <NNN>-<name>.case and
// an index cases.txt listing the file names without extension, one a line.
#include <iostream>

#include "tarvex_cases.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tarvex_make_cases <directory>\n";
        return 2;
    }
    return standin::writeCaseDirectory("tarvex_make_cases", argv[1], standin::tarvexCaseTable());
}
