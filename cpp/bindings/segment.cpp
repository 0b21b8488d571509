// Bindings of the segmentation kernels.
#include <cmath>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <nanobind/stl/string.h>

#include "array_args.hpp"
#include "bindings.hpp"
#include "trelvo/segment.hpp"

namespace nb = nanobind;
using namespace trelvo_bindings;

namespace {

// Largest number of segments group_segments accepts.
constexpr std::int64_t kMaxGroups = std::int64_t(1) << 40;

std::string where(const char* func) { return std::string(func) + "(): "; }

// Runs a metric kernel without the GIL; a std::domain_error it throws comes back as a
// ValueError naming the function and the metric.
template <class Kernel>
void run_metric_kernel(const char* func, const std::string& metric_name, Kernel&& kernel) {
    std::string error;
    {
        nb::gil_scoped_release release;
        try {
            kernel();
        } catch (const std::domain_error& e) {
            error = e.what();
        }
    }
    if (!error.empty())
        throw nb::value_error((where(func) + "input outside the kernel's domain for \"" + metric_name + "\": " + error)
                                  .c_str());
}

void check_favorable_label(const char* func, int favorable_label) {
    if (favorable_label != 0 && favorable_label != 1)
        throw nb::value_error((where(func) + "argument 'favorable_label' must be 0 or 1, got " +
                               std::to_string(favorable_label))
                                  .c_str());
}

template <typename T>
void check_non_decreasing(const T* v, std::size_t n, const char* func, const char* name) {
    for (std::size_t i = 1; i < n; ++i)
        if (v[i] < v[i - 1])
            throw nb::value_error((where(func) + "argument '" + name + "' must be non-decreasing, but entry " +
                                   std::to_string(i) + " is smaller than entry " + std::to_string(i - 1))
                                      .c_str());
}

nb::object segment_index(nb::handle values_obj, nb::handle edges_obj, int n_threads) {
    const char* func = "segment_index";
    const ElemType elem = elem_type_of(values_obj, ElemType::Float64) == ElemType::Int64 ? ElemType::Int64
                                                                                          : ElemType::Float64;
    VectorArg values = vector_arg(values_obj, func, "values", elem);
    VectorArg edges = vector_arg(edges_obj, func, "inner_edges", elem);
    std::int64_t* out = allocate<std::int64_t>(values.size);
    nb::object result = owning_array(out, {values.size});
    if (elem == ElemType::Float64) {
        const double* e = static_cast<const double*>(edges.data);
        for (std::size_t i = 0; i < edges.size; ++i)
            if (std::isnan(e[i])) throw nb::value_error((where(func) + "argument 'inner_edges' holds NaN").c_str());
        check_non_decreasing(e, edges.size, func, "inner_edges");
        nb::gil_scoped_release release;
        trelvo::segment_index(static_cast<const double*>(values.data), values.size, e, edges.size, out, n_threads);
    } else {
        const std::int64_t* e = static_cast<const std::int64_t*>(edges.data);
        check_non_decreasing(e, edges.size, func, "inner_edges");
        nb::gil_scoped_release release;
        trelvo::segment_index(static_cast<const std::int64_t*>(values.data), values.size, e, edges.size, out,
                              n_threads);
    }
    return result;
}

nb::tuple group_segments(nb::handle codes_obj, std::int64_t n_groups) {
    const char* func = "group_segments";
    const ElemType elem = elem_type_of(codes_obj, ElemType::Int64) == ElemType::Int32 ? ElemType::Int32
                                                                                        : ElemType::Int64;
    VectorArg codes = vector_arg(codes_obj, func, "codes", elem);
    if (n_groups < 0 || n_groups > kMaxGroups)
        throw nb::value_error((where(func) + "argument 'n_groups' must be in [0, 2**40], got " +
                               std::to_string(n_groups))
                                  .c_str());
    const std::size_t g = static_cast<std::size_t>(n_groups);
    std::int64_t* offsets = nullptr;
    try {
        offsets = allocate<std::int64_t>(g + 1);
    } catch (const std::bad_alloc&) {
        throw nb::value_error((where(func) + "argument 'n_groups' is too large: cannot allocate " +
                               std::to_string(n_groups) + " segment offsets")
                                  .c_str());
    }
    nb::object offsets_arr = owning_array(offsets, {g + 1});
    {
        nb::gil_scoped_release release;
        if (elem == ElemType::Int64)
            trelvo::segment_offsets(static_cast<const std::int64_t*>(codes.data), codes.size, g, offsets);
        else
            trelvo::segment_offsets(static_cast<const std::int32_t*>(codes.data), codes.size, g, offsets);
    }
    const std::size_t total = static_cast<std::size_t>(offsets[g]);
    std::int64_t* order = allocate<std::int64_t>(total);
    nb::object order_arr = owning_array(order, {total});
    {
        nb::gil_scoped_release release;
        if (elem == ElemType::Int64)
            trelvo::segment_order(static_cast<const std::int64_t*>(codes.data), codes.size, g, offsets, order);
        else
            trelvo::segment_order(static_cast<const std::int32_t*>(codes.data), codes.size, g, offsets, order);
    }
    return nb::make_tuple(offsets_arr, order_arr);
}

// Checks that (offsets, order) describe segments of rows in [0, n).
struct Segments {
    VectorArg offsets, order;
    std::size_t n_groups = 0;
};

Segments segments_arg(nb::handle offsets_obj, nb::handle order_obj, std::size_t n, const char* func) {
    Segments s{vector_arg(offsets_obj, func, "offsets", ElemType::Int64),
               vector_arg(order_obj, func, "order", ElemType::Int64)};
    const auto* off = static_cast<const std::int64_t*>(s.offsets.data);
    const auto* ord = static_cast<const std::int64_t*>(s.order.data);
    if (s.offsets.size == 0 || off[0] != 0)
        throw nb::value_error((where(func) + "argument 'offsets' must start with 0").c_str());
    check_non_decreasing(off, s.offsets.size, func, "offsets");
    if (static_cast<std::uint64_t>(off[s.offsets.size - 1]) > s.order.size)
        throw nb::value_error((where(func) + "argument 'offsets' ends at " + std::to_string(off[s.offsets.size - 1]) +
                               ", past the end of 'order' (length " + std::to_string(s.order.size) + ")")
                                  .c_str());
    if (s.order.size > n)
        throw nb::value_error((where(func) + "argument 'order' has " + std::to_string(s.order.size) +
                               " entries, more than the " + std::to_string(n) + " rows")
                                  .c_str());
    for (std::size_t i = 0; i < s.order.size; ++i)
        if (ord[i] < 0 || static_cast<std::uint64_t>(ord[i]) >= n)
            throw nb::value_error((where(func) + "argument 'order' holds row index " + std::to_string(ord[i]) +
                                   " outside [0, " + std::to_string(n) + ")")
                                      .c_str());
    s.n_groups = s.offsets.size - 1;
    return s;
}

void check_length(const VectorArg& v, std::size_t n, const char* func, const char* name) {
    if (v.size != n)
        throw nb::value_error((where(func) + "argument '" + name + "' has length " + std::to_string(v.size) +
                               ", but 'y' has length " + std::to_string(n))
                                  .c_str());
}

trelvo::ScoreMetric score_metric(const std::string& name, const char* func) {
    using M = trelvo::ScoreMetric;
    if (name == "MSE") return M::MSE;
    if (name == "MAE") return M::MAE;
    if (name == "R2") return M::R2;
    if (name == "ACC") return M::ACC;
    if (name == "AUC") return M::AUC;
    if (name == "F1") return M::F1;
    if (name == "LogLoss") return M::LogLoss;
    if (name == "Brier") return M::Brier;
    throw nb::value_error((where(func) + "argument 'metric' must be one of \"MSE\", \"MAE\", \"R2\", \"ACC\", "
                           "\"AUC\", \"F1\", \"LogLoss\", \"Brier\", got \"" + name + "\"")
                              .c_str());
}

trelvo::FairnessMetric fairness_metric(const std::string& name) {
    using M = trelvo::FairnessMetric;
    if (name == "AIR") return M::AIR;
    if (name == "SMD") return M::SMD;
    if (name == "PR") return M::PR;
    if (name == "RR") return M::RR;
    throw nb::value_error(("segment_fairness(): argument 'metric' must be one of \"AIR\", \"SMD\", \"PR\", \"RR\", "
                           "got \"" + name + "\"")
                              .c_str());
}

// The labels, predictions and optional sample weights of a scoring call, checked
// to one length.
struct ScoreInputs {
    VectorArg y, pred, weight;
    const double* w = nullptr;
};

ScoreInputs score_inputs(nb::handle y_obj, nb::handle pred_obj, nb::handle weight_obj, const char* func) {
    ScoreInputs in;
    in.y = vector_arg(y_obj, func, "y", ElemType::Float64);
    in.pred = vector_arg(pred_obj, func, "pred", ElemType::Float64);
    check_length(in.pred, in.y.size, func, "pred");
    if (!weight_obj.is_none()) {
        in.weight = vector_arg(weight_obj, func, "sample_weight", ElemType::Float64);
        check_length(in.weight, in.y.size, func, "sample_weight");
        in.w = static_cast<const double*>(in.weight.data);
    }
    return in;
}

nb::object segment_scores(const std::string& metric_name, nb::handle y_obj, nb::handle pred_obj,
                          nb::handle weight_obj, nb::handle offsets_obj, nb::handle order_obj, int n_threads) {
    const char* func = "segment_scores";
    const trelvo::ScoreMetric metric = score_metric(metric_name, func);
    const ScoreInputs in = score_inputs(y_obj, pred_obj, weight_obj, func);
    const VectorArg& y = in.y;
    const VectorArg& pred = in.pred;
    const double* w = in.w;
    Segments seg = segments_arg(offsets_obj, order_obj, y.size, func);
    double* out = allocate<double>(seg.n_groups);
    nb::object result = owning_array(out, {seg.n_groups});
    run_metric_kernel(func, metric_name, [&] {
        trelvo::segment_scores(metric, static_cast<const double*>(y.data), static_cast<const double*>(pred.data),
                               w, y.size, static_cast<const std::int64_t*>(seg.offsets.data), seg.n_groups,
                               static_cast<const std::int64_t*>(seg.order.data), out, n_threads);
    });
    return result;
}

// A segment count in [0, 2**40]: a Python int or any object with
// __index__ (numpy integers), not a bool.
std::size_t n_groups_item(nb::handle obj, const char* func, const std::string& name) {
    if (PyBool_Check(obj.ptr()) || !PyIndex_Check(obj.ptr()))
        throw nb::type_error((where(func) + "argument '" + name + "' must be an int, got " + Py_TYPE(obj.ptr())->tp_name)
                                 .c_str());
    PyObject* as_int = PyNumber_Index(obj.ptr());
    if (!as_int) throw nb::python_error();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(as_int, &overflow);
    Py_DECREF(as_int);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0 || v < 0 || v > kMaxGroups)
        throw nb::value_error((where(func) + "argument '" + name + "' must be in [0, 2**40], got " +
                               nb::str(obj).c_str())
                                  .c_str());
    return static_cast<std::size_t>(v);
}

nb::list segment_scores_batch(const std::string& metric_name, nb::handle y_obj, nb::handle pred_obj,
                              nb::handle weight_obj, nb::handle codes_obj, nb::handle n_groups_obj, int n_threads) {
    const char* func = "segment_scores_batch";
    const trelvo::ScoreMetric metric = score_metric(metric_name, func);
    const ScoreInputs in = score_inputs(y_obj, pred_obj, weight_obj, func);
    const VectorArg& y = in.y;
    const VectorArg& pred = in.pred;
    const double* w = in.w;
    const std::vector<nb::handle> code_items = items_arg(codes_obj, func, "codes", "1-D int64 or int32 arrays");
    const std::vector<nb::handle> group_items = items_arg(n_groups_obj, func, "n_groups", "ints");
    const std::size_t n_features = code_items.size();
    if (group_items.size() != n_features)
        throw nb::value_error((where(func) + "arguments 'codes' and 'n_groups' must have the same length, got " +
                               std::to_string(n_features) + " and " + std::to_string(group_items.size()))
                                  .c_str());
    std::vector<VectorArg> codes(n_features);
    std::vector<std::size_t> n_groups(n_features);
    bool all_int32 = true;
    for (std::size_t f = 0; f < n_features; ++f) {
        const std::string name = "codes[" + std::to_string(f) + "]";
        const ElemType elem = elem_type_of(code_items[f], ElemType::Int64) == ElemType::Int32 ? ElemType::Int32
                                                                                               : ElemType::Int64;
        codes[f] = vector_arg(code_items[f], func, name.c_str(), elem);
        check_length(codes[f], y.size, func, name.c_str());
        all_int32 &= elem == ElemType::Int32;
        n_groups[f] = n_groups_item(group_items[f], func, "n_groups[" + std::to_string(f) + "]");
    }
    nb::list result;
    std::vector<double*> out(n_features);
    for (std::size_t f = 0; f < n_features; ++f) {
        try {
            out[f] = allocate<double>(n_groups[f]);
        } catch (const std::bad_alloc&) {
            throw nb::value_error((where(func) + "argument 'n_groups[" + std::to_string(f) +
                                   "]' is too large: cannot allocate " + std::to_string(n_groups[f]) + " scores")
                                      .c_str());
        }
        result.append(owning_array(out[f], {n_groups[f]}));
    }
    run_metric_kernel(func, metric_name, [&] {
        const double* yd = static_cast<const double*>(y.data);
        const double* pd = static_cast<const double*>(pred.data);
        if (all_int32) {
            std::vector<const std::int32_t*> c(n_features);
            for (std::size_t f = 0; f < n_features; ++f) c[f] = static_cast<const std::int32_t*>(codes[f].data);
            trelvo::segment_scores_batch(metric, yd, pd, w, y.size, c.data(), n_groups.data(), n_features,
                                         out.data(), n_threads);
        } else {
            // A mix of int64 and int32 codes: the int32 ones are widened.
            std::vector<std::vector<std::int64_t>> widened(n_features);
            std::vector<const std::int64_t*> c(n_features);
            for (std::size_t f = 0; f < n_features; ++f) {
                if (codes[f].array.dtype() == nb::dtype<std::int32_t>()) {
                    const auto* src = static_cast<const std::int32_t*>(codes[f].data);
                    widened[f].assign(src, src + codes[f].size);
                    c[f] = widened[f].data();
                } else {
                    c[f] = static_cast<const std::int64_t*>(codes[f].data);
                }
            }
            trelvo::segment_scores_batch(metric, yd, pd, w, y.size, c.data(), n_groups.data(), n_features,
                                         out.data(), n_threads);
        }
    });
    return result;
}

bool is_matrix(nb::handle obj) {
    nb::object ndim = nb::getattr(obj, "ndim", nb::none());
    return nb::isinstance<nb::int_>(ndim) && nb::cast<long>(ndim) == 2;
}

// segment_fairness with one mask row per group: (k, n) masks, (k, segments) out.
nb::object segment_fairness_groups(trelvo::FairnessMetric metric, const std::string& metric_name, const VectorArg& y,
                                   const VectorArg& pred, nb::handle protected_obj, nb::handle reference_obj,
                                   int favorable_label, nb::handle offsets_obj, nb::handle order_obj,
                                   int n_threads) {
    const char* func = "segment_fairness";
    MatrixArg prot = matrix_arg(protected_obj, func, "protected", ElemType::UInt8);
    MatrixArg ref = matrix_arg(reference_obj, func, "reference", ElemType::UInt8);
    if (prot.cols != y.size)
        throw nb::value_error((where(func) + "argument 'protected' has " + std::to_string(prot.cols) +
                               " columns, but 'y' has length " + std::to_string(y.size) +
                               " (one row of n masks per group)")
                                  .c_str());
    if (ref.rows != prot.rows || ref.cols != prot.cols)
        throw nb::value_error((where(func) + "argument 'reference' has shape (" + std::to_string(ref.rows) + ", " +
                               std::to_string(ref.cols) + "), but 'protected' has shape (" +
                               std::to_string(prot.rows) + ", " + std::to_string(prot.cols) + ")")
                                  .c_str());
    check_favorable_label(func, favorable_label);
    Segments seg = segments_arg(offsets_obj, order_obj, y.size, func);
    const std::size_t k = prot.rows;
    double* out = allocate<double>(checked_product(k, seg.n_groups, func));
    nb::object result = owning_array(out, {k, seg.n_groups});
    run_metric_kernel(func, metric_name, [&] {
        trelvo::segment_fairness(metric, static_cast<const double*>(y.data), static_cast<const double*>(pred.data),
                                 static_cast<const std::uint8_t*>(prot.data),
                                 static_cast<const std::uint8_t*>(ref.data), k, favorable_label, y.size,
                                 static_cast<const std::int64_t*>(seg.offsets.data), seg.n_groups,
                                 static_cast<const std::int64_t*>(seg.order.data), out, n_threads);
    });
    return result;
}

nb::object segment_fairness(const std::string& metric_name, nb::handle y_obj, nb::handle pred_obj,
                            nb::handle protected_obj, nb::handle reference_obj, int favorable_label,
                            nb::handle offsets_obj, nb::handle order_obj, int n_threads) {
    const char* func = "segment_fairness";
    const trelvo::FairnessMetric metric = fairness_metric(metric_name);
    VectorArg y = vector_arg(y_obj, func, "y", ElemType::Float64);
    VectorArg pred = vector_arg(pred_obj, func, "pred", ElemType::Float64);
    check_length(pred, y.size, func, "pred");
    if (is_matrix(protected_obj))
        return segment_fairness_groups(metric, metric_name, y, pred, protected_obj, reference_obj, favorable_label,
                                       offsets_obj, order_obj, n_threads);
    VectorArg prot = vector_arg(protected_obj, func, "protected", ElemType::UInt8);
    check_length(prot, y.size, func, "protected");
    VectorArg ref = vector_arg(reference_obj, func, "reference", ElemType::UInt8);
    check_length(ref, y.size, func, "reference");
    check_favorable_label(func, favorable_label);
    Segments seg = segments_arg(offsets_obj, order_obj, y.size, func);
    double* out = allocate<double>(seg.n_groups);
    nb::object result = owning_array(out, {seg.n_groups});
    run_metric_kernel(func, metric_name, [&] {
        trelvo::segment_fairness(metric, static_cast<const double*>(y.data),
                                 static_cast<const double*>(pred.data),
                                 static_cast<const std::uint8_t*>(prot.data),
                                 static_cast<const std::uint8_t*>(ref.data), favorable_label, y.size,
                                 static_cast<const std::int64_t*>(seg.offsets.data), seg.n_groups,
                                 static_cast<const std::int64_t*>(seg.order.data), out, n_threads);
    });
    return result;
}

}  // namespace

void bind_segment(nb::module_& m) {
    m.def("segment_index", &segment_index, nb::arg("values").none(), nb::arg("inner_edges").none(),
          nb::arg("n_threads") = 0,
          nb::sig("def segment_index(values: numpy.ndarray, inner_edges: numpy.ndarray, n_threads: int = 0) "
                  "-> numpy.ndarray"),
          "Bin index (int64) of each value for non-decreasing inner edges, as\n"
          "np.digitize(values, inner_edges); float64 or int64.");
    m.def("group_segments", &group_segments, nb::arg("codes").none(), nb::arg("n_groups"),
          nb::sig("def group_segments(codes: numpy.ndarray, n_groups: int) -> tuple[numpy.ndarray, numpy.ndarray]"),
          "Stable counting sort of segment codes: (offsets, order), both int64.");
    m.def("segment_scores", &segment_scores, nb::arg("metric"), nb::arg("y").none(), nb::arg("pred").none(),
          nb::arg("sample_weight").none(), nb::arg("offsets").none(), nb::arg("order").none(),
          nb::arg("n_threads") = 0,
          nb::sig("def segment_scores(metric: str, y: numpy.ndarray, pred: numpy.ndarray, "
                  "sample_weight: numpy.ndarray | None, offsets: numpy.ndarray, order: numpy.ndarray, "
                  "n_threads: int = 0) -> numpy.ndarray"),
          "A performance metric on the rows of every segment (float64).");
    m.def("segment_scores_batch", &segment_scores_batch, nb::arg("metric"), nb::arg("y").none(),
          nb::arg("pred").none(), nb::arg("sample_weight").none(), nb::arg("codes").none(),
          nb::arg("n_groups").none(), nb::arg("n_threads") = 0,
          nb::sig("def segment_scores_batch(metric: str, y: numpy.ndarray, pred: numpy.ndarray, "
                  "sample_weight: numpy.ndarray | None, codes: list[numpy.ndarray], n_groups: list[int], "
                  "n_threads: int = 0) -> list[numpy.ndarray]"),
          "segment_scores on group_segments(codes[f], n_groups[f]) for every f (float64\n"
          "arrays); AUC sorts the scores once for the whole batch.");
    m.def("segment_fairness", &segment_fairness, nb::arg("metric"), nb::arg("y").none(), nb::arg("pred").none(),
          nb::arg("protected").none(), nb::arg("reference").none(), nb::arg("favorable_label"),
          nb::arg("offsets").none(), nb::arg("order").none(), nb::arg("n_threads") = 0,
          nb::sig("def segment_fairness(metric: str, y: numpy.ndarray, pred: numpy.ndarray, "
                  "protected: numpy.ndarray, reference: numpy.ndarray, favorable_label: int, "
                  "offsets: numpy.ndarray, order: numpy.ndarray, n_threads: int = 0) -> numpy.ndarray"),
          "A group-fairness metric on the rows of every segment (float64). With (groups, n)\n"
          "masks, one row of results per group: (groups, segments).");
}
