// Bindings of the ReLU network region kernel.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "array_args.hpp"
#include "bindings.hpp"
#include "trelvo/relu_regions.hpp"

namespace nb = nanobind;
using namespace trelvo_bindings;

namespace {

constexpr const char* kFunc = "relu_regions";

std::string where() { return std::string(kFunc) + "(): "; }

std::string item_name(const char* name, std::size_t l) { return std::string(name) + "[" + std::to_string(l) + "]"; }

nb::tuple relu_regions(nb::handle x_obj, nb::handle weights_obj, nb::handle biases_obj, int n_threads) {
    MatrixArg x = matrix_arg(x_obj, kFunc, "X", ElemType::Float64);
    const std::vector<nb::handle> weight_items =
        items_arg(weights_obj, kFunc, "weights", "2-D float64 arrays (in x out, one per layer)");
    const std::vector<nb::handle> bias_items = items_arg(biases_obj, kFunc, "biases", "1-D float64 arrays (one per layer)");
    const std::size_t n_layers = weight_items.size();
    if (bias_items.size() != n_layers)
        throw nb::value_error((where() + "arguments 'weights' and 'biases' must have the same length, got " +
                               std::to_string(n_layers) + " and " + std::to_string(bias_items.size()))
                                  .c_str());
    if (n_layers < 2)
        throw nb::value_error((where() + "argument 'weights' must hold at least two layers (a hidden ReLU layer "
                               "and the output layer), got " + std::to_string(n_layers))
                                  .c_str());
    std::vector<MatrixArg> weights(n_layers);
    std::vector<VectorArg> biases(n_layers);
    std::vector<trelvo::DenseLayer> layers(n_layers);
    for (std::size_t l = 0; l < n_layers; ++l) {
        const std::string w_name = item_name("weights", l), b_name = item_name("biases", l);
        weights[l] = matrix_arg(weight_items[l], kFunc, w_name.c_str(), ElemType::Float64);
        biases[l] = vector_arg(bias_items[l], kFunc, b_name.c_str(), ElemType::Float64);
        const std::size_t in = weights[l].rows, out = weights[l].cols;
        if (l == 0 && in != x.cols)
            throw nb::value_error((where() + "argument 'weights[0]' has " + std::to_string(in) +
                                   " rows, but 'X' has " + std::to_string(x.cols) + " columns")
                                      .c_str());
        if (l > 0 && in != weights[l - 1].cols)
            throw nb::value_error((where() + "argument '" + w_name + "' has " + std::to_string(in) +
                                   " rows, but '" + item_name("weights", l - 1) + "' has " +
                                   std::to_string(weights[l - 1].cols) + " columns")
                                      .c_str());
        if (biases[l].size != out)
            throw nb::value_error((where() + "argument '" + b_name + "' has length " + std::to_string(biases[l].size) +
                                   ", but '" + w_name + "' has " + std::to_string(out) + " columns")
                                      .c_str());
        layers[l].weights = static_cast<const double*>(weights[l].data);
        layers[l].bias = static_cast<const double*>(biases[l].data);
        layers[l].n_in = in;
        layers[l].n_out = out;
    }
    if (layers.back().n_out != 1)
        throw nb::value_error((where() + "the network must have exactly one output, but the output layer '" +
                               item_name("weights", n_layers - 1) + "' has " + std::to_string(layers.back().n_out) +
                               " columns")
                                  .c_str());

    const std::size_t n = x.rows, p = x.cols;
    std::int64_t* region = allocate<std::int64_t>(n);
    nb::object region_array = owning_array(region, {n});
    trelvo::ReluRegions found;
    std::string error;
    {
        nb::gil_scoped_release release;
        try {
            found = trelvo::relu_regions(static_cast<const double*>(x.data), n, p, layers, region, n_threads);
        } catch (const std::domain_error& e) {
            error = e.what();
        }
    }
    if (!error.empty()) throw nb::value_error((where() + error).c_str());
    const std::size_t n_regions = found.n_regions;
    nb::object first_row = owning_array(found.first_row.release(), {n_regions});
    nb::object count = owning_array(found.count.release(), {n_regions});
    nb::object bias = owning_array(found.bias.release(), {n_regions});
    nb::object weights_array = owning_array(found.weights.release(), {n_regions, p});
    return nb::make_tuple(region_array, first_row, count, bias, weights_array);
}

}  // namespace

void bind_relu_regions(nb::module_& m) {
    m.def("relu_regions", &relu_regions, nb::arg("X").none(), nb::arg("weights").none(), nb::arg("biases").none(),
          nb::arg("n_threads") = 0,
          nb::sig("def relu_regions(X: numpy.ndarray, weights: list[numpy.ndarray], biases: list[numpy.ndarray], "
                  "n_threads: int = 0) -> tuple[numpy.ndarray, numpy.ndarray, numpy.ndarray, numpy.ndarray, "
                  "numpy.ndarray]"),
          "Activation regions of a one-output ReLU network and their local affine models:\n"
          "(region, first_row, count, bias, weights), regions numbered by first occurrence.");
}
