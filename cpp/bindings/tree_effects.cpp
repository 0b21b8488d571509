// Bindings of the tree effect kernels.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "array_args.hpp"
#include "bindings.hpp"
#include "trelvo/tree_effects.hpp"

namespace nb = nanobind;
using namespace trelvo_bindings;

namespace {

std::string where(const char* func) { return std::string(func) + "(): "; }

[[noreturn]] void fail(const char* func, const std::string& message) {
    throw nb::value_error((where(func) + message).c_str());
}

std::string number_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::string slice_text(const char* name, std::int64_t begin, std::int64_t end) {
    return std::string(name) + "[" + std::to_string(begin) + ":" + std::to_string(end) + "]";
}

void check_length(const VectorArg& a, std::size_t n, const char* func, const char* name, const char* other) {
    if (a.size != n)
        fail(func, std::string("argument '") + name + "' has length " + std::to_string(a.size) + ", but '" + other +
                       "' has length " + std::to_string(n));
}

// 0 <= lb[i] <= ub[i] <= n_cells for every leaf.
void check_ranges(const VectorArg& lb_arg, const VectorArg& ub_arg, std::int64_t n_cells, const char* func,
                  const char* lb_name, const char* ub_name, const char* cells_name) {
    const auto* lb = static_cast<const std::int64_t*>(lb_arg.data);
    const auto* ub = static_cast<const std::int64_t*>(ub_arg.data);
    for (std::size_t i = 0; i < lb_arg.size; ++i)
        if (lb[i] < 0 || lb[i] > ub[i] || ub[i] > n_cells)
            fail(func, "leaf " + std::to_string(i) + " has " + lb_name + "[" + std::to_string(i) +
                           "] = " + std::to_string(lb[i]) + " and " + ub_name + "[" + std::to_string(i) +
                           "] = " + std::to_string(ub[i]) + ", but 0 <= " + lb_name + " <= " + ub_name +
                           " <= " + cells_name + " = " + std::to_string(n_cells) + " is required");
}

void check_count(std::int64_t n, const char* func, const char* name) {
    if (n < 0) fail(func, std::string("argument '") + name + "' must be >= 0, got " + std::to_string(n));
}

nb::object effect_accumulate_main(std::int64_t n_cells, nb::handle lb_obj, nb::handle ub_obj, nb::handle values_obj,
                                  int n_threads) {
    const char* func = "effect_accumulate_main";
    check_count(n_cells, func, "n_cells");
    VectorArg lb = vector_arg(lb_obj, func, "lb", ElemType::Int64);
    VectorArg ub = vector_arg(ub_obj, func, "ub", ElemType::Int64);
    MatrixArg values = matrix_arg(values_obj, func, "values", ElemType::Float64);
    const std::size_t n = lb.size, k = values.cols;
    check_length(ub, n, func, "ub", "lb");
    if (values.rows != n)
        fail(func, "argument 'values' has " + std::to_string(values.rows) + " rows, but 'lb' has length " +
                       std::to_string(n) + " (one row per leaf)");
    check_ranges(lb, ub, n_cells, func, "lb", "ub", "n_cells");
    const std::size_t cells = static_cast<std::size_t>(n_cells);
    double* out = allocate<double>(checked_product(cells, k, func));
    nb::object result = owning_array(out, {cells, k});
    {
        nb::gil_scoped_release release;
        trelvo::effect_accumulate_main(cells, static_cast<const std::int64_t*>(lb.data),
                                       static_cast<const std::int64_t*>(ub.data),
                                       static_cast<const double*>(values.data), n, k, out, n_threads);
    }
    return result;
}

nb::object effect_accumulate_pair(std::int64_t n1, std::int64_t n2, nb::handle lb1_obj, nb::handle ub1_obj,
                                  nb::handle lb2_obj, nb::handle ub2_obj, nb::handle values_obj, int n_threads) {
    const char* func = "effect_accumulate_pair";
    check_count(n1, func, "n1");
    check_count(n2, func, "n2");
    VectorArg lb1 = vector_arg(lb1_obj, func, "lb1", ElemType::Int64);
    VectorArg ub1 = vector_arg(ub1_obj, func, "ub1", ElemType::Int64);
    VectorArg lb2 = vector_arg(lb2_obj, func, "lb2", ElemType::Int64);
    VectorArg ub2 = vector_arg(ub2_obj, func, "ub2", ElemType::Int64);
    MatrixArg values = matrix_arg(values_obj, func, "values", ElemType::Float64);
    const std::size_t n = lb1.size, k = values.cols;
    check_length(ub1, n, func, "ub1", "lb1");
    check_length(lb2, n, func, "lb2", "lb1");
    check_length(ub2, n, func, "ub2", "lb1");
    if (values.rows != n)
        fail(func, "argument 'values' has " + std::to_string(values.rows) + " rows, but 'lb1' has length " +
                       std::to_string(n) + " (one row per leaf)");
    check_ranges(lb1, ub1, n1, func, "lb1", "ub1", "n1");
    check_ranges(lb2, ub2, n2, func, "lb2", "ub2", "n2");
    const std::size_t rows = static_cast<std::size_t>(n1), cols = static_cast<std::size_t>(n2);
    double* out = allocate<double>(checked_product(checked_product(rows, cols, func), k, func));
    nb::object result = owning_array(out, {rows, cols, k});
    {
        nb::gil_scoped_release release;
        trelvo::effect_accumulate_pair(
            rows, cols, static_cast<const std::int64_t*>(lb1.data), static_cast<const std::int64_t*>(ub1.data),
            static_cast<const std::int64_t*>(lb2.data), static_cast<const std::int64_t*>(ub2.data),
            static_cast<const double*>(values.data), n, k, out, n_threads);
    }
    return result;
}

// offsets: n_effects + 1 non-decreasing entries within [0, size].
const std::int64_t* offsets_arg(const VectorArg& a, std::size_t n_effects, std::size_t size, const char* func,
                                const char* name, const char* array) {
    if (a.size != n_effects + 1)
        fail(func, std::string("argument '") + name + "' must have " + std::to_string(n_effects + 1) +
                       " entries (one more than the " + std::to_string(n_effects) + " effects of 'f1'), got " +
                       std::to_string(a.size));
    const auto* off = static_cast<const std::int64_t*>(a.data);
    for (std::size_t e = 0; e <= n_effects; ++e) {
        if (off[e] < 0 || static_cast<std::uint64_t>(off[e]) > size)
            fail(func, std::string("argument '") + name + "' entry " + std::to_string(e) + " is " +
                           std::to_string(off[e]) + ", outside [0, " + std::to_string(size) + "] (the length of '" +
                           array + "')");
        if (e > 0 && off[e] < off[e - 1])
            fail(func, std::string("argument '") + name + "' must be non-decreasing, but entry " + std::to_string(e) +
                           " (" + std::to_string(off[e]) + ") is below entry " + std::to_string(e - 1) + " (" +
                           std::to_string(off[e - 1]) + ")");
    }
    return off;
}

// Effect e's boundaries bounds[begin:end]: at least two values, -inf first,
// +inf last, strictly increasing. Returns the number of intervals.
std::size_t check_bounds(const double* bounds, std::int64_t begin, std::int64_t end, std::size_t e, const char* func,
                         const char* name) {
    const std::string head = "effect " + std::to_string(e) + ": boundaries '" + slice_text(name, begin, end) + "'";
    if (end - begin < 2)
        fail(func, head + " must hold at least two values (-inf first, +inf last), got " + std::to_string(end - begin));
    if (bounds[begin] != -INFINITY) fail(func, head + " must start with -inf, got " + number_text(bounds[begin]));
    if (bounds[end - 1] != INFINITY) fail(func, head + " must end with +inf, got " + number_text(bounds[end - 1]));
    for (std::int64_t i = begin + 1; i < end; ++i)
        if (!(bounds[i] > bounds[i - 1]))
            fail(func, head + " must be strictly increasing, but " + name + "[" + std::to_string(i) + "] = " +
                           number_text(bounds[i]) + " does not exceed " + name + "[" + std::to_string(i - 1) +
                           "] = " + number_text(bounds[i - 1]));
    return static_cast<std::size_t>(end - begin - 1);
}

nb::object effect_eval(nb::handle x_obj, nb::handle f1_obj, nb::handle f2_obj, nb::handle bounds1_obj,
                       nb::handle offsets1_obj, nb::handle bounds2_obj, nb::handle offsets2_obj,
                       nb::handle params_obj, nb::handle param_offsets_obj, bool linear, bool right_include,
                       bool float32, int n_threads) {
    const char* func = "effect_eval";
    MatrixArg x = matrix_arg(x_obj, func, "X", ElemType::Float64);
    VectorArg f1_arg = vector_arg(f1_obj, func, "f1", ElemType::Int64);
    VectorArg f2_arg = vector_arg(f2_obj, func, "f2", ElemType::Int64);
    VectorArg bounds1_arg = vector_arg(bounds1_obj, func, "bounds1", ElemType::Float64);
    VectorArg offsets1_arg = vector_arg(offsets1_obj, func, "offsets1", ElemType::Int64);
    VectorArg bounds2_arg = vector_arg(bounds2_obj, func, "bounds2", ElemType::Float64);
    VectorArg offsets2_arg = vector_arg(offsets2_obj, func, "offsets2", ElemType::Int64);
    VectorArg params_arg = vector_arg(params_obj, func, "params", ElemType::Float64);
    VectorArg param_offsets_arg = vector_arg(param_offsets_obj, func, "param_offsets", ElemType::Int64);
    const std::size_t n_effects = f1_arg.size, p = x.cols;
    check_length(f2_arg, n_effects, func, "f2", "f1");
    trelvo::EffectTable t;
    t.n_effects = n_effects;
    t.f1 = static_cast<const std::int64_t*>(f1_arg.data);
    t.f2 = static_cast<const std::int64_t*>(f2_arg.data);
    t.bounds1 = static_cast<const double*>(bounds1_arg.data);
    t.bounds2 = static_cast<const double*>(bounds2_arg.data);
    t.params = static_cast<const double*>(params_arg.data);
    t.offsets1 = offsets_arg(offsets1_arg, n_effects, bounds1_arg.size, func, "offsets1", "bounds1");
    t.offsets2 = offsets_arg(offsets2_arg, n_effects, bounds2_arg.size, func, "offsets2", "bounds2");
    t.param_offsets = offsets_arg(param_offsets_arg, n_effects, params_arg.size, func, "param_offsets", "params");
    for (std::size_t e = 0; e < n_effects; ++e) {
        const std::string effect = "effect " + std::to_string(e) + ": ";
        if (t.f1[e] < 0 || static_cast<std::uint64_t>(t.f1[e]) >= p)
            fail(func, "argument 'f1' entry " + std::to_string(e) + " is " + std::to_string(t.f1[e]) +
                           ", outside [0, " + std::to_string(p) + ") (the columns of 'X')");
        const bool pair = t.f2[e] != -1;
        if (pair && (t.f2[e] < 0 || static_cast<std::uint64_t>(t.f2[e]) >= p))
            fail(func, "argument 'f2' entry " + std::to_string(e) + " is " + std::to_string(t.f2[e]) +
                           ", but must be -1 (a main effect) or in [0, " + std::to_string(p) +
                           ") (the columns of 'X')");
        const std::size_t m1 = check_bounds(t.bounds1, t.offsets1[e], t.offsets1[e + 1], e, func, "bounds1");
        const std::size_t m2 =
            pair ? check_bounds(t.bounds2, t.offsets2[e], t.offsets2[e + 1], e, func, "bounds2") : 1;
        // m1 and m2 are below the boundary arrays' lengths, so m1 * m2 * 3
        // can only overflow 64 bits for absurd tables; then no count matches.
        const std::size_t per_cell = linear ? (pair ? 3 : 2) : 1;
        const std::int64_t got = t.param_offsets[e + 1] - t.param_offsets[e];
        const bool overflow = m1 > SIZE_MAX / m2 || m1 * m2 > SIZE_MAX / per_cell;
        if (overflow || static_cast<std::uint64_t>(got) != m1 * m2 * per_cell) {
            std::string need = overflow ? std::string("more") : std::to_string(m1 * m2 * per_cell);
            std::string kind = std::string(linear ? "a linear " : "a constant ") + (pair ? "pair" : "main effect");
            std::string shape = pair ? std::to_string(m1) + " x " + std::to_string(m2) + " cells"
                                     : std::to_string(m1) + " intervals";
            fail(func, effect + "'" + slice_text("params", t.param_offsets[e], t.param_offsets[e + 1]) + "' holds " +
                           std::to_string(got) + " parameters, but " + kind + " of " + shape + " needs " + need +
                           " (" + std::to_string(per_cell) + (pair ? " per cell)" : " per interval)"));
        }
    }
    const std::size_t n_rows = x.rows;
    double* out = allocate<double>(checked_product(n_rows, n_effects, func));
    nb::object result = owning_array(out, {n_rows, n_effects});
    {
        nb::gil_scoped_release release;
        trelvo::effect_eval(static_cast<const double*>(x.data), n_rows, p, t, linear, right_include, float32, out,
                            n_threads);
    }
    return result;
}

}  // namespace

void bind_tree_effects(nb::module_& m) {
    m.def("effect_accumulate_main", &effect_accumulate_main, nb::arg("n_cells"), nb::arg("lb").none(),
          nb::arg("ub").none(), nb::arg("values").none(), nb::arg("n_threads") = 0,
          nb::sig("def effect_accumulate_main(n_cells: int, lb: numpy.ndarray, ub: numpy.ndarray, "
                  "values: numpy.ndarray, n_threads: int = 0) -> numpy.ndarray"),
          "Cell values (n_cells x k, float64) of a main effect: every leaf i in order adds\n"
          "values[i] to the cells lb[i]:ub[i].");
    m.def("effect_accumulate_pair", &effect_accumulate_pair, nb::arg("n1"), nb::arg("n2"), nb::arg("lb1").none(),
          nb::arg("ub1").none(), nb::arg("lb2").none(), nb::arg("ub2").none(), nb::arg("values").none(),
          nb::arg("n_threads") = 0,
          nb::sig("def effect_accumulate_pair(n1: int, n2: int, lb1: numpy.ndarray, ub1: numpy.ndarray, "
                  "lb2: numpy.ndarray, ub2: numpy.ndarray, values: numpy.ndarray, n_threads: int = 0) "
                  "-> numpy.ndarray"),
          "Cell values (n1 x n2 x k, float64) of a pair: every leaf i in order adds values[i]\n"
          "to the cells lb1[i]:ub1[i], lb2[i]:ub2[i].");
    m.def("effect_eval", &effect_eval, nb::arg("X").none(), nb::arg("f1").none(), nb::arg("f2").none(),
          nb::arg("bounds1").none(), nb::arg("offsets1").none(), nb::arg("bounds2").none(),
          nb::arg("offsets2").none(), nb::arg("params").none(), nb::arg("param_offsets").none(), nb::arg("linear"),
          nb::arg("right_include"), nb::arg("float32"), nb::arg("n_threads") = 0,
          nb::sig("def effect_eval(X: numpy.ndarray, f1: numpy.ndarray, f2: numpy.ndarray, "
                  "bounds1: numpy.ndarray, offsets1: numpy.ndarray, bounds2: numpy.ndarray, "
                  "offsets2: numpy.ndarray, params: numpy.ndarray, param_offsets: numpy.ndarray, linear: bool, "
                  "right_include: bool, float32: bool, n_threads: int = 0) -> numpy.ndarray"),
          "Values (n_rows x n_effects, float64) of piecewise constant or linear main and pair\n"
          "effects on the rows of X.");
}
