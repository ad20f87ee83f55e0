// Body of the summed objective's dense products, included once per
// instruction set (dense_kernels.cpp for SSE2, dense_kernels_avx2.cpp for
// AVX2, dense_kernels_avx512.cpp for AVX-512; no include guard on purpose).
// The including namespace defines the vector type V, its width kWidth in
// doubles, the rows of a full register tile kTileRows (a divisor of
// kDenseRowTile), kMaxTileRows (>= kTileRows: the most rows of the tile that
// takes the last rows), tileVectors(rows), the column vectors of a tile of
// 1 .. kMaxTileRows rows, and the operations zero(), broadcast(), load() and
// store() (unaligned), loadFirst() and storeFirst() (the first count <
// kWidth doubles only: the other lanes are neither read nor written, a load
// sets them to 0), add() and mul(): one intrinsic each, a separate multiply
// and add, never a fused one.
//
// Every output entry is one sum over the inner index in ascending order,
// from 0 or from the entry's old value, exactly as the plain loop
//   z = 0 (or old z);  for k ascending: z = z + x_k * y_k
// computes it: vectors hold independent entries, never terms of one sum, and
// the tiling only decides which entries are computed together.
//
// The layout: Z by panels of tileVectors(kTileRows) vectors of columns, each
// panel over all tiles of kTileRows rows (the panel of Y stays in the cache
// while they read it), the left values broadcast from X's rows; the columns
// past the last whole panel in one tile per row tile, its last vector masked
// where the columns are not a multiple of kWidth. The last rows % kTileRows
// rows join the last row tile where a tile of kMaxTileRows rows holds them
// all (a tile of one to three rows loads a right vector for every product or
// two, more loads than the cache serves), otherwise they form a tile of
// their own; either way the last tile takes its own, wider panels.

namespace {

constexpr std::size_t kPanelVectors = tileVectors(kTileRows);
constexpr std::size_t kPanelWidth = kPanelVectors * kWidth;

// Rows [i, i + tiles * R) x NV vectors of columns from j, by tiles of R
// rows, each tile's sums in registers for the whole inner loop; with Partial
// the last vector holds only its first `last` columns.
template <std::size_t R, std::size_t NV, bool Partial>
void productTiles(ConstView X, ConstView Y, View Z, std::size_t i, std::size_t tiles, std::size_t j,
                  std::size_t inner, bool accumulate, std::size_t last) {
    const double* x = X.data + i * X.ld;
    double* z = Z.data + i * Z.ld + j;
    for (std::size_t t = 0; t < tiles; ++t, x += R * X.ld, z += R * Z.ld) {
        V sum[R][NV];
        if (accumulate) {
            const double* zr = z;
            TARVEX_UNROLL(16)
            for (std::size_t r = 0; r < R; ++r, zr += Z.ld)
                TARVEX_UNROLL(16)
                for (std::size_t v = 0; v < NV; ++v)
                    sum[r][v] = Partial && v + 1 == NV ? loadFirst(zr + v * kWidth, last) : load(zr + v * kWidth);
        } else {
            TARVEX_UNROLL(16)
            for (std::size_t r = 0; r < R; ++r)
                TARVEX_UNROLL(16)
                for (std::size_t v = 0; v < NV; ++v) sum[r][v] = zero();
        }
        const double* y = Y.data + j;
        for (std::size_t k = 0; k < inner; ++k, y += Y.ld) {
            V yk[NV];
            TARVEX_UNROLL(16)
            for (std::size_t v = 0; v < NV; ++v)
                yk[v] = Partial && v + 1 == NV ? loadFirst(y + v * kWidth, last) : load(y + v * kWidth);
            TARVEX_UNROLL(16)
            for (std::size_t r = 0; r < R; ++r) {
                const V xr = broadcast(x[r * X.ld + k]);
                TARVEX_UNROLL(16)
                for (std::size_t v = 0; v < NV; ++v) sum[r][v] = add(sum[r][v], mul(xr, yk[v]));
            }
        }
        double* zr = z;
        TARVEX_UNROLL(16)
        for (std::size_t r = 0; r < R; ++r, zr += Z.ld)
            TARVEX_UNROLL(16)
            for (std::size_t v = 0; v < NV; ++v) {
                if (Partial && v + 1 == NV)
                    storeFirst(zr + v * kWidth, sum[r][v], last);
                else
                    store(zr + v * kWidth, sum[r][v]);
            }
    }
}

// Fewer columns than a panel's: rows [i, i + tiles * R) x `vectors` (1 ..
// NV) vectors from j, the last one `last` columns wide.
template <std::size_t R, std::size_t NV = tileVectors(R)>
void productTail(ConstView X, ConstView Y, View Z, std::size_t i, std::size_t tiles, std::size_t j,
                 std::size_t inner, bool accumulate, std::size_t vectors, std::size_t last) {
    if constexpr (NV > 1) {
        if (vectors < NV) {
            productTail<R, NV - 1>(X, Y, Z, i, tiles, j, inner, accumulate, vectors, last);
            return;
        }
    }
    if (last == kWidth)
        productTiles<R, NV, false>(X, Y, Z, i, tiles, j, inner, accumulate, last);
    else
        productTiles<R, NV, true>(X, Y, Z, i, tiles, j, inner, accumulate, last);
}

// Rows [i, i + R), all columns, by tiles of R rows and their own panels.
template <std::size_t R>
void lastRows(ConstView X, ConstView Y, View Z, std::size_t i, std::size_t inner, std::size_t cols,
              bool accumulate) {
    constexpr std::size_t NV = tileVectors(R), width = NV * kWidth;
    std::size_t j = 0;
    for (; j + width <= cols; j += width) productTiles<R, NV, false>(X, Y, Z, i, 1, j, inner, accumulate, kWidth);
    if (j == cols) return;
    const std::size_t rest = cols - j, vectors = (rest + kWidth - 1) / kWidth;
    productTail<R>(X, Y, Z, i, 1, j, inner, accumulate, vectors, rest - (vectors - 1) * kWidth);
}

// lastRows of `rows` (1 .. kMaxTileRows) rows.
template <std::size_t R = kMaxTileRows>
void lastRowsOf(std::size_t rows, ConstView X, ConstView Y, View Z, std::size_t i, std::size_t inner,
                std::size_t cols, bool accumulate) {
    if constexpr (R > 1) {
        if (rows < R) {
            lastRowsOf<R - 1>(rows, X, Y, Z, i, inner, cols, accumulate);
            return;
        }
    }
    lastRows<R>(X, Y, Z, i, inner, cols, accumulate);
}

// Z = X * Y or Z += X * Y.
void multiplyMatrices(ConstView X, ConstView Y, View Z, std::size_t rows, std::size_t inner, std::size_t cols,
                      bool accumulate) {
    constexpr std::size_t R = kTileRows;
    std::size_t tiles = rows / R, last = rows % R;
    if (last > 0 && tiles > 0 && R + last <= kMaxTileRows) {
        --tiles;
        last += R;
    }
    const std::size_t panelCols = cols - cols % kPanelWidth;
    if (tiles > 0) {
        for (std::size_t j = 0; j < panelCols; j += kPanelWidth)
            productTiles<R, kPanelVectors, false>(X, Y, Z, 0, tiles, j, inner, accumulate, kWidth);
        if (panelCols < cols) {
            const std::size_t rest = cols - panelCols, vectors = (rest + kWidth - 1) / kWidth;
            productTail<R>(X, Y, Z, 0, tiles, panelCols, inner, accumulate, vectors, rest - (vectors - 1) * kWidth);
        }
    }
    if (last > 0) lastRowsOf(last, X, Y, Z, tiles * R, inner, cols, accumulate);
}

static_assert(kDenseRowTile % kTileRows == 0, "every set's row tile divides kDenseRowTile");
static_assert(kMaxTileRows >= kTileRows, "the last tile holds at least a row tile");

}  // namespace
