// Side utilities of Tarvex: loading a PCA basis from a text file and printing
// vectors and matrices. They are built into the module but the gradient code
// never calls them; they serve debugging and offline experiments.
#ifndef TARVEX_UTILITIES_H
#define TARVEX_UTILITIES_H

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>

#include "tarvex_engine.h"

namespace tarvex {

// Reads up to Dim * dim numbers from the text file fileName, in file order
// (line breaks carry no meaning), into a buffer of Dim * dim doubles.
//  - Entries after the last number read stay 0.0; a file that cannot be
//    opened reads as empty (no message, all entries 0.0).
//  - A token that does not parse as a number ends its line; the next line is
//    read normally.
//  - Numbers after the first Dim * dim are ignored.
// Throws std::invalid_argument if Dim * dim is negative and std::length_error
// if it does not fit an int, before anything is allocated or opened.
std::unique_ptr<double[]> loadPCABasis(std::string fileName, int Dim, int dim);

// Writes A(0) .. A(dim - 1), each followed by " ", then "\n".
void printVector(Vector A, std::size_t dim);
void printVector(std::ostream& out, const Vector& A, std::size_t dim);

// Writes rows 0 .. dim1 - 1, each as A(j, 0) .. A(j, dim2 - 1) followed by
// " " and ended by "\n", then one more "\n".
void printMatrix(Matrix A, std::size_t dim1, std::size_t dim2);
void printMatrix(std::ostream& out, const Matrix& A, std::size_t dim1, std::size_t dim2);

// Both printers use the stream's current format and do not flush. Elements
// are read through uBLAS's checked operator(), so a size beyond the object
// writes the values before it and then throws boost::numeric::ublas::bad_index.

}  // namespace tarvex

#endif
