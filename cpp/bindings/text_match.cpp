// Equality of the texts of an object array with a few texts, without a
// Python comparison per element.
//
// Object arrays hold Python objects, which no engine kernel sees: this is
// the one place where they are read, with the GIL held throughout (no
// Python code runs while the elements are read).
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "array_args.hpp"
#include "bindings.hpp"
#include "trelvo/parallel.hpp"

namespace nb = nanobind;
using namespace trelvo_bindings;

namespace {

// The elements of a 1-D, C-contiguous numpy array of dtype object, or
// nullptr (any other argument).
PyObject** object_items(nb::handle values, std::size_t& size) {
    nb::object np = nb::module_::import_("numpy");
    if (!nb::isinstance(values, np.attr("ndarray"))) return nullptr;
    nb::object dtype = values.attr("dtype");
    if (!nb::cast<bool>(dtype.attr("__eq__")(np.attr("dtype")("O")))) return nullptr;
    if (nb::cast<long>(values.attr("ndim")) != 1) return nullptr;
    if (!nb::cast<bool>(values.attr("flags").attr("c_contiguous"))) return nullptr;
    size = nb::cast<std::size_t>(values.attr("size"));
    return reinterpret_cast<PyObject**>(nb::cast<std::uintptr_t>(values.attr("ctypes").attr("data")));
}

// Rows per block of the parallel pass.
constexpr std::size_t kBlock = std::size_t(1) << 16;

struct Text {
    PyObject* object;
    Py_ssize_t length;
    int kind;
    const void* data;
};

// code = i + 1 when o equals wanted[i] (the first such), 0 when it equals
// none; false when o is an object that decides equality itself.
bool match_one(PyObject* o, const std::vector<Text>& wanted, std::uint8_t& code) {
    code = 0;
    if (PyUnicode_CheckExact(o)) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(o);
        const int kind = PyUnicode_KIND(o);
        for (std::size_t t = 0; t < wanted.size(); ++t) {
            const Text& w = wanted[t];
            // equal texts have the same length and (canonical) kind
            if (o == w.object || (length == w.length && kind == w.kind &&
                                  std::memcmp(PyUnicode_DATA(o), w.data, static_cast<std::size_t>(length) * kind) == 0)) {
                code = static_cast<std::uint8_t>(t + 1);
                return true;
            }
        }
        return true;
    }
    // None, floats, ints and bools never equal a text
    return o == Py_None || PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o);
}

nb::object text_match(nb::handle values, nb::handle texts_obj, int n_threads) {
    const char* func = "text_match";
    std::vector<PyObject*> texts;
    if (!nb::isinstance<nb::tuple>(texts_obj))
        throw nb::type_error((std::string(func) + "(): argument 'texts' must be a tuple of str").c_str());
    for (nb::handle t : nb::borrow<nb::tuple>(texts_obj)) {
        if (!PyUnicode_CheckExact(t.ptr()))
            throw nb::type_error((std::string(func) + "(): argument 'texts' must be a tuple of str").c_str());
        texts.push_back(t.ptr());
    }
    if (texts.size() > 254)
        throw nb::value_error((std::string(func) + "(): at most 254 texts, got " + std::to_string(texts.size())).c_str());
    std::size_t n = 0;
    PyObject** items = object_items(values, n);
    if (items == nullptr)
        throw nb::type_error(
            (std::string(func) + "(): argument 'values' must be a 1-dimensional, contiguous numpy array "
                                 "of dtype object")
                .c_str());
    std::vector<Text> wanted;
    for (PyObject* t : texts)
        wanted.push_back({t, PyUnicode_GET_LENGTH(t), static_cast<int>(PyUnicode_KIND(t)), PyUnicode_DATA(t)});
    std::uint8_t* out = allocate<std::uint8_t>(n);
    nb::object result = owning_array(out, {n});
    // The GIL stays held: no Python code runs and nothing can change the
    // array or its texts while the workers read them (fields only, no
    // reference counts).
    std::atomic<bool> foreign{false};
    trelvo::parallel_for(n, n_threads, kBlock, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end && !foreign.load(std::memory_order_relaxed); ++i)
            if (!match_one(items[i], wanted, out[i])) foreign.store(true, std::memory_order_relaxed);
    });
    if (foreign.load()) return nb::none();  // an object that decides equality itself
    return result;
}

}  // namespace

void bind_text_match(nb::module_& m) {
    m.def("text_match", &text_match, nb::arg("values"), nb::arg("texts"), nb::arg("n_threads") = 0,
          nb::sig("def text_match(values: numpy.ndarray, texts: tuple[str, ...], n_threads: int = 0) "
                  "-> numpy.ndarray | None"),
          "For a 1-D object array, uint8 codes: i + 1 where the value equals texts[i] (the\n"
          "first such), 0 where it equals none; None when an element is neither a str, None, a\n"
          "float, an int nor a bool (its own __eq__ decides).");
}
