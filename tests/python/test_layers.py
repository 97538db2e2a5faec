"""Layers from Python: DenseLayer's arrays, the activations, Sequential and shared layers."""
import numpy as np
import pytest

import numpy_reference as ref
import vornix_core as vc
from engine_models import model_of

DATA = np.random.default_rng(7)
X = DATA.normal(size=(10, 4)).astype(np.float32)
Y = DATA.normal(size=(10, 3)).astype(np.float32)


@pytest.mark.parametrize("read", [vc.DenseLayer.get_weights, vc.DenseLayer.get_bias], ids=["weights", "bias"])
def test_dense_arrays_are_fresh_float32_copies(read):
    layer = vc.DenseLayer(4, 3)
    first = read(layer)
    assert first.dtype == np.float32 and first.flags.c_contiguous and first.flags.writeable
    before = first.copy()
    first += 5.0
    np.testing.assert_array_equal(read(layer), before)
    assert not np.shares_memory(read(layer), read(layer))


def test_dense_arrays_copied_before_training_keep_their_values():
    vc.set_seed(1)
    layer = vc.DenseLayer(4, 3)
    weights, bias = layer.get_weights(), layer.get_bias()
    kept = weights.copy(), bias.copy()
    model = model_of(layer)
    model.compile(vc.SGD(0.1), vc.MSELoss())
    model.fit(X, Y, 2, verbose=False)
    assert not np.array_equal(layer.get_weights(), weights)
    np.testing.assert_array_equal(weights, kept[0])
    np.testing.assert_array_equal(bias, kept[1])


def test_dense_forward_is_input_times_weights_plus_bias():
    vc.set_seed(2)
    layer = vc.DenseLayer(4, 3)
    expected = X @ layer.get_weights() + layer.get_bias()
    np.testing.assert_allclose(model_of(layer).predict(X), expected, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("shape, inputs, output_shape", [((0, 3), (5, 0), (5, 3)), ((4, 0), (5, 4), (5, 0))])
def test_dense_layer_with_an_empty_side(shape, inputs, output_shape):
    out = model_of(vc.DenseLayer(*shape)).predict(np.ones(inputs, np.float32))
    np.testing.assert_array_equal(out, np.zeros(output_shape, np.float32))


NAN = float("nan")


@pytest.mark.parametrize("layer, row, expected", [
    (vc.ReLULayer(), [-3, -0.5, 0, 2, NAN], [0, 0, 0, 2, NAN]),
    (vc.LeakyReLULayer(), [-100, 0, 3, NAN], [np.float32(-100) * np.float32(0.01), 0, 3, NAN]),
    (vc.LeakyReLULayer(0.5), [-3, 2], [-1.5, 2]),
    (vc.LeakyReLULayer(alpha=2), [-3, 2], [-6, 2]),  # an integer slope converts; above 1 is used as given
    (vc.LeakyReLULayer(-1.0), [-3, 2], [3, 2]),
])
def test_activation_values(layer, row, expected):
    out = model_of(layer).predict(np.array([row], np.float32))
    np.testing.assert_array_equal(out, np.array([expected], np.float32))


def test_empty_sequential_passes_its_input_through():
    np.testing.assert_array_equal(model_of(vc.Sequential(), vc.Sequential()).predict(X), X)


def _nested_and_flat(seed):
    """Two models of the same seeded leaves, one nested in containers and one flat."""
    vc.set_seed(seed)
    first, second = vc.DenseLayer(4, 5), vc.DenseLayer(5, 3)
    inner, middle, outer = vc.Sequential(), vc.Sequential(), vc.Sequential()
    inner.add(vc.ReLULayer())
    inner.add(second)
    middle.add(first)
    middle.add(inner)
    outer.add(middle)
    nested = model_of(outer, vc.Sequential())
    vc.set_seed(seed)
    flat = model_of(vc.DenseLayer(4, 5), vc.ReLULayer(), vc.DenseLayer(5, 3))
    return nested, flat, [first, second]


@pytest.mark.parametrize("optimizer", [vc.SGD, vc.Adam])
def test_nested_sequential_trains_as_its_flattened_form(optimizer):
    nested, flat, _ = _nested_and_flat(30)
    np.testing.assert_array_equal(nested.predict(X), flat.predict(X))
    for model in (nested, flat):
        # Same parameter order, so L2 and Adam's per-parameter state line up too.
        model.compile(optimizer(0.05), vc.MSELoss(), vc.L2Regularizer(0.01))
        vc.set_seed(31)
        model.fit(X, Y, 3, batch_size=4, verbose=False)
    np.testing.assert_array_equal(nested.predict(X), flat.predict(X))


@pytest.mark.parametrize("optimizer", [(vc.SGD, ref.SGD), (vc.Adam, ref.Adam)], ids=["SGD", "Adam"])
def test_layer_added_twice_is_applied_and_trained_twice(optimizer):
    engine_optimizer, reference_optimizer = optimizer
    vc.set_seed(40)
    square = vc.DenseLayer(3, 3)
    model = model_of(square, vc.LeakyReLULayer(0.1), square)
    inputs = X[:, :3]

    stream = ref.Stream(40)
    dense = ref.Dense(stream, 3, 3)
    reference = ref.Model([dense, ref.LeakyRelu(0.1), dense], reference_optimizer(0.05), ref.mse, ref.L2(0.01))
    np.testing.assert_allclose(model.predict(inputs), reference.predict(inputs), rtol=1e-5, atol=1e-6)

    # Its parameters appear twice in the list: stepped twice, penalised twice.
    model.compile(engine_optimizer(0.05), vc.MSELoss(), vc.L2Regularizer(0.01))
    vc.set_seed(41)
    model.fit(inputs, Y, 3, batch_size=4, verbose=False)
    reference.fit(ref.Stream(41), inputs, Y, 3, batch_size=4)
    np.testing.assert_allclose(square.get_weights(), dense.weights.value, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(square.get_bias(), dense.bias.value, rtol=1e-5, atol=1e-6)


def test_layer_shared_by_two_models_is_one_layer():
    vc.set_seed(50)
    shared = vc.DenseLayer(4, 3)
    trained, watching = model_of(shared), model_of(vc.ReLULayer(), shared)
    before = watching.predict(X)
    trained.compile(vc.SGD(0.1), vc.MSELoss())
    trained.fit(X, Y, 2, verbose=False)
    after = watching.predict(X)
    assert not np.array_equal(before, after)
    np.testing.assert_allclose(after, np.maximum(X, 0) @ shared.get_weights() + shared.get_bias(), rtol=1e-5,
                               atol=1e-6)


def test_model_of_activations_only_has_nothing_to_train():
    model = model_of(vc.ReLULayer(), vc.LeakyReLULayer())
    model.compile(vc.Adam(), vc.MSELoss(), vc.L2Regularizer(1.0))
    model.fit(X[:, :3], Y, 2, verbose=False)
    np.testing.assert_array_equal(model.predict(X), np.where(X < 0, np.float32(0), X))
