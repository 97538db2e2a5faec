#pragma once
// How fit and predict receive their array arguments. pybind11 views a float32
// C-contiguous array in place and converts anything else. Two kinds of array
// pass its in-place test although the engine cannot read them through a view:
// data that is not aligned for float (reading it is undefined behaviour), and a
// one-element array with a negative stride (NumPy still flags it C-contiguous,
// and pybind11's converting path then returns the same array and gives up with
// a TypeError). Both are copied into a fresh array first, then loaded as usual.
#include <cstdint>
#include <memory>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>

#include "core/matrix.h"

namespace pybind11::detail {

// pybind11's own loader for a read-only row-major float array reference does
// the viewing and converting; the engine's matrix view is then mapped onto it.
using RowMajorArrayRef = Eigen::Ref<const Eigen::Array<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;

template <>
struct type_caster<vornix::core::MatrixView> : type_caster<RowMajorArrayRef> {
private:
    using Base = type_caster<RowMajorArrayRef>;

    static bool readable_in_place(const array& a) {
        if (reinterpret_cast<std::uintptr_t>(a.data()) % alignof(float) != 0) return false;
        for (ssize_t axis = 0; axis < a.ndim(); ++axis) {
            if (a.strides(axis) < 0) return false;
        }
        return true;
    }

    std::unique_ptr<vornix::core::MatrixView> view;

public:
    bool load(handle src, bool convert) {
        if (isinstance<array>(src) && !readable_in_place(reinterpret_borrow<array>(src))) {
            if (!convert) return false;
            object copy = reinterpret_borrow<array>(src).attr("copy")();
            if (!Base::load(copy, convert)) return false;
        } else if (!Base::load(src, convert)) {
            return false;
        }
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
