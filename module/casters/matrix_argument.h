#pragma once
// How fit and predict receive their array arguments. A float32 C-contiguous
// NumPy array is viewed in place; anything else NumPy can turn into numbers (an
// array of another type or layout, a list, a memoryview or any other buffer) is
// converted by NumPy into a new aligned C-contiguous float32 array first. Two
// kinds of array pass the in-place test although the engine cannot read them
// through a view: data that is not aligned for float (reading it is undefined
// behaviour), and a one-element array with a negative stride (NumPy still flags
// it C-contiguous; pybind11's view gives up on it with a TypeError). Both are
// copied, whether they came as NumPy arrays or through another buffer.
//
// An argument NumPy cannot convert (its TypeError or ValueError, or any other
// Exception) is refused by pybind11 with TypeError, as for any unconvertible
// argument; the methods that take arrays convert them before pybind11's
// dispatcher runs (module/array_arguments.h), so that this TypeError carries
// NumPy's exception as its cause. A MemoryError, or an exception outside Exception (KeyboardInterrupt,
// SystemExit), raised during the conversion is not about the argument and
// reaches the caller as it is.
//
// An ndarray with more elements than the engine's matrices hold is refused
// with MemoryError before any copy is made, as fit refuses one it views.
#include <memory>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>

#include "kernels/matrix.h"
#include "module/casters/prepared_array.h"

namespace vornix::module {

// The array the engine may view for `src`: `src` itself when it is a float32
// C-contiguous ndarray that is aligned and has no negative stride, else, when
// `convert`, NumPy's float32 conversion of it (copied once more when that
// conversion is one of the two kinds above); a null object when `src` cannot
// be converted or must not be, with NumPy's exception in `*refusal` (when
// given) when NumPy refused it. Throws pybind11::error_already_set for the
// exceptions passed on.
pybind11::object viewable_float32_array(pybind11::handle src, bool convert, pybind11::object* refusal = nullptr);

// Whether `src` is an ndarray the engine views as it is: viewable_float32_array
// returns `src` itself for it, having converted nothing.
bool viewable_in_place(pybind11::handle src);

// Looks NumPy's C API up through the binding library now, when NumPy is
// imported already: at module import, on the importing thread. The binding
// library's first lookup runs under std::call_once, whose first use on a
// thread allocates the C++ runtime's thread-local storage there; on a fresh
// thread with memory exhausted that allocation ended the process. Imports
// nothing: without NumPy imported, the first conversion looks it up.
void look_up_numpy_if_imported();

}  // namespace vornix::module

namespace pybind11::detail {

// pybind11's own loader for a read-only row-major float array reference checks
// the dimensions and makes the view; the engine's matrix view is then mapped
// onto it.
using RowMajorArrayRef = Eigen::Ref<const Eigen::Array<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;

template <>
struct type_caster<vornix::core::MatrixView> : type_caster<RowMajorArrayRef> {
private:
    using Base = type_caster<RowMajorArrayRef>;

    std::unique_ptr<vornix::core::MatrixView> view;

public:
    bool load(handle src, bool convert) {
        const object viewable = vornix::module::is_prepared_array(src)
                                    ? vornix::module::prepared_viewable(src)
                                    : vornix::module::viewable_float32_array(src, convert);
        // The base keeps a reference to the array for as long as the view lives.
        if (!viewable || !Base::load(viewable, false)) return false;
        // Same data, rows, columns and row stride: a view, not a copy.
        const RowMajorArrayRef& loaded = *this;
        view.reset(new vornix::core::MatrixView(Eigen::Map<const vornix::core::Matrix, 0, Eigen::OuterStride<>>(
            loaded.data(), loaded.rows(), loaded.cols(), Eigen::OuterStride<>(loaded.outerStride()))));
        return true;
    }

    operator vornix::core::MatrixView*() { return view.get(); }
    operator vornix::core::MatrixView&() { return *view; }
    template <typename T>
    using cast_op_type = pybind11::detail::cast_op_type<T>;
};

}  // namespace pybind11::detail
