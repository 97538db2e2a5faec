"""Shared ownership across Python and the engine. Each scene runs in its own
interpreter, so that touching freed memory fails its test instead of the run."""
import textwrap

import pytest

PREAMBLE = """
import gc
import weakref
import numpy as np
import vornix_core as vc

BOUND = "Optimizer is bound to another model; compile this model again."
data = np.random.default_rng(0)
X = data.normal(size=(40, 3)).astype(np.float32)
y = data.normal(size=(40, 4)).astype(np.float32)

def dense_model():
    layer = vc.DenseLayer(3, 4)
    model = vc.Model()
    model.add(layer)
    return model, layer

def churn():
    # Reuses freed engine memory, so that a dangling pointer reads garbage.
    return [vc.DenseLayer(3, 4) for _ in range(300)] + [vc.Model() for _ in range(300)]
"""

SCENES = {
    "optimizer-outlives-its-model": """
        optimizer = vc.Adam(0.01)
        model, _ = dense_model()
        model.compile(optimizer, vc.MSELoss())
        model.fit(X, y, 2, verbose=False)
        del model
        gc.collect()
        junk = churn()
        second, layer = dense_model()
        second.compile(optimizer, vc.MSELoss())
        before = layer.get_weights()
        second.fit(X, y, 2, verbose=False)
        assert not np.array_equal(layer.get_weights(), before)
        del second, junk
        gc.collect()
        del optimizer
    """,
    "fit-after-the-optimizers-second-model-died": """
        optimizer = vc.SGD(0.1)
        first, layer = dense_model()
        first.compile(optimizer, vc.MSELoss())
        second, _ = dense_model()
        second.compile(optimizer, vc.MSELoss())
        del second
        gc.collect()
        junk = churn()
        before = layer.get_weights()
        try:
            first.fit(X, y, 2, verbose=False)
            raise AssertionError("fit stepped the list of a model that is gone")
        except RuntimeError as error:
            assert str(error) == BOUND, error
        assert np.array_equal(layer.get_weights(), before)
        first.compile(optimizer, vc.MSELoss())
        first.fit(X, y, 2, verbose=False)
        assert not np.array_equal(layer.get_weights(), before)
    """,
    "optimizer-compiled-into-a-second-model": """
        optimizer = vc.Adam(0.01)
        first, first_layer = dense_model()
        first.compile(optimizer, vc.MSELoss())
        second, second_layer = dense_model()
        second.compile(optimizer, vc.MSELoss())
        before = first_layer.get_weights(), second_layer.get_weights()
        try:
            first.fit(X, y, 1, verbose=False)
            raise AssertionError("fit stepped another model's list")
        except RuntimeError as error:
            assert str(error) == BOUND, error
        second.fit(X, y, 2, verbose=False)
        assert np.array_equal(first_layer.get_weights(), before[0])
        assert not np.array_equal(second_layer.get_weights(), before[1])
        del first
        gc.collect()
        second.fit(X, y, 1, verbose=False)
    """,
    "dense-layer-dropped-by-python-lives-in-its-sequential": """
        container = vc.Sequential()
        layer = vc.DenseLayer(3, 4)
        weights, bias = layer.get_weights(), layer.get_bias()
        container.add(layer)
        wrapper = weakref.ref(layer)
        del layer
        gc.collect()
        assert wrapper() is None
        junk = churn()
        model = vc.Model()
        model.add(container)
        del container
        gc.collect()
        junk += churn()
        assert np.allclose(model.predict(X), X @ weights + bias, rtol=1e-5, atol=1e-6)
        model.compile(vc.SGD(0.1), vc.MSELoss())
        model.fit(X, y, 2, verbose=False)
        assert not np.allclose(model.predict(X), X @ weights + bias)
    """,
    "components-outlive-their-model": """
        optimizer, loss, regularizer = vc.Adam(0.01), vc.MSELoss(), vc.L2Regularizer(0.01)
        model, layer = dense_model()
        model.compile(optimizer, loss, regularizer)
        model.fit(X, y, 1, verbose=False)
        trained = layer.get_weights()
        del model
        gc.collect()
        junk = churn()
        assert np.array_equal(layer.get_weights(), trained)
        again = vc.Model()
        again.add(layer)
        again.compile(optimizer, loss, regularizer)
        again.fit(X, y, 1, verbose=False)
        assert not np.array_equal(layer.get_weights(), trained)
    """,
}


@pytest.mark.parametrize("scene", SCENES.values(), ids=SCENES.keys())
def test_scene_runs_to_its_end(run_python, scene):
    assert run_python(PREAMBLE + textwrap.dedent(scene) + "print('reached the end')\n") == "reached the end\n"
