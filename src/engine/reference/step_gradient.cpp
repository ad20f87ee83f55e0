// Gradient of one time step, term by term, in the operation order that fixes
// the module's floating-point results.
#include "tarvex_engine.h"

#include "interrupt.h"
#include "reference/reference_steps.h"

namespace tarvex {

namespace {

// D_m(i, j) = sum over r of A^r * (J * A^(m-1-r)), J the unit matrix of (i, j),
// summed from r = 0 upward; the zero matrix for m = 0.
Matrix powerDerivative(const Matrix* A_k, std::size_t m, std::size_t i, std::size_t j,
                       const Matrix& zeroMatrix) {
    Matrix J = zeroMatrix;
    J(i, j) = 1.0;
    Matrix D = zeroMatrix;
    // Only powers 0 to m - 1 are read, and A_k[0] has to be the unit matrix for the end terms to
    // hold. For m = 2 the passes add J * A and then A * J.
    for (std::size_t r = 0; r < m; ++r) {
        // The inner product gets its own matrix because uBLAS does not accept one matrix prod
        // nested directly in another.
        Matrix temp = ublas::prod(J, A_k[m - 1 - r]);
        D = D + ublas::prod(A_k[r], temp);
    }
    return D;
}

}  // namespace

Matrix Tarvex_Elem(Matrix A, Matrix Atilde, const Matrix* A_k, Matrix invLambda,
                   const double* xtp11, const double* xt1, const double* posMeanE1,
                   const double* posCovE1, std::size_t dim, std::size_t dimE,
                   std::size_t numLag) {
    return stepGradient(A, Atilde, A_k, invLambda, xtp11, xt1, posMeanE1, posCovE1, dim, dimE, numLag, nullptr);
}

// Adds up four dim x dim terms, where entry (i, j) is the derivative by A(i, j). A_k must hold the
// powers 0 to numLag, and dimE must equal dim * numLag, since the latent mean is read in blocks of
// dim.
Matrix stepGradient(Matrix A, Matrix Atilde, const Matrix* A_k, Matrix invLambda, const double* xtp11,
                    const double* xt1, const double* posMeanE1, const double* posCovE1, std::size_t dim,
                    std::size_t dimE, std::size_t numLag, CallInterrupt* interrupt) {
    const Matrix posCovE = matrixFromColumnMajor(posCovE1, dimE, dimE);
    Vector xtp1(dim), xt(dim), posMeanE(dimE);
    for (std::size_t k = 0; k < dim; ++k) {
        xt(k) = xt1[k];
        xtp1(k) = xtp11[k];
    }
    for (std::size_t k = 0; k < dimE; ++k) posMeanE(k) = posMeanE1[k];
    const Matrix zeroMatrix = ublas::zero_matrix<double>(dim, dim);

    // Term 1: through the residual's quadratic form.
    Matrix gradA1 = zeroMatrix;
    // With r = xtp1 - A^numLag * xt this is -2 * xt * r' * invLambda'. It does not depend on (i,
    // j), so the loop needs only a trace with each power derivative. For dim = 1, numLag = 2, A =
    // 3, xt = 1, xtp1 = 10 and invLambda = 1: r = 1, the factor is -2, the derivative of A^2 is 6,
    // and the entry is -12.
    const Matrix gradA1Left =
        -2 * ublas::trans(ublas::prod(invLambda, ublas::outer_prod(xtp1 - ublas::prod(A_k[numLag], xt), xt)));
    for (std::size_t i = 0; i < dim; ++i)
        for (std::size_t j = 0; j < dim; ++j) {
            // Met once per entry, so one power derivative and one trace are the work between two
            // points.
            interruptionPoint(interrupt);
            const Matrix gradAk = powerDerivative(A_k, numLag, i, j, zeroMatrix);
            gradA1(i, j) = matrixTrace(ublas::prod(gradA1Left, gradAk), dim);
        }

    // Term 2: the cross term through the residual, Atilde held fixed.
    Matrix gradA2 = zeroMatrix;
    {
        const Matrix temp = ublas::prod(Atilde, ublas::outer_prod(posMeanE, xt));
        // The minus sign comes from the residual, which contains -A^numLag * xt.
        const Matrix gradA2Left = -ublas::trans(ublas::prod(invLambda, temp));
        for (std::size_t i = 0; i < dim; ++i)
            for (std::size_t j = 0; j < dim; ++j) {
                interruptionPoint(interrupt);
                const Matrix gradAk = powerDerivative(A_k, numLag, i, j, zeroMatrix);
                gradA2(i, j) = matrixTrace(ublas::prod(gradA2Left, gradAk), dim);
            }
    }

    // Term 3: the cross term through Atilde, the residual held fixed.
    Matrix gradA3 = zeroMatrix;
    // With two lags only block 1 depends on A, and its derivative is J itself. The trace then just
    // picks one entry, so the untransposed product is already the whole gradient.
    if (numLag == 2) {
        Vector posMeanE_Part(dim);
        for (std::size_t k = 0; k < dim; ++k) posMeanE_Part(k) = posMeanE(dim + k);
        gradA3 = ublas::prod(invLambda, ublas::outer_prod(xtp1 - ublas::prod(A_k[numLag], xt), posMeanE_Part));
    } else {
        // Block 0 of Atilde is constant in A, so the sum starts at lag 1. With numLag = 1 the loop
        // is empty and the term stays zero.
        for (std::size_t l = 1; l < numLag; ++l) {
            Vector posMeanE_Part(dim);
            for (std::size_t k = 0; k < dim; ++k) posMeanE_Part(k) = posMeanE(dim * l + k);
            const Matrix gradA3Left = ublas::trans(
                ublas::prod(invLambda, ublas::outer_prod(xtp1 - ublas::prod(A_k[numLag], xt), posMeanE_Part)));
            for (std::size_t i = 0; i < dim; ++i)
                for (std::size_t j = 0; j < dim; ++j) {
                    interruptionPoint(interrupt);
                    const Matrix gradAl = powerDerivative(A_k, l, i, j, zeroMatrix);
                    gradA3(i, j) = gradA3(i, j) + matrixTrace(ublas::prod(gradA3Left, gradAl), dim);
                }
        }
    }

    // Term 4: the trace with the latent covariance.
    Matrix gradA4 = zeroMatrix;
    if (numLag == 2) {
        for (std::size_t i = 0; i < dim; ++i)
            for (std::size_t j = 0; j < dim; ++j) {
                interruptionPoint(interrupt);
                Matrix J = zeroMatrix;
                J(i, j) = 1.0;
                // Derivative of Atilde' * invLambda * Atilde for Atilde = [I, A], as 2 x 2 blocks
                // stored by rows. The first block is invLambda alone and so gives zero; the last
                // follows the product rule and reuses blocks 1 and 2, which must be set before it.
                MatrixArray gradAijSub(new Matrix[numLag * numLag]);
                gradAijSub[0] = zeroMatrix;
                gradAijSub[1] = ublas::prod(invLambda, J);
                gradAijSub[2] = ublas::prod(ublas::trans(J), invLambda);
                gradAijSub[3] = ublas::prod(ublas::trans(A), gradAijSub[1]) + ublas::prod(gradAijSub[2], A);
                Matrix gradAij(dimE, dimE);
                // Block (r, c) lands at offset (dim * r, dim * c). With dim = 3, entry (2, 1) of
                // block (1, 0), stored at index 2, goes to gradAij(5, 1).
                for (std::size_t r = 0; r < numLag; ++r)
                    for (std::size_t c = 0; c < numLag; ++c)
                        for (std::size_t r1 = 0; r1 < dim; ++r1)
                            for (std::size_t c1 = 0; c1 < dim; ++c1)
                                gradAij(dim * r + r1, dim * c + c1) = gradAijSub[numLag * r + c](r1, c1);
                gradA4(i, j) = matrixTrace(ublas::prod(posCovE, gradAij), dimE);
            }
    } else {
        // Computed once for all entries, then looked up at dim * i + j: with dim = 3, entry (2, 1)
        // is element 7.
        const MatrixArray gradAijs = blockDerivatives(A, invLambda, dim, numLag, A_k, interrupt);
        for (std::size_t i = 0; i < dim; ++i)
            for (std::size_t j = 0; j < dim; ++j) {
                interruptionPoint(interrupt);
                gradA4(i, j) = matrixTrace(ublas::prod(posCovE, gradAijs[dim * i + j]), dimE);
            }
    }

    // Terms 2 and 3 are the two halves of one product rule, so they share the cross term's factor
    // -2. Regrouping this sum could change the rounding.
    const Matrix gradA = 0.5 * (gradA1 - 2 * (gradA2 + gradA3) + gradA4);
    return gradA;
}

}  // namespace tarvex
