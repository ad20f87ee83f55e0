// Power table, stacked powers and trace.
#include "tarvex_engine.h"

#include <stdexcept>

namespace tarvex {

MatrixArray A_PowerK(Matrix A, std::size_t dim, std::size_t numLag) {
    // With numLag 0 the table would have one element, and the write to A_k[1] below would run past
    // it.
    if (numLag == 0)
        throw std::invalid_argument("A_PowerK: numLag must be at least 1 (the table holds A^0 and A^1)");
    MatrixArray A_k(new Matrix[numLag + 1]);
    for (std::size_t k = 0; k <= numLag; ++k) A_k[k] = Matrix(dim, dim);
    const ublas::identity_matrix<double> identityMatrix(dim);
    A_k[0] = identityMatrix;
    A_k[1] = A;
    // Each power extends the previous one by a factor on the right; for numLag 1 nothing is left
    // to do.
    for (std::size_t i = 1; i < numLag; ++i) A_k[i + 1] = ublas::prod(A_k[i], A);
    return A_k;
}

Matrix atilde(const Matrix* A_k, std::size_t dim, std::size_t numLag) {
    Matrix Atilde(dim, dim * numLag);
    // Power k fills columns dim * k to dim * k + dim - 1, so with dim 2 A^1 starts at column 2.
    // A^numLag is left out.
    for (std::size_t k = 0; k < numLag; ++k)
        for (std::size_t i = 0; i < dim; ++i)
            for (std::size_t j = 0; j < dim; ++j) Atilde(i, j + dim * k) = A_k[k](i, j);
    return Atilde;
}

double matrixTrace(Matrix A, std::size_t dim) {
    double trace = 0.0;
    for (std::size_t i = 0; i < dim; ++i) trace = trace + A(i, i);
    return trace;
}

}  // namespace tarvex
