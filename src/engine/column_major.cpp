#include "tarvex_engine.h"

namespace tarvex {

Matrix matrixFromColumnMajor(const double* data, std::size_t rows, std::size_t cols) {
    Matrix M(rows, cols);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) M(i, j) = data[i + j * rows];
    return M;
}

void storeColumnMajor(const Matrix& M, double* out) {
    const std::size_t rows = M.size1();
    for (std::size_t j = 0; j < M.size2(); ++j)
        for (std::size_t i = 0; i < rows; ++i) out[i + j * rows] = M(i, j);
}

}  // namespace tarvex
