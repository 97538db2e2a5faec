#include "module/array_arguments.h"

#include <string>

#include "module/casters/main_interpreter.h"
#include "module/casters/matrix_argument.h"
#include "module/casters/prepared_array.h"
#include "module/method_wrapping.h"

namespace py = pybind11;

namespace vornix::module {

namespace {

// Whether the error set is the dispatcher's argument mismatch for `method`.
bool is_argument_mismatch(const py::error_already_set& error, const py::str& method) {
    if (!error.matches(PyExc_TypeError)) return false;
    const auto message = py::reinterpret_steal<py::object>(PyObject_Str(error.value().ptr()));
    if (!message) throw py::error_already_set();
    const py::str expected = py::str("{}(): incompatible function arguments").format(method);
    const Py_ssize_t matched = PyUnicode_Tailmatch(message.ptr(), expected.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (matched < 0) throw py::error_already_set();
    return matched == 1;
}

// The argument for the i-th array parameter (which follows self), as given by
// position or keyword; a null handle when it is missing (the dispatcher
// refuses the call then).
py::handle given_array(const py::tuple& arrays, std::size_t i, PyObject* args, PyObject* kwargs) {
    const auto position = static_cast<Py_ssize_t>(i + 1);
    if (position < PyTuple_GET_SIZE(args)) return PyTuple_GET_ITEM(args, position);
    if (!kwargs) return py::handle();
    PyObject* given = PyDict_GetItemWithError(kwargs, arrays[i].ptr());
    if (!given && PyErr_Occurred()) throw py::error_already_set();
    return given;
}

// `guarded` is (the binding's function, the method's name, the array
// parameters' names).
PyObject* call_with_prepared_arrays(PyObject* guarded, PyObject* args, PyObject* kwargs) {
    try {
        // The conversions below reach NumPy.
        require_main_interpreter("calling it");
        const auto binding = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(guarded, 0));
        const auto method = py::reinterpret_borrow<py::str>(PyTuple_GET_ITEM(guarded, 1));
        const auto arrays = py::reinterpret_borrow<py::tuple>(PyTuple_GET_ITEM(guarded, 2));
        // Arrays viewed as they are need no conversion and cannot be refused
        // by NumPy; their repr is NumPy's, which summarises a large array
        // itself. They go straight on, so a one-row predict pays nothing more
        // than this check.
        bool all_in_place = true;
        for (std::size_t i = 0; i < arrays.size() && all_in_place; ++i) {
            const py::handle given = given_array(arrays, i, args, kwargs);
            all_in_place = !given || viewable_in_place(given);
        }
        if (all_in_place) return PyObject_Call(binding.ptr(), args, kwargs);
        auto call_args = py::reinterpret_borrow<py::tuple>(args);
        auto call_kwargs = py::reinterpret_borrow<py::object>(kwargs);
        bool args_copied = false;
        bool kwargs_copied = false;
        py::object refusal;
        for (std::size_t i = 0; i < arrays.size(); ++i) {
            const std::size_t position = i + 1;
            // Held: the conversion runs the argument's own code, which may
            // drop the other references to it.
            const auto given = py::reinterpret_borrow<py::object>(given_array(arrays, i, args, kwargs));
            if (!given) continue;
            const py::object prepared = prepared_array(given);
            if (!refusal) refusal = prepared_refusal(prepared);
            if (position < call_args.size()) {
                if (!args_copied) {
                    // A new tuple: the caller's may be passed on as it is
                    // (`Model.predict(*arguments)`), and PyTuple_GetSlice of
                    // the whole of one returns that same tuple.
                    const Py_ssize_t size = PyTuple_GET_SIZE(args);
                    call_args = py::reinterpret_steal<py::tuple>(PyTuple_New(size));
                    if (!call_args) throw py::error_already_set();
                    for (Py_ssize_t k = 0; k < size; ++k) {
                        PyObject* item = PyTuple_GET_ITEM(args, k);
                        Py_INCREF(item);
                        PyTuple_SET_ITEM(call_args.ptr(), k, item);
                    }
                    args_copied = true;
                }
                // The copy is this function's alone until the call below.
                PyObject* replaced = PyTuple_GET_ITEM(call_args.ptr(), position);
                PyTuple_SET_ITEM(call_args.ptr(), position, prepared.inc_ref().ptr());
                Py_DECREF(replaced);
            } else {
                if (!kwargs_copied) {
                    call_kwargs = py::reinterpret_steal<py::object>(PyDict_Copy(kwargs));
                    if (!call_kwargs) throw py::error_already_set();
                    kwargs_copied = true;
                }
                if (PyDict_SetItem(call_kwargs.ptr(), arrays[i].ptr(), prepared.ptr()) != 0) {
                    throw py::error_already_set();
                }
            }
        }
        PyObject* result = PyObject_Call(binding.ptr(), call_args.ptr(), call_kwargs.ptr());
        if (result || !refusal) return result;
        const py::error_already_set error;
        if (is_argument_mismatch(error, method)) {
            // As `raise ... from refusal` sets them.
            PyException_SetCause(error.value().ptr(), refusal.inc_ref().ptr());
            PyException_SetContext(error.value().ptr(), refusal.inc_ref().ptr());
        }
        throw error;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

}  // namespace

void guard_array_arguments(py::handle cls, const char* method, std::initializer_list<const char*> arrays) {
    ready_prepared_arrays();
    py::tuple names(arrays.size());
    std::size_t i = 0;
    for (const char* name : arrays) names[i++] = py::str(name);
    wrap_method(cls, method, &call_with_prepared_arrays, py::make_tuple(py::str(method), names));
}

}  // namespace vornix::module
