#include "tarvex_utilities.h"

#include <climits>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarvex {

namespace {

// Dim * dim as an int, computed in 64 bits so that no size pair can overflow
// before it is checked.
int basisSize(int Dim, int dim)
{
    const long long product = static_cast<long long>(Dim) * static_cast<long long>(dim);
    if (product < 0) {
        throw std::invalid_argument("loadPCABasis: basis size Dim * dim = " + std::to_string(Dim) +
                                    " * " + std::to_string(dim) + " is negative");
    }
    if (product > INT_MAX) {
        throw std::length_error("loadPCABasis: basis size Dim * dim = " + std::to_string(Dim) +
                                " * " + std::to_string(dim) + " = " + std::to_string(product) +
                                " does not fit an int");
    }
    return static_cast<int>(product);
}

}  // namespace

std::unique_ptr<double[]> loadPCABasis(std::string fileName, int Dim, int dim)
{
    const int size = basisSize(Dim, dim);

    // Value-initialised: whatever the file does not supply reads as 0.0.
    std::unique_ptr<double[]> pcaBasisData(new double[static_cast<std::size_t>(size)]());

    // A file that cannot be opened simply yields no lines.
    std::ifstream basisFile(fileName);
    std::string str;
    std::istringstream istr;
    int num = 0;
    double tmp = 0.0;

    while (num < size && std::getline(basisFile, str)) {
        istr.str(str);
        // A non-numeric token stops this line only.
        while (num < size && istr >> tmp) {
            pcaBasisData[num] = tmp;
            ++num;
        }
        istr.clear();
    }
    return pcaBasisData;
}

}  // namespace tarvex
