// Block derivative of the stacked quadratic form Atilde' * invLambda * Atilde.
#include "tarvex_engine.h"

#include "interrupt.h"
#include "reference/reference_steps.h"

namespace tarvex {

namespace {

// D_m(i, j) from outer products of column i of A^r and row j of A^(m-1-r).
Matrix powerDerivativeOuter(const Matrix* A_k, std::size_t m, std::size_t i, std::size_t j,
                            std::size_t dim, const Matrix& zeroMatrix) {
    // Product rule for A^m with respect to A(i, j): the sum over r of A^r * E_ij * A^(m-1-r),
    // where E_ij has a single 1 at (i, j). For m = 0 the loop is skipped and the result stays
    // zero, as A^0 is constant; for m = 1 it is E_ij itself.
    Matrix gradAm = zeroMatrix;
    for (std::size_t r = 0; r < m; ++r) {
        const Matrix Ar = A_k[r];
        const Matrix Amr = A_k[m - 1 - r];
        Vector ArCol(dim), AmrRow(dim);
        for (std::size_t r1 = 0; r1 < dim; ++r1) {
            ArCol(r1) = Ar(r1, i);
            AmrRow(r1) = Amr(j, r1);
        }
        gradAm = gradAm + ublas::outer_prod(ArCol, AmrRow);
    }
    return gradAm;
}

// One pass: gradAijUmn[dim*i + j](k, l) = trace(Left[dim*k + l]' * D_m(i, j)).
void tracePass(const Matrix* A_k, std::size_t m, std::size_t dim, const Matrix& zeroMatrix,
               const MatrixArray& left, MatrixArray& gradAijUmn, CallInterrupt* interrupt) {
    for (std::size_t i = 0; i < dim; ++i)
        for (std::size_t j = 0; j < dim; ++j) {
            // Polled once per entry of A, thus dim * dim times in each pass.
            interruptionPoint(interrupt);
            const Matrix gradAm = powerDerivativeOuter(A_k, m, i, j, dim, zeroMatrix);
            for (std::size_t k = 0; k < dim; ++k)
                for (std::size_t l = 0; l < dim; ++l) {
                    const Matrix leftTemp = ublas::prod(ublas::trans(left[dim * k + l]), gradAm);
                    // Assigned, not accumulated: each pass overwrites every entry, which lets the
                    // caller reuse the same arrays for all block pairs (m, n).
                    gradAijUmn[dim * i + j](k, l) = matrixTrace(leftTemp, dim);
                }
        }
}

}  // namespace

MatrixArray gradAU(Matrix A, Matrix invLambda, std::size_t dim, std::size_t numLag, const Matrix* A_k) {
    // The null interrupt is handed on to each interruptionPoint call of the passes.
    return blockDerivatives(A, invLambda, dim, numLag, A_k, nullptr);
}

MatrixArray blockDerivatives(Matrix /*A: every power comes from A_k*/, Matrix invLambda, std::size_t dim,
                             std::size_t numLag, const Matrix* A_k, CallInterrupt* interrupt) {
    const std::size_t dimE = dim * numLag;
    const std::size_t entries = dim * dim;
    const Matrix zeroMatrix = ublas::zero_matrix<double>(dim, dim);
    const Matrix zeroMatrixE = ublas::zero_matrix<double>(dimE, dimE);

    // Entry dim * i + j holds the derivative of the whole dimE x dimE form with respect to A(i,
    // j); with dim 3, A(1, 2) is at index 5.
    MatrixArray gradAijs(new Matrix[entries]);
    for (std::size_t x = 0; x < entries; ++x) gradAijs[x] = zeroMatrixE;
    MatrixArray gradAijUmn1(new Matrix[entries]);
    MatrixArray gradAijUmn2(new Matrix[entries]);
    // A default-constructed Matrix has no elements, so these need their size before tracePass
    // writes single entries.
    for (std::size_t x = 0; x < entries; ++x) gradAijUmn1[x] = zeroMatrix;
    for (std::size_t x = 0; x < entries; ++x) gradAijUmn2[x] = zeroMatrix;

    for (std::size_t m = 0; m < numLag; ++m) {
        const Matrix LambdaAm = ublas::prod(ublas::trans(A_k[m]), invLambda);
        // Block (m, n) of the form is (A^m)' * invLambda * A^n. Only blocks with n >= m are
        // computed; the transpose at the end supplies the others, which relies on invLambda being
        // symmetric.
        for (std::size_t n = m; n < numLag; ++n) {
            const Matrix LambdaAn = ublas::prod(invLambda, A_k[n]);

            // Selectors whose one non-zero column carries a column of invLambda * A^n.
            MatrixArray gradAijUmn1Left(new Matrix[entries]);
            // First half of the product rule, D_m' * invLambda * A^n: its entry (k, l) is column k
            // of D_m times column l of LambdaAn, so the selector keeps that column at position k.
            for (std::size_t x = 0; x < entries; ++x) gradAijUmn1Left[x] = zeroMatrix;
            for (std::size_t k = 0; k < dim; ++k)
                for (std::size_t l = 0; l < dim; ++l)
                    for (std::size_t l1 = 0; l1 < dim; ++l1) gradAijUmn1Left[dim * k + l](l1, k) = LambdaAn(l1, l);
            tracePass(A_k, m, dim, zeroMatrix, gradAijUmn1Left, gradAijUmn1, interrupt);

            // Selectors whose one non-zero column carries a row of (A^m)' * invLambda.
            MatrixArray gradAijUmn2Left(new Matrix[entries]);
            // Second half, (A^m)' * invLambda * D_n: its entry (k, l) is row k of LambdaAm times
            // column l of D_n, hence the selector's column l.
            for (std::size_t x = 0; x < entries; ++x) gradAijUmn2Left[x] = zeroMatrix;
            for (std::size_t k = 0; k < dim; ++k)
                for (std::size_t l = 0; l < dim; ++l)
                    for (std::size_t l1 = 0; l1 < dim; ++l1) gradAijUmn2Left[dim * k + l](l1, l) = LambdaAm(k, l1);
            tracePass(A_k, n, dim, zeroMatrix, gradAijUmn2Left, gradAijUmn2, interrupt);

            for (std::size_t x = 0; x < entries; ++x)
                for (std::size_t r1 = 0; r1 < dim; ++r1)
                    for (std::size_t c1 = 0; c1 < dim; ++c1) {
                        const double s = gradAijUmn1[x](r1, c1) + gradAijUmn2[x](r1, c1);
                        // Diagonal blocks are halved because the final step adds their own
                        // transpose to them. With dim 1, numLag 2, A = 3 and invLambda = 2, block
                        // (1, 1) sums to 6 + 6 = 12, is stored as 6 and ends as 12 again.
                        gradAijs[x](dim * m + r1, dim * n + c1) = (m == n) ? s * 0.5 : s;
                    }
        }
    }

    // Reading and assigning the same matrix works because uBLAS evaluates the right side into a
    // temporary first; wrapping the target in noalias would mix updated entries into the
    // transpose.
    for (std::size_t x = 0; x < entries; ++x) gradAijs[x] = gradAijs[x] + ublas::trans(gradAijs[x]);
    return gradAijs;
}

}  // namespace tarvex
