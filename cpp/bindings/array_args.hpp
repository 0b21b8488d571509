// Argument checks shared by the bindings: every array that reaches a kernel
// has passed through here, so a kernel only ever sees a valid buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

namespace trelvo_bindings {

namespace nb = nanobind;

enum class ElemType { Int32, Int64, Float64, UInt8 };

// A validated 2-D, C-contiguous, read-only CPU array.
struct MatrixArg {
    nb::ndarray<nb::ro> array;  // holds a reference to the caller's buffer
    const void* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
};

// Checks that `obj` is a 2-D C-contiguous CPU array of the element type.
// Raises TypeError when it is not an array, has another dtype or lives on
// another device, and ValueError when it has another number of dimensions,
// is not C-contiguous or is not aligned to its element size (a view at an
// odd byte offset). Messages start with "<func>(): argument '<name>'".
MatrixArg matrix_arg(nb::handle obj, const char* func, const char* name, ElemType elem);

// A validated 1-D, contiguous, read-only CPU array.
struct VectorArg {
    nb::ndarray<nb::ro> array;  // holds a reference to the caller's buffer
    const void* data = nullptr;
    std::size_t size = 0;
};

// As matrix_arg, for a 1-D array ("must be 1-dimensional", "must be
// contiguous").
VectorArg vector_arg(nb::handle obj, const char* func, const char* name, ElemType elem);

// The element type of `obj` when it is an array whose dtype is one of
// ElemType's, else `fallback` (so that the later check reports the error).
ElemType elem_type_of(nb::handle obj, ElemType fallback);

// A new numpy array that owns `data` (allocated with new[]).
template <typename T>
nb::object owning_array(T* data, std::initializer_list<std::size_t> shape) {
    nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<T*>(p); });
    return nb::cast(nb::ndarray<nb::numpy, T>(data, shape, owner));
}

// new T[count], with a clear MemoryError when count * sizeof(T) overflows.
template <typename T>
T* allocate(std::size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return new T[count == 0 ? 1 : count];
}

// Product of two sizes, raising ValueError when it overflows.
std::size_t checked_product(std::size_t a, std::size_t b, const char* func);

// The items of a list or tuple argument, as borrowed handles. Anything else
// (a str, an array) raises TypeError "<func>(): argument '<name>' must be a
// list or tuple of <want>, got <type>".
std::vector<nb::handle> items_arg(nb::handle obj, const char* func, const char* name, const char* want);

}  // namespace trelvo_bindings
