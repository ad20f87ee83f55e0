#include "tarvex_utilities.h"

#include <iostream>

namespace tarvex {

// Elements go through operator(), whose index checks (uBLAS checks are always
// on) stop a size beyond the object after the values before it are written.

void printVector(std::ostream& out, const Vector& A, std::size_t dim)
{
    for (std::size_t j = 0; j < dim; ++j) {
        out << A(j) << " ";
    }
    out << "\n";
}

void printVector(Vector A, std::size_t dim)
{
    printVector(std::cout, A, dim);
}

void printMatrix(std::ostream& out, const Matrix& A, std::size_t dim1, std::size_t dim2)
{
    for (std::size_t j = 0; j < dim1; ++j) {
        for (std::size_t k = 0; k < dim2; ++k) {
            out << A(j, k) << " ";
        }
        out << "\n";
    }
    out << "\n";
}

void printMatrix(Matrix A, std::size_t dim1, std::size_t dim2)
{
    printMatrix(std::cout, A, dim1, dim2);
}

}  // namespace tarvex
