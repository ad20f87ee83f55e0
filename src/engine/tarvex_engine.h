// Gradient engine of Tarvex: the derivative, with respect to the transition
// matrix A of a lag-K linear model, of one half of
//
//   res' * invLambda * res - 2 * res' * invLambda * Atilde * posMeanE
//     + trace(posCovE * Atilde' * invLambda * Atilde),   res = xtp1 - A^K * xt,
//
// for every time step. Plain C++ on Boost uBLAS; no host header is included
// here or anywhere below src/engine.
//
// Numerical contract: the reference engine fixes the floating-point result by
// its exact sequence of uBLAS operations. The exact engine returns the same
// bits for every input; the adjoint engine returns the same values up to
// rounding.
#ifndef TARVEX_ENGINE_H
#define TARVEX_ENGINE_H

#include <cstddef>
#include <memory>

#include <boost/numeric/ublas/matrix.hpp>
#include <boost/numeric/ublas/vector.hpp>

namespace tarvex {

namespace ublas = boost::numeric::ublas;

typedef ublas::matrix<double> Matrix;  // row-major, unbounded-array storage
typedef ublas::vector<double> Vector;

// Owning handle of a heap array of matrices (power table, block derivatives).
typedef std::unique_ptr<Matrix[]> MatrixArray;

// ---- Column-major data ------------------------------------------------------
// The one correspondence between column-major arrays (host data, staging
// buffers) and matrices: element (i, j) sits at linear index i + j * rows.
// No transposition anywhere.

Matrix matrixFromColumnMajor(const double* data, std::size_t rows, std::size_t cols);
void storeColumnMajor(const Matrix& M, double* out);

// ---- Power table, stacked powers and trace --------------------------------

// Table of numLag + 1 matrices, entry k = A^k (entry 1 is A itself, entry k
// is entry k-1 times A). Throws std::invalid_argument for numLag = 0, which
// cannot hold both A^0 and A^1.
MatrixArray A_PowerK(Matrix A, std::size_t dim, std::size_t numLag);

// dim x (dim * numLag) matrix [A^0 | A^1 | ... | A^(numLag-1)].
Matrix atilde(const Matrix* A_k, std::size_t dim, std::size_t numLag);

// Sum of the first dim diagonal entries, ascending from 0.0.
double matrixTrace(Matrix A, std::size_t dim);

// ---- Reference engine -------------------------------------------------------

// Gradient of one time step (dim x dim). The four pointers address column t of
// xtp1, xt (dim values each), posMeanE (dimE values) and page t of posCovE
// (dimE * dimE values, column-major).
Matrix Tarvex_Elem(Matrix A, Matrix Atilde, const Matrix* A_k, Matrix invLambda,
                   const double* xtp11, const double* xt1, const double* posMeanE1,
                   const double* posCovE1, std::size_t dim, std::size_t dimE,
                   std::size_t numLag);

// Block derivatives: dim * dim matrices of dimE x dimE, element dim * i + j the
// derivative of Atilde' * invLambda * Atilde with respect to A(i, j) (for a
// symmetric invLambda; symmetrised blocks otherwise). Reads A_k[0..numLag-1].
MatrixArray gradAU(Matrix A, Matrix invLambda, std::size_t dim, std::size_t numLag,
                   const Matrix* A_k);

// ---- Whole calls ------------------------------------------------------------

enum class Method { exact, reference, adjoint };

class CallInterrupt;

// Base pointers of the per-step host data of T steps. Column/page t starts at
// xtp1 + t*dim, xt + t*dim, posMeanE + t*dimE and posCovE + t*dimE*dimE.
struct StepArrays {
    const double* xtp1;
    const double* xt;
    const double* posMeanE;
    const double* posCovE;
    std::size_t T;
};

// Everything a call computes from A and invLambda alone.
struct CallModel {
    Matrix A;
    Matrix invLambda;
    std::size_t dim;
    std::size_t numLag;
};

// Every engine is planned once per call from A and invLambda (the
// step-invariant work) and then applied to ranges of steps. Applying a plan
// only reads it, so disjoint ranges may run on different threads, and a
// step's result does not depend on the range it is computed in. A plan holds
// nothing of the call itself: the call's interrupt (interrupt.h; null when
// the call has none) is handed to each run of steps. The driver that runs a
// whole call on its workers is call.h.

// The reference engine's plan: the power table and Atilde.
struct ReferencePlan {
    CallModel model;
    MatrixArray A_k;
    Matrix Atilde;
};
ReferencePlan planReference(const CallModel& model);

// Gradients of steps [tBegin, tEnd): step t's result column-major at
// out + t * dim * dim (entry (r, c) at r + c * dim).
void referenceSteps(const ReferencePlan& plan, const StepArrays& steps, std::size_t tBegin, std::size_t tEnd,
                    double* out, CallInterrupt* interrupt = nullptr);

// Reference engine over all steps.
void referenceGradients(const CallModel& model, const StepArrays& steps, double* out);

// Objective values: f(t) = one half of the objective above for step t, with
// the call's invLambda. The plan holds A^numLag, Atilde, invLambda and
// Atilde' * invLambda * Atilde.
struct ObjectivePlan {
    std::size_t dim;
    std::size_t numLag;
    Matrix AK;
    Matrix Atilde;
    Matrix invLambda;
    Matrix stackedForm;
};
ObjectivePlan planObjective(const CallModel& model);
void objectiveValues(const ObjectivePlan& plan, const StepArrays& steps, std::size_t tBegin, std::size_t tEnd,
                     double* f, CallInterrupt* interrupt = nullptr);

// Heap bytes of the reference plan and of one referenceSteps run (the block
// derivatives of one step), and of the objective's plan at its peak (a power
// table while it is made); all saturate at SIZE_MAX.
std::size_t referencePlanBytes(std::size_t dim, std::size_t numLag);
std::size_t referenceStepsScratchBytes(std::size_t dim, std::size_t numLag);
std::size_t objectivePlanBytes(std::size_t dim, std::size_t numLag);

// Size arithmetic that saturates at SIZE_MAX instead of wrapping.
std::size_t saturatingProduct(std::size_t a, std::size_t b);
std::size_t saturatingSum(std::size_t a, std::size_t b);

}  // namespace tarvex

#endif
