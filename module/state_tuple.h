#pragma once
// Reading the tuples that __getstate__ writes and __setstate__ is given. A
// class's state is a tuple whose first item is the format version, followed by
// named items; some items are tuples of named items themselves. Everything is
// checked before an engine object is built: a wrong Python type raises
// TypeError, a wrong value ValueError, each naming the class, the item and what
// was expected. docs/persistence.md lists the format.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "module/registration.h"

namespace vornix::module {

inline constexpr std::int64_t state_version = 1;

class StateTuple {
public:
    // The state of `class_name`: a tuple of state_version and the named items.
    static StateTuple of_class(const std::string& class_name, pybind11::handle state, std::vector<std::string> names);

    // Item `name` of `outer`, which must be a tuple of the named items; check
    // is_none first, as such items may also be None.
    StateTuple(const StateTuple& outer, std::size_t k, std::vector<std::string> names);

    pybind11::handle item(std::size_t k) const { return tuple_[first_ + k]; }
    bool is_none(std::size_t k) const { return item(k).is_none(); }

    // "<class> state item <name>", for messages about item k.
    std::string what(std::size_t k) const { return owner_ + " state item " + names_[k]; }

private:
    StateTuple(std::string owner, pybind11::tuple tuple, std::size_t first, std::vector<std::string> names);

    std::string owner_;
    pybind11::tuple tuple_;
    std::size_t first_;  // 1 past the version, 0 in an inner tuple
    std::vector<std::string> names_;
};

// The checked conversions of one value, `what` naming it in messages.
std::int64_t state_integer(pybind11::handle value, const std::string& what, std::int64_t min, std::int64_t max);
float state_float(pybind11::handle value, const std::string& what);  // a float within float32's range, or not finite
pybind11::bytes state_bytes(pybind11::handle value, const std::string& what);
pybind11::list state_list(pybind11::handle value, const std::string& what);

// The name of value's Python type, and whether an instance of an engine class
// is built: its __init__ or __setstate__ has run.
std::string type_name(pybind11::handle value);
bool is_built(pybind11::handle value);

// Throws ValueError: `what` is an engine object that is not built. The parts
// of a state are built before the state holding them, except in a cycle.
[[noreturn]] void refuse_unbuilt(pybind11::handle value, const std::string& what);

// `value` as the engine object it holds; TypeError unless it is a T
// (`expected` names the class with its article: "an Optimizer"), ValueError
// unless it is built.
template <class T>
std::shared_ptr<T> state_object(pybind11::handle value, const std::string& what, const char* expected) {
    if (!pybind11::isinstance<T>(value)) {
        throw pybind11::type_error(what + " must be " + expected + ", got " + type_name(value) + ".");
    }
    if (!is_built(value)) refuse_unbuilt(value, what);
    return value.cast<std::shared_ptr<T>>();
}

}  // namespace vornix::module
