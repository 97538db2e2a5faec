#pragma once
// Objects whose __init__ never ran (made by cls.__new__(cls); pickle does that
// before __setstate__) hold no engine object. pybind11 would allocate raw
// storage for one on first use and call the method on it, or refuse it as an
// argument with a RuntimeError about holders. These casters, chosen by
// pybind11 for every engine class, as `self` and as an argument alike, raise
// TypeError instead: "vornix_core.Model object is uninitialised: its __init__
// was never called". __init__ and __setstate__ reach the instance through its
// storage slot (single_construction.h), not through a caster, so they still
// fill it. Both casters also refuse a call from a sub-interpreter
// (main_interpreter.h).
#include <memory>
#include <type_traits>

#include <pybind11/pybind11.h>

#include "core/layer.h"
#include "core/loss.h"
#include "core/model.h"
#include "core/optimizer.h"
#include "core/regularizer.h"
#include "module/casters/main_interpreter.h"

namespace vornix::module {

template <class T>
inline constexpr bool is_engine_class =
    std::is_same_v<T, core::Model> || std::is_base_of_v<core::Layer, T> || std::is_base_of_v<core::Loss, T> ||
    std::is_base_of_v<core::Regularizer, T> || std::is_base_of_v<core::Optimizer, T>;

// Throws pybind11::type_error naming the Python type of `instance`.
[[noreturn]] void refuse_uninitialised(const pybind11::detail::value_and_holder& instance);

// Selects pybind11's own holder caster under the one below.
struct UncheckedHolder {};

}  // namespace vornix::module

namespace pybind11::detail {

// `self` and engine objects taken by reference or pointer.
template <class T>
class type_caster<T, std::enable_if_t<vornix::module::is_engine_class<T>>> : public type_caster_base<T> {
public:
    bool load(handle src, bool convert) {
        vornix::module::require_main_interpreter("calling it");
        return this->template load_impl<type_caster>(src, convert);
    }

    // Called by load_impl with the instance's storage slot for T.
    void load_value(value_and_holder&& v_h) {
        if (!v_h.holder_constructed()) vornix::module::refuse_uninitialised(v_h);
        type_caster_base<T>::load_value(std::move(v_h));
    }
};

// Engine objects taken as std::shared_ptr (Model.add, Sequential.add, compile).
template <class T>
struct copyable_holder_caster<T, std::shared_ptr<T>, std::enable_if_t<vornix::module::is_engine_class<T>>>
    : copyable_holder_caster<T, std::shared_ptr<T>, vornix::module::UncheckedHolder> {
    using Unchecked = copyable_holder_caster<T, std::shared_ptr<T>, vornix::module::UncheckedHolder>;
    using Unchecked::Unchecked;

    bool load(handle src, bool convert) {
        vornix::module::require_main_interpreter("calling it");
        return this->template load_impl<copyable_holder_caster>(src, convert);
    }

    void load_value(value_and_holder&& v_h) {
        if (!v_h.holder_constructed()) vornix::module::refuse_uninitialised(v_h);
        Unchecked::load_value(std::move(v_h));
    }
};

}  // namespace pybind11::detail
