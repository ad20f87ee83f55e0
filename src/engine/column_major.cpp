#include "tarvex_engine.h"

namespace tarvex {

// A Matrix keeps its entries row-major in one array, (i, j) at i * cols + j;
// the loops read and write that array directly (uBLAS's checked element
// access costs more than the copy itself on every call of the module).
Matrix matrixFromColumnMajor(const double* data, std::size_t rows, std::size_t cols) {
    Matrix M(rows, cols);
    double* entries = M.data().begin();
    for (std::size_t j = 0; j < cols; ++j)
        for (std::size_t i = 0; i < rows; ++i) entries[i * cols + j] = data[i + j * rows];
    return M;
}

void storeColumnMajor(const Matrix& M, double* out) {
    const std::size_t rows = M.size1(), cols = M.size2();
    const double* entries = M.data().begin();
    for (std::size_t j = 0; j < cols; ++j)
        for (std::size_t i = 0; i < rows; ++i) out[i + j * rows] = entries[i * cols + j];
}

}  // namespace tarvex
