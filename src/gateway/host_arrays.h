// Host data to matrices: every conversion between the host's column-major
// arrays and the engine's matrices goes through these functions and the
// engine's matrixFromColumnMajor / storeColumnMajor.
#ifndef TARVEX_HOST_ARRAYS_H
#define TARVEX_HOST_ARRAYS_H

#include <cstddef>

#include "tarvex_engine.h"

namespace tarvex {

// invLambda: Lambda with each diagonal entry replaced by its reciprocal; the
// off-diagonal values stay as given (for a diagonal Lambda, its inverse).
// A zero on the diagonal gives an infinite entry.
Matrix invLambdaFromHost(const double* Lambda, std::size_t dim);

// A dim x dim host array as a Matrix, element (i, j) from index i + j * dim.
Matrix squareFromHost(const double* data, std::size_t dim);

}  // namespace tarvex

#endif
