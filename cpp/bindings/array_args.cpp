#include "array_args.hpp"

#include <string>

namespace trelvo_bindings {
namespace {

const char* elem_name(ElemType elem) {
    switch (elem) {
        case ElemType::Int32: return "int32";
        case ElemType::Int64: return "int64";
        case ElemType::UInt8: return "uint8";
        default: return "float64";
    }
}

nb::dlpack::dtype elem_dtype(ElemType elem) {
    switch (elem) {
        case ElemType::Int32: return nb::dtype<std::int32_t>();
        case ElemType::Int64: return nb::dtype<std::int64_t>();
        case ElemType::UInt8: return nb::dtype<std::uint8_t>();
        default: return nb::dtype<double>();
    }
}

std::size_t elem_size(ElemType elem) {
    switch (elem) {
        case ElemType::Int32: return 4;
        case ElemType::UInt8: return 1;
        default: return 8;
    }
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

namespace {

// Casts `obj` to a CPU array of the element type, or raises TypeError.
nb::ndarray<nb::ro> typed_array(nb::handle obj, const std::string& where, const char* name, ElemType elem,
                                const std::string& want) {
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
    return arr;
}

void check_aligned(const nb::ndarray<nb::ro>& arr, const std::string& where, const char* name, ElemType elem) {
    if (arr.size() != 0 && reinterpret_cast<std::uintptr_t>(arr.data()) % elem_size(elem) != 0)
        throw nb::value_error((where + " is not aligned to its element size; pass a copy (" + name + ".copy())").c_str());
}

}  // namespace

MatrixArg matrix_arg(nb::handle obj, const char* func, const char* name, ElemType elem) {
    const std::string where = std::string(func) + "(): argument '" + name + "'";
    const std::string want = std::string("a 2-D C-contiguous numpy array of dtype ") + elem_name(elem);
    nb::ndarray<nb::ro> arr = typed_array(obj, where, name, elem, want);
    if (arr.ndim() != 2)
        throw nb::value_error((where + " must be 2-dimensional, got " + std::to_string(arr.ndim()) +
                               " dimension(s) with shape " + shape_text(arr))
                                  .c_str());
    if (!c_contiguous(arr))
        throw nb::value_error((where + " must be C-contiguous (row-major); pass np.ascontiguousarray(" + name + ")")
                                  .c_str());
    check_aligned(arr, where, name, elem);
    MatrixArg out;
    out.rows = arr.shape(0);
    out.cols = arr.shape(1);
    out.data = arr.data();
    out.array = std::move(arr);
    return out;
}

VectorArg vector_arg(nb::handle obj, const char* func, const char* name, ElemType elem) {
    const std::string where = std::string(func) + "(): argument '" + name + "'";
    const std::string want = std::string("a 1-D contiguous numpy array of dtype ") + elem_name(elem);
    nb::ndarray<nb::ro> arr = typed_array(obj, where, name, elem, want);
    if (arr.ndim() != 1)
        throw nb::value_error((where + " must be 1-dimensional, got " + std::to_string(arr.ndim()) +
                               " dimension(s) with shape " + shape_text(arr))
                                  .c_str());
    if (arr.shape(0) > 1 && arr.stride(0) != 1)
        throw nb::value_error((where + " must be contiguous; pass np.ascontiguousarray(" + name + ")").c_str());
    check_aligned(arr, where, name, elem);
    VectorArg out;
    out.size = arr.shape(0);
    out.data = arr.data();
    out.array = std::move(arr);
    return out;
}

ElemType elem_type_of(nb::handle obj, ElemType fallback) {
    nb::ndarray<nb::ro> arr;
    if (!nb::try_cast(obj, arr, /*convert=*/false)) return fallback;
    for (ElemType e : {ElemType::Int32, ElemType::Int64, ElemType::Float64, ElemType::UInt8})
        if (arr.dtype() == elem_dtype(e)) return e;
    return fallback;
}

std::size_t checked_product(std::size_t a, std::size_t b, const char* func) {
    if (a != 0 && b > SIZE_MAX / a)
        throw nb::value_error((std::string(func) + "(): output size overflows").c_str());
    return a * b;
}

std::vector<nb::handle> items_arg(nb::handle obj, const char* func, const char* name, const char* want) {
    if (!PyList_Check(obj.ptr()) && !PyTuple_Check(obj.ptr()))
        throw nb::type_error((std::string(func) + "(): argument '" + name + "' must be a list or tuple of " + want +
                              ", got " + Py_TYPE(obj.ptr())->tp_name)
                                 .c_str());
    std::vector<nb::handle> items;
    const std::size_t count = nb::len(obj);
    items.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        items.push_back(PyList_Check(obj.ptr()) ? nb::handle(PyList_GET_ITEM(obj.ptr(), i))
                                                : nb::handle(PyTuple_GET_ITEM(obj.ptr(), i)));
    return items;
}

}  // namespace trelvo_bindings
