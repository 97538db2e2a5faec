"""Model: predict's conversions and results, compile's semantics, add before and after compile."""
import copy
import os
import re

import numpy as np
import pytest

import numpy_reference as ref
import vornix_core as vc

DATA = np.random.default_rng(11)
X = DATA.normal(size=(12, 4)).astype(np.float32)
Y = DATA.normal(size=(12, 2)).astype(np.float32)


def network(seed):
    """A seeded Dense-ReLU-Dense model and the reference with the same weights."""
    vc.set_seed(seed)
    model = vc.Model()
    for layer in (vc.DenseLayer(4, 5), vc.ReLULayer(), vc.DenseLayer(5, 2)):
        model.add(layer)
    stream = ref.Stream(seed)
    return model, [ref.Dense(stream, 4, 5), ref.Relu(), ref.Dense(stream, 5, 2)]


def weights_of(*layers):
    return [array for layer in layers for array in (layer.get_weights(), layer.get_bias())]


def assert_all_equal(actual, expected):
    assert len(actual) == len(expected)
    for a, b in zip(actual, expected):
        np.testing.assert_array_equal(a, b)


def test_predict_of_an_empty_model_is_a_float32_copy():
    source = DATA.normal(size=(3, 2))  # float64
    out = vc.Model().predict(source)
    np.testing.assert_array_equal(out, source.astype(np.float32))
    view = X[:3]
    copy = vc.Model().predict(view)
    assert not np.shares_memory(copy, view)
    np.testing.assert_array_equal(copy, view)


def test_predict_matches_the_reference_forward_without_compiling():
    model, layers = network(1)
    expected = X
    for layer in layers:
        expected = layer.forward(expected)
    np.testing.assert_allclose(model.predict(X), expected, rtol=1e-5, atol=1e-6)


def test_predict_result_is_a_new_writable_c_contiguous_float32_array():
    model, _ = network(2)
    first = model.predict(X)
    assert first.dtype == np.float32 and first.shape == (12, 2)
    assert first.flags.c_contiguous and first.flags.writeable
    first[:] = 0
    second = model.predict(X)
    assert not np.shares_memory(first, second)
    assert np.any(second != 0)


def test_predict_is_repeatable_and_changes_no_parameter():
    vc.set_seed(3)
    layer = vc.DenseLayer(4, 2)
    model = vc.Model()
    model.add(layer)
    model.compile(vc.Adam(), vc.MSELoss())
    weights = weights_of(layer)
    first = model.predict(X)
    np.testing.assert_array_equal(model.predict(X), first)
    assert_all_equal(weights_of(layer), weights)


@pytest.mark.parametrize("convert", [
    lambda a: np.asfortranarray(a),
    lambda a: a.astype(np.float64),
    lambda a: np.repeat(a, 2, axis=1)[:, ::2],  # strided view
    lambda a: a.tolist(),
], ids=["fortran", "float64", "strided", "nested-list"])
def test_predict_converts_other_layouts_and_types(convert):
    model, _ = network(4)
    given = convert(X)
    np.testing.assert_array_equal(model.predict(given), model.predict(np.ascontiguousarray(given, np.float32)))


def misaligned(a):
    """A float32 C-contiguous copy of `a` whose data starts one byte past an aligned address."""
    buffer = np.zeros(a.size * 4 + 1, np.uint8)
    view = np.frombuffer(buffer.data, np.float32, a.size, offset=1).reshape(a.shape)
    view[...] = a
    return view


UNVIEWABLE = {
    "one-element-negative-strides": np.array([[2.5]], np.float32)[::-1, ::-1],  # still flagged C-contiguous
    "one-row-negative-row-stride": np.array([[-1.0, 0.5, 2.0, 3.0]], np.float32)[:, ::-1][:, ::-1][::-1],
    "misaligned": misaligned(X),
}


@pytest.mark.parametrize("wrap", [lambda a: a, memoryview], ids=["ndarray", "memoryview"])
@pytest.mark.parametrize("given", UNVIEWABLE.values(), ids=UNVIEWABLE.keys())
def test_predict_copies_arrays_it_cannot_view(given, wrap):
    # NumPy flags these float32 arrays C-contiguous, yet they cannot be read
    # through a plain view: they must be copied, not refused or misread,
    # whichever buffer brings them.
    model = vc.Model()
    model.add(vc.DenseLayer(given.shape[1], 3))
    np.testing.assert_array_equal(model.predict(wrap(given)), model.predict(np.array(given, np.float32, order="C")))


def test_one_element_reversed_memoryview_is_one_row():
    reversed_view = memoryview(np.array([2.5], np.float32))[::-1]
    np.testing.assert_array_equal(vc.Model().predict(reversed_view), [[2.5]])


class FailingConversion:
    """An array-like whose conversion raises `error`."""

    def __init__(self, error):
        self.error = error

    def __array__(self, dtype=None):
        raise self.error


def compiled_model():
    model = vc.Model()
    model.add(vc.DenseLayer(4, 2))
    model.compile(vc.SGD(), vc.MSELoss())
    return model


def fit_given(x, y):
    compiled_model().fit(x, y, 1, verbose=False)


def fit_by_keyword(**arguments):
    compiled_model().fit(epochs=1, verbose=False, **arguments)



CONVERTING_CALLS = {
    "predict": lambda given: network(8)[0].predict(given),
    "fit-X": lambda given: fit_given(given, Y),
    "fit-y": lambda given: fit_given(X, given),
    "fit-X-by-keyword": lambda given: fit_by_keyword(X=given, y=Y),
    "set_weights": lambda given: vc.DenseLayer(4, 2).set_weights(given),
    "set_bias": lambda given: vc.DenseLayer(4, 2).set_bias(given),
}


@pytest.mark.parametrize("call", CONVERTING_CALLS.values(), ids=CONVERTING_CALLS.keys())
@pytest.mark.parametrize("error", [KeyboardInterrupt(), MemoryError("no room"), SystemExit(3)],
                         ids=["KeyboardInterrupt", "MemoryError", "SystemExit"])
def test_errors_that_are_not_about_the_argument_reach_the_caller(call, error):
    with pytest.raises(type(error)) as raised:
        call(FailingConversion(error))
    assert raised.value is error


@pytest.mark.parametrize("call", CONVERTING_CALLS.values(), ids=CONVERTING_CALLS.keys())
@pytest.mark.parametrize("error", [ValueError("no numbers"), TypeError("no numbers"), RuntimeError("no numbers")])
def test_argument_numpy_cannot_convert_is_a_type_error_caused_by_numpys_error(call, error):
    with pytest.raises(TypeError, match=r"^\w+\(\): incompatible function arguments") as raised:
        call(FailingConversion(error))
    assert raised.value.__cause__ is error and raised.value.__suppress_context__


def tensor_requiring_grad(rows):
    torch = pytest.importorskip("torch")
    return torch.zeros((rows, 4), requires_grad=True)


ROWS = 200_000  # shown whole, such an argument made a message of megabytes
REFUSED_BY_NUMPY = {
    "ragged": (lambda: [[0.0] * 4] * (ROWS - 1) + [[0.0]], "<list of length 200000>",
               ValueError, "inhomogeneous shape"),
    "string-cell": (lambda: [[0.0] * 4] * (ROWS - 1) + [["a", 0.0, 0.0, 0.0]], "<list of length 200000>",
                    ValueError, "could not convert string to float: 'a'"),
    "raising-__array__": (lambda: FailingConversion(ValueError("no numbers")),
                          f"<{__name__}.FailingConversion object>", ValueError, "no numbers"),
    "tensor-requiring-grad": (lambda: tensor_requiring_grad(ROWS),
                              "<torch.Tensor of shape torch.Size([200000, 4]) and dtype torch.float32>",
                              RuntimeError, "requires grad"),
}


@pytest.mark.parametrize("make, summary, cause, reason", REFUSED_BY_NUMPY.values(), ids=REFUSED_BY_NUMPY.keys())
def test_numpys_refusal_is_the_cause_and_the_argument_is_summarised(make, summary, cause, reason):
    with pytest.raises(TypeError) as raised:
        vc.Model().predict(make())
    assert re.fullmatch(
        re.escape("predict(): incompatible function arguments. The following argument types are supported:\n"
                  "    1. (self: vornix_core.Model, X: numpy.ndarray[numpy.float32[m, n], flags.c_contiguous]) -> "
                  "numpy.ndarray[numpy.float32[m, n]]\n\nInvoked with: <vornix_core.Model object at ")
        + "0x[0-9a-f]+>, " + re.escape(summary), str(raised.value))
    assert isinstance(raised.value.__cause__, cause) and reason in str(raised.value.__cause__)


BIG = np.zeros((ROWS, 4), np.float32)
MODEL_AT = r"<vornix_core\.Model object at 0x[0-9a-f]+>"
MISMATCHES = {
    # Two refused by NumPy: the first one's reason is the cause.
    "both-refused": (lambda fit: fit([[1.0, 2.0], [3.0]], "text", 1),
                     MODEL_AT + re.escape(", <list of length 2>, <str of length 4>, 1"), "inhomogeneous shape"),
    "by-keyword": (lambda fit: fit(X=np.zeros((3, 4)), y="text", epochs=1.5),
                   MODEL_AT + re.escape("; kwargs: X=<numpy.ndarray of shape (3, 4) and dtype float64>, "
                                        "y=<str of length 4>, epochs=1.5"),
                   "could not convert string to float: 'text'"),
    # Converted, then refused for its dimensions: no reason from NumPy.
    "three-dimensional": (lambda fit: fit(np.zeros((2, 2, 2)), Y, 1),
                          MODEL_AT + re.escape(", <numpy.ndarray of shape (2, 2, 2) and dtype float64>, "
                                               "<numpy.ndarray of shape (12, 2) and dtype float32>, 1"),
                          None),
    # Viewed in place, shown by NumPy's own repr, which summarises it.
    "epochs-refused": (lambda fit: fit(BIG, BIG, 1.5), MODEL_AT + r", array\(\[\[0\., 0\., 0\., 0\.\],.{0,600}, 1\.5",
                       None),
}


@pytest.mark.parametrize("call, shown, reason", MISMATCHES.values(), ids=MISMATCHES.keys())
def test_fits_mismatch_shows_every_argument_briefly(call, shown, reason):
    with pytest.raises(TypeError, match=r"^fit\(\): incompatible function arguments") as raised:
        call(compiled_model().fit)
    assert re.fullmatch(shown, str(raised.value).split("\nInvoked with: ")[1], re.DOTALL)
    if reason is None:
        assert raised.value.__cause__ is None
    else:
        assert reason in str(raised.value.__cause__)


def test_the_callers_arguments_are_left_as_they_were():
    # A call through the class passes the caller's own tuple on.
    given = X.astype(np.float64)
    arguments, keywords = (vc.Model(), given), {"X": given}
    vc.Model.predict(*arguments)
    vc.Model.predict(arguments[0], **keywords)
    assert arguments[1] is given and keywords == {"X": given} and keywords["X"] is given


class CountedConversion:
    """An array-like that counts NumPy's conversions of it."""

    def __init__(self, values):
        self.values, self.conversions = values, 0

    def __array__(self, dtype=None):
        self.conversions += 1
        return self.values


@pytest.mark.parametrize("call, values", [("predict", X), ("fit-X", X), ("fit-X-by-keyword", X),
                                          ("set_weights", X[:4, :2])],
                         ids=["predict", "fit-X", "fit-X-by-keyword", "set_weights"])
def test_an_argument_is_converted_once(call, values):
    given = CountedConversion(values.astype(np.float64))
    CONVERTING_CALLS[call](given)
    assert given.conversions == 1


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than the limit this scene sets")
def test_memory_running_out_while_a_list_is_converted_is_a_memory_error(run_python):
    # The list is small, but converting it needs 4 GiB, past the address-space
    # limit the scene sets.
    output = run_python("""
        import resource
        import numpy as np
        import vornix_core as vc

        row = np.broadcast_to(np.float32(0), (2**30,))
        resource.setrlimit(resource.RLIMIT_AS, (2**31, resource.getrlimit(resource.RLIMIT_AS)[1]))
        try:
            vc.Model().predict([row])
        except MemoryError:
            print("MemoryError")
    """)
    assert output == "MemoryError\n"


def test_predict_converts_integers_by_a_forced_cast():
    ints = np.arange(8, dtype=np.int64).reshape(2, 4)
    np.testing.assert_array_equal(vc.Model().predict(ints), ints.astype(np.float32))


def test_one_dimensional_input_is_one_column():
    model = vc.Model()
    model.add(vc.DenseLayer(1, 3))
    column = np.array([1.0, -2.0, 0.5], np.float32)
    np.testing.assert_array_equal(model.predict(column), model.predict(column.reshape(3, 1)))
    assert vc.Model().predict(column).shape == (3, 1)


def test_zero_rows_give_an_empty_result_of_the_output_width():
    model, _ = network(5)
    out = model.predict(np.zeros((0, 4), np.float32))
    assert out.shape == (0, 2) and out.dtype == np.float32


@pytest.mark.parametrize("given", [np.zeros((2, 2, 2), np.float32), np.float32(1.0), "text", None],
                         ids=["3-D", "0-D", "text", "None"])
def test_predict_refuses_what_is_no_matrix(given):
    model, _ = network(6)
    with pytest.raises(TypeError, match=r"^predict\(\): incompatible function arguments"):
        model.predict(given)


def _fitted(seed, *compiles):
    """Predictions after compiling with each entry of `compiles` in turn, then two epochs.

    An entry is a tuple of components, or a call that compile must refuse.
    """
    model, _ = network(seed)
    for components in compiles:
        if callable(components):
            with pytest.raises(ValueError, match=r"^Optimizer and loss function must be provided\.$"):
                components(model)
        else:
            model.compile(*components)
    vc.set_seed(seed + 1)
    model.fit(X, Y, 2, batch_size=5, verbose=False)
    return model.predict(X)


def test_failed_compile_leaves_a_compiled_model_as_it_was():
    refused = [lambda m: m.compile(None, vc.MSELoss()), lambda m: m.compile(vc.SGD(0.5), None),
               lambda m: m.compile(None, None, vc.L2Regularizer(5.0))]
    untouched = _fitted(7, (vc.Adam(0.01), vc.MSELoss(), vc.L2Regularizer(0.1)))
    after_refusals = _fitted(7, (vc.Adam(0.01), vc.MSELoss(), vc.L2Regularizer(0.1)), *refused)
    np.testing.assert_array_equal(after_refusals, untouched)


def test_recompiling_without_a_regularizer_removes_it():
    without = _fitted(8, (vc.SGD(0.1), vc.MSELoss()))
    with_l2 = _fitted(8, (vc.SGD(0.1), vc.MSELoss(), vc.L2Regularizer(0.5)))
    removed = _fitted(8, (vc.SGD(0.1), vc.MSELoss(), vc.L2Regularizer(0.5)), (vc.SGD(0.1), vc.MSELoss()))
    np.testing.assert_array_equal(removed, without)
    assert not np.array_equal(with_l2, without)


def test_compile_replaces_every_component():
    replaced = _fitted(9, (vc.SGD(0.1), vc.SoftmaxCrossEntropyLoss()),
                       (vc.Adam(0.02), vc.MSELoss(), vc.L2Regularizer(0.1)))
    np.testing.assert_array_equal(replaced, _fitted(9, (vc.Adam(0.02), vc.MSELoss(), vc.L2Regularizer(0.1))))


@pytest.mark.parametrize("optimizer", [vc.SGD, vc.Adam])
def test_add_after_compile_hands_the_whole_list_over_as_compile_does(optimizer):
    def run(compile_again):
        vc.set_seed(20)
        first, second = vc.DenseLayer(4, 5), vc.DenseLayer(5, 2)
        model = vc.Model()
        model.add(first)
        components = (optimizer(0.05), vc.MSELoss(), vc.L2Regularizer(0.01))
        model.compile(*components)
        vc.set_seed(21)
        first_layer_target = np.tile(Y, (1, 3))[:, :5]
        model.fit(X, first_layer_target, 1, batch_size=4, verbose=False)  # gives Adam a history
        model.add(vc.ReLULayer())
        model.add(second)
        if compile_again:
            model.compile(*components)
        initial = weights_of(second)
        vc.set_seed(22)
        model.fit(X, Y, 2, batch_size=4, verbose=False)
        return initial, weights_of(first, second)

    initial, after_add = run(compile_again=False)
    _, after_compile = run(compile_again=True)
    assert_all_equal(after_add, after_compile)
    assert all(not np.array_equal(start, end) for start, end in zip(initial, after_add[2:]))


def test_layer_added_inside_a_compiled_models_container_is_used_but_not_trained():
    vc.set_seed(25)
    first, late = vc.DenseLayer(4, 5), vc.DenseLayer(5, 2)
    inner = vc.Sequential()
    inner.add(first)
    model = vc.Model()
    model.add(inner)
    model.compile(vc.SGD(0.1), vc.MSELoss())
    inner.add(late)  # not through Model.add: the model's list stays as compile made it
    late_weights, first_weights = weights_of(late), weights_of(first)
    model.fit(X, Y, 2, verbose=False)
    assert_all_equal(weights_of(late), late_weights)
    assert not np.array_equal(weights_of(first)[0], first_weights[0])
    hidden = X @ first.get_weights() + first.get_bias()
    np.testing.assert_allclose(model.predict(X), hidden @ late.get_weights() + late.get_bias(), rtol=1e-5, atol=1e-5)


def test_shared_optimizer_steps_the_list_of_the_model_that_handed_it_over_last():
    bound = "^Optimizer is bound to another model; compile this model again\\.$"
    optimizer = vc.SGD(0.1)
    first, _ = network(30)
    second, _ = network(31)
    first.compile(optimizer, vc.MSELoss())
    second.compile(optimizer, vc.MSELoss())
    second.fit(X, Y, 1, verbose=False)
    with pytest.raises(RuntimeError, match=bound):
        first.fit(X, Y, 1, verbose=False)
    first.add(vc.Sequential())  # an add does not take the optimizer back
    with pytest.raises(RuntimeError, match=bound):
        first.fit(X, Y, 1, verbose=False)
    second.fit(X, Y, 1, verbose=False)
    first.compile(optimizer, vc.MSELoss())  # only compile does
    first.fit(X, Y, 1, verbose=False)
    with pytest.raises(RuntimeError, match=bound):
        second.fit(X, Y, 1, verbose=False)


@pytest.mark.parametrize("elsewhere", ["another-model-compiled-before", "shallow-copy"])
def test_add_on_a_model_whose_optimizer_went_elsewhere_leaves_the_optimizer_and_its_moments(elsewhere):
    def run(with_add):
        model, _ = network(41)
        adam = vc.Adam(0.01)
        if elsewhere == "another-model-compiled-before":
            other, _ = network(40)
            other.compile(adam, vc.MSELoss())
        model.compile(adam, vc.MSELoss())
        model.fit(X, Y, 2, verbose=False)
        if elsewhere == "shallow-copy":
            other = copy.copy(model)  # the original keeps its optimizer
        extra = vc.DenseLayer(2, 2)  # made in both runs: it draws from the generator the shuffles use
        if with_add:
            other.add(extra)
        model.fit(X, Y, 2, verbose=False)  # not refused, its moments and step count going on
        return model, other

    added, other = run(True)
    untouched, _ = run(False)
    np.testing.assert_array_equal(added.predict(X), untouched.predict(X))
    assert added.__getstate__()[2][3][0] == untouched.__getstate__()[2][3][0] == 4
    with pytest.raises(RuntimeError, match="^Optimizer is bound to another model"):
        other.fit(X, Y, 1, verbose=False)


ACTIVATIONS = {"relu": (vc.ReLULayer, 0.0), "leaky": (lambda: vc.LeakyReLULayer(0.5), 0.5),
               "leaky-negative": (lambda: vc.LeakyReLULayer(-0.5), -0.5)}


# Layers write each bias and activation over the tensor before it: over the
# engine's copy of a block of rows, never over the caller's array, which
# predict and fit read in place.
@pytest.mark.parametrize("activation, slope", ACTIVATIONS.values(), ids=ACTIVATIONS.keys())
@pytest.mark.parametrize("rows", [1, 40, 20000])
def test_a_model_starting_with_an_activation_never_writes_the_input(activation, slope, rows):
    given = np.random.default_rng(rows).normal(size=(rows, 6)).astype(np.float32)
    given[0, :3] = [0.0, -0.0, np.nan]
    kept = given.copy()
    dense = vc.DenseLayer(6, 3)
    model = vc.Model()
    for layer in (activation(), dense, activation()):
        model.add(layer)
    model.compile(vc.SGD(0.01), vc.MSELoss())

    def act(x):
        return np.where(x < 0, 0.0, x) if slope == 0.0 else np.where(x > 0, x, slope * x)

    predicted = model.predict(given)
    np.testing.assert_array_equal(given.view(np.uint32), kept.view(np.uint32))
    np.testing.assert_allclose(predicted, act(act(kept) @ dense.get_weights() + dense.get_bias()),
                               rtol=1e-5, atol=1e-6)
    model.fit(given, np.zeros((rows, 3), np.float32), 2, 16)
    np.testing.assert_array_equal(given.view(np.uint32), kept.view(np.uint32))


def test_float32_c_contiguous_input_is_viewed_not_copied():
    # NumPy reports its buffers to tracemalloc, so a conversion copy of X would show.
    import tracemalloc

    model = vc.Model()
    model.add(vc.DenseLayer(500, 1))
    given = np.ones((2000, 500), np.float32)

    def peak_numpy_bytes(array):
        tracemalloc.start()
        model.predict(array)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        return peak

    assert peak_numpy_bytes(given) < given.nbytes // 10
    assert peak_numpy_bytes(np.asfortranarray(given)) >= given.nbytes
