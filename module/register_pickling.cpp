// __getstate__, __setstate__ and __reduce__ of every class Python can create,
// added to the registered classes after the four groups. A state is a tuple of plain Python
// values (see state_tuple.h and docs/persistence.md); a child or component is
// the Python object itself, so that pickle's memo keeps it shared.
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/adam.h"
#include "core/float32_bytes.h"
#include "core/l2_regularizer.h"
#include "core/model.h"
#include "core/mse_loss.h"
#include "core/sgd.h"
#include "core/softmax_cross_entropy_loss.h"
#include "layers/dense_layer.h"
#include "layers/leaky_relu_layer.h"
#include "layers/relu_layer.h"
#include "layers/sequential.h"
#include "module/registration.h"
#include "module/state_tuple.h"

namespace py = pybind11;

namespace vornix::module {

namespace {

using core::Matrix;
// Upper bound for layer sizes and for the number of values in one moment. Held as 64-bit so it can
// be passed to state_integer unchanged.
constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();
// Upper bound for step counts and positions, which are limited only by the type they are read
// into.
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

// The values alone are written, without a shape: a 3 by 2 matrix gives 6 * 4 = 24 bytes. Whoever
// reads them back has to know rows and columns from elsewhere.
py::bytes to_bytes(const Matrix& m) {
    // Allocated unfilled, then written; a failed allocation is Python's MemoryError.
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(core::bytes_per_float32) * m.size());
    if (!raw) throw py::error_already_set();
    // Takes ownership before the write, so the bytes object is released if anything below throws.
    // Filling it in place is allowed because no other code has seen it yet.
    auto out = py::reinterpret_steal<py::bytes>(raw);
    core::write_float32_bytes(m, reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(raw)));
    return out;
}

// Counterpart of to_bytes. The actual byte count goes along with the expected shape, and `what`
// names the item in error messages.
Matrix from_bytes(const py::bytes& bytes, Eigen::Index rows, Eigen::Index cols, const std::string& what) {
    return core::read_float32_bytes(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes.ptr())),
                                    static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())), rows, cols, what);
}

// A row of values whose count is the byte count's, for moments that take
// their shapes from the parameters they belong to.
Matrix row_from_bytes(const py::bytes& bytes, const std::string& what) {
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()));
    // 12 bytes give 12 / 4 = 3 values and a 1 by 3 row; 10 bytes leave a remainder of 2 and are
    // refused. Empty bytes pass with a count of 0.
    if (size % core::bytes_per_float32 != 0 || size / core::bytes_per_float32 > int32_max) {
        throw py::value_error(what + " holds " + std::to_string(size) +
                              " bytes, not a whole number of float32 values (at most 2147483647).");
    }
    return from_bytes(bytes, 1, static_cast<Eigen::Index>(size / core::bytes_per_float32), what);
}

py::list layer_list(const std::vector<std::shared_ptr<core::Layer>>& layers) {
    py::list list;
    for (const auto& layer : layers) list.append(py::cast(layer));  // the existing Python object, if any
    return list;
}

std::vector<std::shared_ptr<core::Layer>> layers_of(const StateTuple& state, std::size_t k) {
    const py::list list = state_list(state.item(k), state.what(k));
    std::vector<std::shared_ptr<core::Layer>> layers;
    layers.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        layers.push_back(state_object<core::Layer>(list[i], state.what(k) + "[" + std::to_string(i) + "]", "a Layer"));
    }
    return layers;
}

// What pickle does for protocols 2 and up (cls.__new__(cls), then
// __setstate__), given to every protocol. For protocols 0 and 1 pickle's own
// reduction would call the binding library's base type to copy the object,
// which cannot make one and ends the process.
py::tuple reduce(const py::object& self) {
    return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"), py::make_tuple(py::type::handle_of(self)),
                          self.attr("__getstate__")());
}

template <class T, class Base>
using Class = py::class_<T, Base, std::shared_ptr<T>>;

// Classes without settings: the state is the version alone.
template <class T, class Base>
void pickle_stateless(py::module_& m, const char* name) {
    Class<T, Base>(m.attr(name))
        .def(py::pickle([](const T&) -> py::object { return py::make_tuple(state_version); },
                        [name](const py::object& state) {
        StateTuple::of_class(name, state, {});
        return std::make_shared<T>();
    })).def("__reduce__", &reduce);
}

// Classes whose state is one float setting (alpha, l2, learning_rate).
template <class T, class Base, class Get>
void pickle_setting(py::module_& m, const char* name, const char* setting, Get get) {
    Class<T, Base>(m.attr(name))
        .def(py::pickle([get](const T& object) -> py::object {
        return py::make_tuple(state_version, static_cast<double>(get(object)));
    }, [name, setting](const py::object& state) {
        const StateTuple s = StateTuple::of_class(name, state, {setting});
        return std::make_shared<T>(state_float(s.item(0), s.what(0)));
    })).def("__reduce__", &reduce);
}

// The sizes are stored next to the bytes because the bytes carry no shape. With 3 inputs and 2
// outputs the state holds 3, 2, 24 weight bytes and 8 bias bytes. Weights and bias come from a
// single call, as a pair.
py::object dense_layer_state(const layers::DenseLayer& layer) {
    // (input_size, output_size) and (1, output_size)
    const auto [weights, bias] = layer.get_weights_and_bias("__getstate__");
    return py::make_tuple(state_version, weights.rows(), weights.cols(), to_bytes(weights), to_bytes(bias));
}

// Order matters here: the two sizes are validated first, then used as the shapes for decoding both
// byte strings. The layer is built straight from the finished matrices, so a bad state throws
// before any layer exists.
std::shared_ptr<layers::DenseLayer> dense_layer_from_state(const py::object& state) {
    const StateTuple s = StateTuple::of_class("DenseLayer", state, {"input_size", "output_size", "weights", "bias"});
    const std::int64_t inputs = state_integer(s.item(0), s.what(0), 0, int32_max);
    const std::int64_t outputs = state_integer(s.item(1), s.what(1), 0, int32_max);
    Matrix weights = from_bytes(state_bytes(s.item(2), s.what(2)), inputs, outputs, s.what(2));
    Matrix bias = from_bytes(state_bytes(s.item(3), s.what(3)), 1, outputs, s.what(3));
    return std::make_shared<layers::DenseLayer>(std::move(weights), std::move(bias));
}

// Children go in as Python objects; pickle then calls their own __reduce__, which is how nested
// Sequentials are saved.
py::object sequential_state(const layers::Sequential& sequential) {
    return py::make_tuple(state_version, layer_list(sequential.children()));
}

std::shared_ptr<layers::Sequential> sequential_from_state(const py::object& state) {
    const StateTuple s = StateTuple::of_class("Sequential", state, {"layers"});
    auto sequential = std::make_shared<layers::Sequential>();
    // The whole list is checked by layers_of before the first add, and list order becomes layer
    // order.
    for (auto& layer : layers_of(s, 0)) sequential->add(std::move(layer));
    return sequential;
}

py::object model_state(core::Model& model) {
    const core::ModelState state = model.state("__getstate__");
    py::object compiled = py::none();
    if (state.optimizer) {
        py::object training = py::none();
        if (state.training) {
            py::list positions;
            for (const std::size_t position : state.training->positions) positions.append(position);
            py::list moments;
            for (const std::vector<Matrix>& kind : state.training->optimizer_state.moments) {
                py::list of_kind;
                for (const Matrix& moment : kind) of_kind.append(to_bytes(moment));
                moments.append(of_kind);
            }
            training = py::make_tuple(state.training->optimizer_state.step_count, positions, moments);
        }
        compiled = py::make_tuple(state.optimizer, state.loss, state.regularizer, training);
    }
    return py::make_tuple(state_version, layer_list(state.layers), compiled);
}

// Reads the innermost tuple written by model_state. Types and ranges are checked piece by piece
// here; the assembled result goes to Model::from_state along with the layers it belongs to.
core::ModelState::Training training_of(const StateTuple& compiled, std::size_t k) {
    const StateTuple s(compiled, k, {"step_count", "positions", "moments"});
    core::ModelState::Training training;
    training.optimizer_state.step_count = state_integer(s.item(0), s.what(0), 0, int64_max);
    const py::list positions = state_list(s.item(1), s.what(1));
    for (std::size_t i = 0; i < positions.size(); ++i) {
        // The lower bound of 0 is what lets the cast to an unsigned type keep the value.
        training.positions.push_back(static_cast<std::size_t>(
            state_integer(positions[i], s.what(1) + "[" + std::to_string(i) + "]", 0, int64_max)));
    }
    const py::list moments = state_list(s.item(2), s.what(2));
    for (std::size_t kind = 0; kind < moments.size(); ++kind) {
        const std::string kind_what = s.what(2) + "[" + std::to_string(kind) + "]";
        const py::list of_kind = state_list(moments[kind], kind_what);
        // Added before its elements are read, so an empty kind still keeps its place. The
        // reference stays valid because the outer vector does not grow again until the next round.
        std::vector<Matrix>& matrices = training.optimizer_state.moments.emplace_back();
        for (std::size_t i = 0; i < of_kind.size(); ++i) {
            const std::string what = kind_what + "[" + std::to_string(i) + "]";
            matrices.push_back(row_from_bytes(state_bytes(of_kind[i], what), what));
        }
    }
    return training;
}

std::shared_ptr<core::Model> model_from_state(const py::object& state) {
    const StateTuple s = StateTuple::of_class("Model", state, {"layers", "compiled"});
    core::ModelState parts;
    parts.layers = layers_of(s, 0);
    if (!s.is_none(1)) {
        const StateTuple compiled(s, 1, {"optimizer", "loss_fn", "regularizer", "training"});
        parts.optimizer = state_object<core::Optimizer>(compiled.item(0), compiled.what(0), "an Optimizer");
        parts.loss = state_object<core::Loss>(compiled.item(1), compiled.what(1), "a Loss");
        if (!compiled.is_none(2)) {
            parts.regularizer =
                state_object<core::Regularizer>(compiled.item(2), compiled.what(2), "a Regularizer or None");
        }
        if (!compiled.is_none(3)) parts.training = training_of(compiled, 3);
    }
    return core::Model::from_state(parts, std::make_shared<layers::Sequential>(), "__setstate__");
}

}  // namespace

// Needs the classes to be on the module already, since each is looked up by name. The name given
// here also appears in the error messages for a bad state.
void register_pickling(py::module_& m) {
    using namespace vornix::core;
    using namespace vornix::layers;
    pickle_stateless<MSELoss, Loss>(m, "MSELoss");
    pickle_stateless<SoftmaxCrossEntropyLoss, Loss>(m, "SoftmaxCrossEntropyLoss");
    pickle_setting<L2Regularizer, Regularizer>(m, "L2Regularizer", "l2", [](const L2Regularizer& r) { return r.l2(); });
    // A standalone optimizer keeps its settings only: its state belongs to a
    // model's list, and travels in the state of the model it is compiled into.
    pickle_setting<SGD, Optimizer>(m, "SGD", "learning_rate", [](const SGD& o) { return o.learning_rate; });
    pickle_setting<Adam, Optimizer>(m, "Adam", "learning_rate", [](const Adam& o) { return o.learning_rate; });
    // Has several items in its state, so it is bound with its own pair of functions rather than
    // through the one-setting helper.
    Class<DenseLayer, Layer>(m.attr("DenseLayer"))
        .def(py::pickle(&dense_layer_state, &dense_layer_from_state))
        .def("__reduce__", &reduce);
    pickle_stateless<ReLULayer, Layer>(m, "ReLULayer");
    pickle_setting<LeakyReLULayer, Layer>(m, "LeakyReLULayer", "alpha",
                                          [](const LeakyReLULayer& l) { return l.alpha(); });
    Class<Sequential, Layer>(m.attr("Sequential"))
        .def(py::pickle(&sequential_state, &sequential_from_state))
        .def("__reduce__", &reduce);
    // Spelled out because Model has no registered base, which the Class alias requires.
    py::class_<Model, std::shared_ptr<Model>>(m.attr("Model"))
        .def(py::pickle(&model_state, &model_from_state))
        .def("__reduce__", &reduce);
}

}  // namespace vornix::module
