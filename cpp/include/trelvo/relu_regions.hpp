// Local linear models of a ReLU network with one output.
//
// The network is a chain of dense layers: a = x, then for every hidden layer
// l, z = a W_l + b_l and a = max(z, 0), and finally the output
// y = a W_L + b_L with a single unit (W_l is in_l x out_l, row-major, as
// scikit-learn's MLP keeps its coefficients). A hidden unit is active on a
// row when its pre-activation is > 0 (exactly 0 is inactive). The activation
// pattern of a row (the bits of all hidden units, layer by layer) fixes a
// region of the input space on which the network is affine: with D_l the 0/1
// diagonal of layer l's active units,
//
//     y = bias + weights . x,  weights = W_0 D_0 W_1 D_1 ... W_L,
//     bias = b_L + sum_l b_l D_l W_{l+1} D_{l+1} ... W_L.
//
// relu_regions finds the distinct patterns of the rows, numbers them 0, 1, ...
// by first occurrence in row order, and gives each region's affine model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace trelvo {

// One dense layer: weights is n_in x n_out, row-major; bias has n_out entries.
struct DenseLayer {
    const double* weights = nullptr;
    const double* bias = nullptr;
    std::size_t n_in = 0;
    std::size_t n_out = 0;
};

// The regions of relu_regions, numbered by first occurrence. The arrays are
// allocated with new[] (a caller may take them over with release()); an
// empty one still holds one unused entry.
struct ReluRegions {
    std::size_t n_regions = 0;
    std::unique_ptr<std::int64_t[]> first_row;  // first row of each region
    std::unique_ptr<std::int64_t[]> count;      // rows of each region
    std::unique_ptr<double[]> bias;             // the region's intercept
    std::unique_ptr<double[]> weights;          // n_regions x n_features, row-major
};

// x is n x p, row-major. layers holds the hidden layers and then the output
// layer: at least two, layers[0].n_in == p, layers[l].n_in ==
// layers[l - 1].n_out, and the last has n_out == 1 (std::invalid_argument
// otherwise). region (n entries) gets the region number of every row.
//
// The forward pass runs in parallel over fixed blocks of rows; it packs each
// row's pattern into 64-bit words and hashes it. The rows are then shared out
// by hash among the threads; each keeps its own open-addressing table (the
// words are compared exactly when hashes meet) and finds, for each of its
// rows, the first row with the same pattern, which depends on the data only.
// Region numbers follow from a count of first occurrences per block of
// rows, and the local models are composed backward from the output, one
// region at a time, in parallel. The dense products keep their sums in
// vector registers (two doubles, or four where the processor has AVX), each
// sum taken in a fixed order without fused multiply-adds, so every result is
// identical, bit for bit, for any n_threads (<= 0 means
// default_thread_count()) and either vector width. Memory besides the
// outputs: the packed patterns, three 8-byte values per row and the hash
// tables (two to four 8-byte slots per row).
//
// The weights, biases and x must be finite: std::domain_error names the first
// entry that is not (of the layers, in order, then of x). Pre-activations that
// overflow follow IEEE arithmetic (NaN is inactive).
ReluRegions relu_regions(const double* x, std::size_t n, std::size_t p, const std::vector<DenseLayer>& layers,
                         std::int64_t* region, int n_threads);

}  // namespace trelvo
