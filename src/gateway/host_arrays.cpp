#include "host_arrays.h"

#include <algorithm>
#include <vector>

namespace tarvex {

Matrix invLambdaFromHost(const double* Lambda, std::size_t dim) {
    std::vector<double> invLambda1(Lambda, Lambda + dim * dim);
    for (std::size_t i = 0; i < dim; ++i) invLambda1[(dim + 1) * i] = 1.0 / Lambda[(dim + 1) * i];
    return matrixFromColumnMajor(invLambda1.data(), dim, dim);
}

Matrix squareFromHost(const double* data, std::size_t dim) { return matrixFromColumnMajor(data, dim, dim); }

}  // namespace tarvex
