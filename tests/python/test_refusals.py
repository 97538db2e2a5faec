"""Every refusal the engine makes, and what it must leave untouched.

Each row makes one refused call on a fresh Scene. Afterwards no parameter has
changed, the shared generator has not moved, and the model goes on predicting
and training exactly as a twin Scene that never saw the refused call.
"""
import numpy as np
import pytest

import vornix_core as vc
from engine_models import model_of

DATA = np.random.default_rng(5)
X = DATA.normal(size=(20, 4)).astype(np.float32)
Y = DATA.normal(size=(20, 2)).astype(np.float32)
REFUSAL_SEED = 18  # the generator's seed when the refused call is made


class Scene:
    """A compiled model with a training history, and the spare objects the refusals use."""

    def __init__(self):
        vc.set_seed(17)
        self.first = vc.DenseLayer(4, 3)
        self.second = vc.DenseLayer(3, 2)
        self.spare = vc.DenseLayer(4, 2)  # in no compiled model
        self.wide = vc.DenseLayer(1, 65536)
        self.inner = vc.Sequential()
        self.inner.add(vc.ReLULayer())
        self.outer = vc.Sequential()
        self.outer.add(self.inner)
        self.model = vc.Model()
        for layer in (self.first, self.outer, self.second):
            self.model.add(layer)
        self.optimizer, self.loss, self.regularizer = vc.Adam(0.01), vc.MSELoss(), vc.L2Regularizer(0.01)
        self.model.compile(self.optimizer, self.loss, self.regularizer)
        self.model.fit(X, Y, 1, batch_size=8, verbose=False)  # gives Adam moments and a step count
        self.uncompiled = vc.Model()
        self.uncompiled.add(self.spare)
        self.zero_width = vc.Model()  # takes and gives no values
        self.zero_width.add(vc.DenseLayer(0, 0))
        self.zero_width.compile(vc.SGD(), vc.MSELoss())
        vc.set_seed(REFUSAL_SEED)

    def parameters(self):
        layers = (self.first, self.second, self.spare, self.wide)
        return [array for layer in layers for array in (layer.get_weights(), layer.get_bias())]

    def recompile(self):
        self.model.compile(self.optimizer, self.loss, self.regularizer)


def compile_the_optimizer_into(s, other):
    other.add(s.spare)
    other.compile(s.optimizer, vc.MSELoss())
    return other


def fit_after_the_optimizer_went_to_another_model(s):
    s.other_model = compile_the_optimizer_into(s, vc.Model())  # alive during the fit below
    s.model.fit(X[:, :3], Y, 1)  # the binding is checked before the widths


def fit_after_the_optimizers_other_model_is_gone(s):
    compile_the_optimizer_into(s, vc.Model())  # dropped at once
    s.model.fit(X, Y, 1)


def fit_a_layer_that_does_not_fit_its_input(s):
    model = model_of(s.first, s.spare)  # 3 columns into a layer of 4
    model.compile(vc.SGD(), vc.MSELoss())
    model.fit(X, Y, 1)


def fit_softmax_over_no_classes(s):
    model = model_of(s.first, vc.DenseLayer(3, 0))  # draws nothing
    model.compile(vc.SGD(), vc.SoftmaxCrossEntropyLoss())
    model.fit(X[:1], np.zeros((1, 0), np.float32), 1)  # one sample: no shuffle draw


NESTING = "Sequential.add refuses a layer that is or contains this Sequential."
BOUND = "Optimizer is bound to another model; compile this model again."
WIDTH = "DenseLayer expects 4 input columns, got 3."
NOT_COMPILED = "Model must be compiled before fitting."
ROWS = "Number of samples in X and y must match."


def unchanged(s):
    pass


REFUSALS = [
    # call, exception, message, what both scenes do before they train again
    ("model-add-none", lambda s: s.model.add(None), ValueError, "Model.add expects a layer, got None.", unchanged),
    ("sequential-add-none", lambda s: s.inner.add(None), ValueError, "Sequential.add expects a layer, got None.",
     unchanged),
    ("sequential-add-itself", lambda s: s.inner.add(s.inner), ValueError, NESTING, unchanged),
    ("sequential-add-its-container", lambda s: s.inner.add(s.outer), ValueError, NESTING, unchanged),
    ("dense-negative-input", lambda s: vc.DenseLayer(-1, 3), ValueError,
     "DenseLayer sizes must be non-negative, got (-1, 3).", unchanged),
    ("dense-negative-output", lambda s: vc.DenseLayer(3, -2), ValueError,
     "DenseLayer sizes must be non-negative, got (3, -2).", unchanged),
    ("dense-2^31-weights", lambda s: vc.DenseLayer(65536, 32768), MemoryError, "std::bad_alloc", unchanged),
    ("compile-without-optimizer", lambda s: s.model.compile(None, vc.SoftmaxCrossEntropyLoss()), ValueError,
     "Optimizer and loss function must be provided.", unchanged),
    ("compile-without-loss", lambda s: s.model.compile(vc.SGD(5.0), None, vc.L2Regularizer(5.0)), ValueError,
     "Optimizer and loss function must be provided.", unchanged),
    ("fit-not-compiled-first", lambda s: s.uncompiled.fit(X, Y[:-1], 1, batch_size=0), RuntimeError,
     NOT_COMPILED, unchanged),
    ("fit-row-counts-second", lambda s: s.model.fit(X[:, :3], Y[:-1], 1, batch_size=0), ValueError, ROWS,
     unchanged),
    ("fit-batch-size-zero", lambda s: s.model.fit(X[:, :3], Y, 1, batch_size=0), ValueError,
     "batch_size must be at least 1, got 0.", unchanged),
    ("fit-batch-size-negative", lambda s: s.model.fit(X, Y, 1, batch_size=-5), ValueError,
     "batch_size must be at least 1, got -5.", unchanged),
    ("fit-optimizer-bound-elsewhere", fit_after_the_optimizer_went_to_another_model, RuntimeError, BOUND,
     Scene.recompile),
    ("fit-optimizer-bound-to-a-dead-model", fit_after_the_optimizers_other_model_is_gone, RuntimeError, BOUND,
     Scene.recompile),
    ("fit-x-width", lambda s: s.model.fit(X[:, :3], Y, 1), ValueError, WIDTH, unchanged),
    ("fit-rows-without-values", lambda s: s.zero_width.fit(X[:, :0], Y[:, :0], 1), ValueError,
     f"X of shape ({len(X)}, 0) and y of shape ({len(Y)}, 0) hold no values; there is nothing to fit.", unchanged),
    ("fit-y-width", lambda s: s.model.fit(X, Y[:, :1], 1), ValueError,
     "Model output has 2 columns for X of shape (20, 4), but y has shape (20, 1).", unchanged),
    ("fit-inner-width", fit_a_layer_that_does_not_fit_its_input, ValueError, WIDTH, unchanged),
    ("fit-softmax-without-classes", fit_softmax_over_no_classes, ValueError,
     "SoftmaxCrossEntropyLoss needs at least one class column, got shape (1, 0).", unchanged),
    ("predict-x-width", lambda s: s.model.predict(X[:, :3]), ValueError, WIDTH, unchanged),
    ("predict-inner-width", lambda s: model_of(s.first, s.spare).predict(X), ValueError, WIDTH, unchanged),
    ("set-weights-transposed", lambda s: s.first.set_weights(np.ones((3, 4), np.float32)), ValueError,
     "DenseLayer.set_weights expects shape (4, 3), got (3, 4).", unchanged),
    ("set-weights-a-row-short", lambda s: s.second.set_weights(np.ones((2, 2))), ValueError,
     "DenseLayer.set_weights expects shape (3, 2), got (2, 2).", unchanged),
    ("set-weights-flat", lambda s: s.first.set_weights(np.ones(12, np.float32)), ValueError,
     "DenseLayer.set_weights expects shape (4, 3), got (12, 1).", unchanged),  # 1-D is a column, as in predict
    ("set-bias-flat", lambda s: s.second.set_bias(np.ones(2, np.float32)), ValueError,
     "DenseLayer.set_bias expects shape (1, 2), got (2, 1).", unchanged),
    ("set-bias-of-the-weights-shape", lambda s: s.first.set_bias(s.first.get_weights()), ValueError,
     "DenseLayer.set_bias expects shape (1, 3), got (4, 3).", unchanged),
    ("predict-2^31-outputs", lambda s: model_of(s.wide).predict(np.zeros((32768, 1), np.float32)), MemoryError,
     "std::bad_alloc", unchanged),
]


@pytest.mark.parametrize("call, error, message, then", [row[1:] for row in REFUSALS], ids=[row[0] for row in REFUSALS])
def test_refusal_changes_nothing(assert_stream_at, call, error, message, then):
    scene = Scene()
    before = scene.parameters()
    with pytest.raises(error) as refused:
        call(scene)
    assert str(refused.value) == message

    for now, kept in zip(scene.parameters(), before):
        np.testing.assert_array_equal(now, kept)
    assert_stream_at(REFUSAL_SEED, 0)

    twin = Scene()
    for s in (scene, twin):
        then(s)
        vc.set_seed(99)
        s.model.fit(X, Y, 2, batch_size=8, verbose=False)
    np.testing.assert_array_equal(scene.model.predict(X), twin.model.predict(X))
    for trained, expected in zip(scene.parameters(), twin.parameters()):
        np.testing.assert_array_equal(trained, expected)
