/*
 * Validates the tuples that saved states are made of and reads single values out of them, turning
 * a mismatch into a TypeError or ValueError that says which item was wrong. A top-level state goes
 * through of_class, which checks the version; a tuple nested inside it goes through the
 * constructor taking an outer StateTuple. Both make sure the item count matches the names before
 * items are read. The free functions then check and convert one item at a time.
 */
#include "module/state_tuple.h"

#include <cmath>
#include <limits>
#include <utility>

namespace py = pybind11;

namespace vornix::module {

namespace {

// Spells out the expected layout for error messages: layers and compiled give "(version, layers,
// compiled)", or "(layers, compiled)" when not versioned. With no names it is "(version)".
std::string item_list(const std::vector<std::string>& names, bool versioned) {
    std::string text = versioned ? "(version" : "(";
    for (std::size_t k = 0; k < names.size(); ++k) text += (k > 0 || versioned ? ", " : "") + names[k];
    return text + ")";
}

std::string str(py::handle value) { return py::str(value).cast<std::string>(); }

}  // namespace

std::string type_name(py::handle value) { return py::type::handle_of(value).attr("__name__").cast<std::string>(); }

// An instance made by __new__ alone has no holder until its constructor or __setstate__ has run.
// Each C++ part is checked, as a class with several bound bases has more than one. The cast is
// unchecked, so `value` must be an instance of a bound class.
bool is_built(py::handle value) {
    auto* instance = reinterpret_cast<py::detail::instance*>(value.ptr());
    for (const py::detail::value_and_holder& part : py::detail::values_and_holders(instance)) {
        if (!part.holder_constructed()) return false;
    }
    return true;
}

// Always throws; callers use it once is_built has returned false.
void refuse_unbuilt(py::handle value, const std::string& what) {
    throw py::value_error(what + " (" + type_name(value) +
                          ") is not built: its state was never set, as happens in a state that holds itself.");
}

// `first` is the tuple index of the first named item: 1 behind a version, 0 in a nested tuple.
StateTuple::StateTuple(std::string owner, py::tuple tuple, std::size_t first, std::vector<std::string> names)
    : owner_(std::move(owner)), tuple_(std::move(tuple)), first_(first), names_(std::move(names)) {}

StateTuple StateTuple::of_class(const std::string& class_name, py::handle state, std::vector<std::string> names) {
    const std::string what = class_name + " state";
    if (!py::isinstance<py::tuple>(state)) {
        throw py::type_error(what + " must be a tuple, got " + type_name(state) + ".");
    }
    auto tuple = py::reinterpret_borrow<py::tuple>(state);
    if (tuple.empty()) {
        throw py::value_error(what + " is empty; expected " + item_list(names, true) + ".");
    }
    const py::handle version = tuple[0];
    // PyLong_Check also accepts bool, so True and False are excluded separately.
    if (!PyLong_Check(version.ptr()) || PyBool_Check(version.ptr())) {
        throw py::type_error(what + " version must be an int, got " + type_name(version) + ".");
    }
    // Compared before the item count, so a state of another version is reported as such and not as
    // a wrong length. The comparison is Python's, which copes with an int of any size.
    if (!version.equal(py::int_(state_version))) {
        throw py::value_error(what + " has version " + str(version) + "; this vornix_core reads version " +
                              std::to_string(state_version) + ".");
    }
    // One more than the names, for the version: a Model state with two names must have 3 items.
    if (tuple.size() != names.size() + 1) {
        throw py::value_error(what + " has " + std::to_string(tuple.size()) + " items; expected " +
                              std::to_string(names.size() + 1) + ": " + item_list(names, true) + ".");
    }
    return StateTuple(class_name, std::move(tuple), 1, std::move(names));
}

// Keeps the outer owner so messages still name the class being loaded. None is refused here, so
// callers with an optional item test is_none first.
StateTuple::StateTuple(const StateTuple& outer, std::size_t k, std::vector<std::string> names)
    : owner_(outer.owner_), first_(0), names_(std::move(names)) {
    const py::handle value = outer.item(k);
    if (!py::isinstance<py::tuple>(value)) {
        throw py::type_error(outer.what(k) + " must be None or a tuple, got " + type_name(value) + ".");
    }
    tuple_ = py::reinterpret_borrow<py::tuple>(value);
    if (tuple_.size() != names_.size()) {
        throw py::value_error(outer.what(k) + " has " + std::to_string(tuple_.size()) + " items; expected " +
                              std::to_string(names_.size()) + ": " + item_list(names_, false) + ".");
    }
}

std::int64_t state_integer(py::handle value, const std::string& what, std::int64_t min, std::int64_t max) {
    // bool is an int subclass, but no state holds one where a count belongs.
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
        throw py::type_error(what + " must be an int, got " + type_name(value) + ".");
    }
    int overflow = 0;
    // An int too large for 64 bits sets `overflow` and returns -1 without raising, so `number`
    // means nothing until the flag is checked. The message prints the original value for the same
    // reason.
    const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0 || number < min || number > max) {
        throw py::value_error(what + " must be between " + std::to_string(min) + " and " + std::to_string(max) +
                              ", got " + str(value) + ".");
    }
    return number;
}

// An int is refused even where it would convert exactly: 1.0 is accepted, 1 is not.
float state_float(py::handle value, const std::string& what) {
    if (!PyFloat_Check(value.ptr())) throw py::type_error(what + " must be a float, got " + type_name(value) + ".");
    const double number = PyFloat_AS_DOUBLE(value.ptr());
    // Narrowing a finite double beyond float's range is undefined behaviour;
    // a state written here only ever holds widened floats.
    if (std::isfinite(number) && std::fabs(number) > std::numeric_limits<float>::max()) {
        throw py::value_error(what + " is " + str(value) + ", beyond the float32 range.");
    }
    // Infinity and NaN skip the range test and keep their meaning as floats. 1e39 was refused
    // above, the limit being about 3.4e38.
    return static_cast<float>(number);
}

// Returns another reference to the same object, without copying its contents.
py::bytes state_bytes(py::handle value, const std::string& what) {
    if (!PyBytes_Check(value.ptr())) throw py::type_error(what + " must be bytes, got " + type_name(value) + ".");
    return py::reinterpret_borrow<py::bytes>(value);
}

// The list is shared with the state, not copied; its elements are still unchecked and each caller
// validates them.
py::list state_list(py::handle value, const std::string& what) {
    if (!PyList_Check(value.ptr())) throw py::type_error(what + " must be a list, got " + type_name(value) + ".");
    return py::reinterpret_borrow<py::list>(value);
}

}  // namespace vornix::module
