// The reference engine's step gradient and block derivatives with their
// interruption points: Tarvex_Elem and gradAU are these with no interrupt,
// and referenceSteps passes the call's. The interrupt changes no bit.
#ifndef TARVEX_REFERENCE_STEPS_H
#define TARVEX_REFERENCE_STEPS_H

#include "tarvex_engine.h"

namespace tarvex {

Matrix stepGradient(Matrix A, Matrix Atilde, const Matrix* A_k, Matrix invLambda, const double* xtp11,
                    const double* xt1, const double* posMeanE1, const double* posCovE1, std::size_t dim,
                    std::size_t dimE, std::size_t numLag, CallInterrupt* interrupt);

MatrixArray blockDerivatives(Matrix A, Matrix invLambda, std::size_t dim, std::size_t numLag, const Matrix* A_k,
                             CallInterrupt* interrupt);

}  // namespace tarvex

#endif
