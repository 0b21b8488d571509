#include "array_args.hpp"

#include <string>

namespace trelvo_bindings {
namespace {

const char* elem_name(ElemType elem) { return elem == ElemType::Int32 ? "int32" : "float64"; }

nb::dlpack::dtype elem_dtype(ElemType elem) {
    return elem == ElemType::Int32 ? nb::dtype<std::int32_t>() : nb::dtype<double>();
}

std::string dtype_name(const nb::dlpack::dtype& dt) {
    using code = nb::dlpack::dtype_code;
    const std::string bits = std::to_string(dt.bits);
    switch (static_cast<code>(dt.code)) {
        case code::Int: return "int" + bits;
        case code::UInt: return "uint" + bits;
        case code::Float: return "float" + bits;
        case code::Complex: return "complex" + bits;
        case code::Bool: return "bool";
        case code::Bfloat: return "bfloat" + bits;
        default: return "an unsupported dtype";
    }
}

std::string type_name_of(nb::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

std::string shape_text(const nb::ndarray<nb::ro>& a) {
    std::string s = "(";
    for (std::size_t i = 0; i < a.ndim(); ++i) {
        if (i) s += ", ";
        s += std::to_string(a.shape(i));
    }
    if (a.ndim() == 1) s += ",";
    return s + ")";
}

// numpy's rule: axes of length 1 have no meaningful stride, and an empty
// array is contiguous whatever its strides.
bool c_contiguous(const nb::ndarray<nb::ro>& a) {
    const std::size_t rows = a.shape(0), cols = a.shape(1);
    if (rows == 0 || cols == 0) return true;
    if (cols > 1 && a.stride(1) != 1) return false;
    if (rows > 1 && a.stride(0) != static_cast<std::int64_t>(cols)) return false;
    return true;
}

}  // namespace

MatrixArg matrix_arg(nb::handle obj, const char* func, const char* name, ElemType elem) {
    const std::string where = std::string(func) + "(): argument '" + name + "'";
    const std::string want = std::string("a 2-D C-contiguous numpy array of dtype ") + elem_name(elem);

    nb::ndarray<nb::ro> arr;
    if (!nb::try_cast(obj, arr, /*convert=*/false)) {
        // Arrays whose dtype nanobind cannot take (object, str, datetime,
        // non-native byte order, ...) still report their dtype.
        if (nb::hasattr(obj, "dtype") && nb::hasattr(obj, "shape")) {
            nb::object dt = obj.attr("dtype");
            PyObject* text = PyObject_Str(dt.ptr());
            std::string name_of_dt = "an unsupported dtype";
            if (text) {
                if (const char* utf8 = PyUnicode_AsUTF8(text)) name_of_dt = utf8;
                Py_DECREF(text);
            }
            PyErr_Clear();
            throw nb::type_error((where + " must have dtype " + elem_name(elem) + ", got " + name_of_dt).c_str());
        }
        throw nb::type_error((where + " must be " + want + ", got " + type_name_of(obj)).c_str());
    }
    if (arr.device_type() != nb::device::cpu::value)
        throw nb::type_error((where + " must be an array in CPU memory").c_str());
    const nb::dlpack::dtype dt = arr.dtype();
    if (dt != elem_dtype(elem)) {
        std::string msg = where + " must have dtype " + elem_name(elem) + ", got " + dtype_name(dt);
        msg += std::string(" (convert with ") + name + ".astype(np." + elem_name(elem) + "))";
        throw nb::type_error(msg.c_str());
    }
    if (arr.ndim() != 2)
        throw nb::value_error((where + " must be 2-dimensional, got " + std::to_string(arr.ndim()) +
                               " dimension(s) with shape " + shape_text(arr))
                                  .c_str());
    if (!c_contiguous(arr))
        throw nb::value_error((where + " must be C-contiguous (row-major); pass np.ascontiguousarray(" + name + ")")
                                  .c_str());
    const std::size_t align = elem == ElemType::Int32 ? alignof(std::int32_t) : alignof(double);
    if (arr.size() != 0 && reinterpret_cast<std::uintptr_t>(arr.data()) % align != 0)
        throw nb::value_error((where + " is not aligned to its element size; pass a copy (" + name + ".copy())").c_str());
    MatrixArg out;
    out.rows = arr.shape(0);
    out.cols = arr.shape(1);
    out.data = arr.data();
    out.array = std::move(arr);
    return out;
}

std::size_t checked_product(std::size_t a, std::size_t b, const char* func) {
    if (a != 0 && b > SIZE_MAX / a)
        throw nb::value_error((std::string(func) + "(): output size overflows").c_str());
    return a * b;
}

}  // namespace trelvo_bindings
