"""DenseLayer.set_weights and set_bias: values copied in place, converted like predict's input.

Refusals (a shape other than the layer's, which changes nothing) are rows of
test_refusals.py.
"""
import copy

import numpy as np
import pytest

import vornix_core as vc

def readonly(array):
    array.setflags(write=False)
    return array


VALUES = np.arange(12, dtype=np.float64).reshape(4, 3) / 7 - 0.5

# Inputs the binding views or converts, as predict does; each must arrive as
# np.ascontiguousarray(VALUES, np.float32).
INPUTS = {
    "float32": lambda v: v.astype(np.float32),
    "float64": lambda v: v,
    "int": lambda v: np.round(v * 10).astype(np.int64),
    "fortran": lambda v: np.asfortranarray(v.astype(np.float32)),
    "reversed": lambda v: v.astype(np.float32)[::-1].copy()[::-1],
    "column_slice": lambda v: np.repeat(v.astype(np.float32), 2, axis=1)[:, ::2],
    "readonly": lambda v: readonly(v.astype(np.float32)),
    "nested_list": lambda v: v.tolist(),
}


@pytest.mark.parametrize("kind", list(INPUTS))
def test_set_values_read_back_exactly_as_their_float32_conversion(kind):
    given = INPUTS[kind](VALUES)
    layer = vc.DenseLayer(4, 3)
    layer.set_weights(given)
    layer.set_bias(np.asarray(given)[1:2])
    expected = np.ascontiguousarray(given, np.float32)
    assert layer.get_weights().tobytes() == expected.tobytes()
    assert layer.get_bias().tobytes() == expected[1:2].tobytes()


@pytest.mark.parametrize("given", [None, "weights", np.zeros((1, 4, 3), np.float32), object()],
                         ids=["None", "str", "3-D", "object"])
def test_inputs_that_are_not_matrices_are_refused_with_type_error(given):
    layer = vc.DenseLayer(4, 3)
    weights, bias = layer.get_weights(), layer.get_bias()
    for setter in (layer.set_weights, layer.set_bias):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            setter(given)
    assert np.array_equal(layer.get_weights(), weights) and np.array_equal(layer.get_bias(), bias)


def test_empty_layers_take_empty_matrices():
    layer = vc.DenseLayer(0, 3)
    layer.set_weights(np.zeros((0, 3), np.float32))
    layer.set_bias(np.full((1, 3), 2.0))
    assert layer.get_bias().tolist() == [[2.0, 2.0, 2.0]]


def linear_model(optimizer, seed=1):
    vc.set_seed(seed)
    layer = vc.DenseLayer(3, 2)
    model = vc.Model()
    model.add(layer)
    model.compile(optimizer, vc.MSELoss())
    return model, layer


X = np.random.default_rng(3).standard_normal((16, 3)).astype(np.float32)
Y = np.random.default_rng(4).standard_normal((16, 2)).astype(np.float32)
W0 = np.array([[0.5, -1.0], [0.25, 0.0], [-2.0, 1.5]], np.float32)
B0 = np.array([[0.125, -0.5]], np.float32)


def one_step(model):
    vc.set_seed(7)
    model.fit(X, Y, epochs=1, batch_size=len(X), verbose=False)  # one full batch: one step


def test_set_weights_between_fits_is_where_the_next_sgd_step_starts():
    model, layer = linear_model(vc.SGD(0.1))
    model.fit(X, Y, epochs=3, batch_size=4, verbose=False)
    layer.set_weights(W0)
    layer.set_bias(B0)
    one_step(model)

    fresh_model, fresh = linear_model(vc.SGD(0.1), seed=2)
    fresh.set_weights(W0)
    fresh.set_bias(B0)
    one_step(fresh_model)
    assert layer.get_weights().tobytes() == fresh.get_weights().tobytes()
    assert layer.get_bias().tobytes() == fresh.get_bias().tobytes()

    # The mean over rows of the per-sample squared error: d/dP = 2 (P - Y) / n.
    d_out = 2 * (X @ W0 + B0 - Y) / len(X)
    np.testing.assert_allclose(layer.get_weights(), W0 - 0.1 * X.T @ d_out, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(layer.get_bias(), B0 - 0.1 * d_out.sum(axis=0, keepdims=True), rtol=1e-5, atol=1e-6)


def test_set_weights_between_fits_keeps_adams_moments_and_is_stepped_in_place():
    model, layer = linear_model(vc.Adam(0.01))
    model.fit(X, Y, epochs=3, batch_size=4, verbose=False)
    layer.set_weights(W0)
    twin = copy.deepcopy(model)  # the new weights, and the moments built up so far
    one_step(model)
    one_step(twin)
    assert layer.get_weights().tobytes() == twin.__getstate__()[1][0].get_weights().tobytes()
    # Adam moves no value further than about its learning rate per step.
    assert 0 < np.abs(layer.get_weights() - W0).max() < 0.011


def test_a_layer_shared_by_two_models_changes_in_both():
    layer = vc.DenseLayer(3, 2)
    first, second = vc.Model(), vc.Model()
    first.add(layer)
    second.add(layer)
    second.add(vc.ReLULayer())
    layer.set_weights(W0)
    layer.set_bias(B0)
    np.testing.assert_allclose(first.predict(X), X @ W0 + B0, rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(second.predict(X), np.maximum(X @ W0 + B0, 0), rtol=1e-6, atol=1e-6)


def test_one_row_predictions_follow_every_change_of_a_large_layer():
    """A one-row prediction through a layer of this size reads a copy of its weights made for
    such predictions, which every change (set_weights, fit) must renew; shared by a second
    model, the layer changed through one is read new by the other."""
    vc.set_seed(3)
    rng = np.random.default_rng(3)
    layer = vc.DenseLayer(784, 256)
    model, other = vc.Model(), vc.Model()
    model.add(layer)
    other.add(layer)
    model.compile(vc.SGD(0.5), vc.MSELoss())
    X = rng.random((8, 784), np.float32)
    row = X[:1]

    def expect_current(through):
        want = row.astype(np.float64) @ layer.get_weights() + layer.get_bias()
        np.testing.assert_allclose(through.predict(row), want, rtol=1e-4, atol=1e-4)

    expect_current(model)
    layer.set_weights(rng.standard_normal((784, 256)).astype(np.float32))
    expect_current(model)
    expect_current(other)
    model.fit(X, rng.random((8, 256), np.float32), epochs=3, batch_size=8, verbose=False)
    expect_current(other)
    expect_current(model)
