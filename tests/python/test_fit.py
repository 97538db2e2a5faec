"""The training loop: progress lines, early stopping, repeatability and agreement with the NumPy reference."""
import copy
import numpy as np
import pytest

import numpy_reference as ref
import vornix_core as vc

PROGRESS_RUN = """
import sys
import numpy as np
import vornix_core as vc
epochs, tol, patience, n = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
vc.set_seed(0)
model = vc.Model()
model.add(vc.DenseLayer(2, 1))
model.compile(vc.SGD(0.05), vc.MSELoss())
X = np.linspace(-1, 1, 2 * n, dtype=np.float32).reshape(n, 2)
print("before fit", flush=True)
model.fit(X, X[:, :1] * 3, epochs, batch_size=4, tol=tol, n_iter_no_change=patience)
print("after fit")
"""
NEVER_STOP = (-1.0, 1000)  # tol, n_iter_no_change
STOP_AT_ONCE = 1e9  # a tol no decrease can beat: only the first epoch improves


@pytest.mark.parametrize("epochs, tol, patience, n, reported", [
    (5, *NEVER_STOP, 8, [0, 1, 2, 3, 4]),
    (19, *NEVER_STOP, 8, list(range(19))),
    (20, *NEVER_STOP, 8, [0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 19]),
    (25, *NEVER_STOP, 8, [0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24]),
    (100, *NEVER_STOP, 8, [0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 99]),
    (15, STOP_AT_ONCE, 3, 8, [0, 1, 2, 3]),  # 1 + n_iter_no_change epochs
    (15, STOP_AT_ONCE, 1, 8, [0, 1]),
    (15, STOP_AT_ONCE, 0, 8, [0, 1]),
    (15, STOP_AT_ONCE, -4, 8, [0, 1]),
    (2, STOP_AT_ONCE, 10, 8, [0, 1]),
    (0, *NEVER_STOP, 8, []),
    (-3, *NEVER_STOP, 8, []),
])
def test_progress_lines_on_standard_output(run_python, progress_of, epochs, tol, patience, n, reported):
    lines = run_python(PROGRESS_RUN, epochs, tol, patience, n).splitlines()
    # Each line is flushed as written, so it lands between Python's own prints.
    assert lines[0] == "before fit" and lines[-1] == "after fit"
    progress = progress_of("\n".join(lines[1:-1]))
    assert [epoch for epoch, _ in progress] == reported
    assert all(np.isfinite(float(loss)) for _, loss in progress)


@pytest.mark.parametrize("epochs, patience, reported", [
    (15, 3, [0, 1, 2]), (15, 0, [0]), (15, -2, [0]), (2, 3, [0, 1]),
])
def test_no_samples_report_nan_and_stop_after_the_patience(run_python, progress_of, epochs, patience, reported):
    lines = run_python(PROGRESS_RUN, epochs, -1.0, patience, 0).splitlines()
    progress = progress_of("\n".join(lines[1:-1]))
    assert [epoch for epoch, _ in progress] == reported
    assert all(loss in ("nan", "-nan") for _, loss in progress)


def test_verbose_false_prints_nothing(progress):
    model = vc.Model()
    model.add(vc.DenseLayer(2, 1))
    model.compile(vc.SGD(), vc.MSELoss())
    model.fit(np.ones((5, 2), np.float32), np.ones((5, 1), np.float32), 3, verbose=False)
    assert progress() == []


@pytest.mark.parametrize("epochs", [0, -3])
def test_no_epochs_change_nothing(progress, assert_stream_at, epochs):
    vc.set_seed(6)
    layer = vc.DenseLayer(2, 2)
    weights = layer.get_weights()
    model = vc.Model()
    model.add(layer)
    model.compile(vc.Adam(), vc.MSELoss(), vc.L2Regularizer(1.0))
    model.fit(np.ones((9, 2), np.float32), np.zeros((9, 2), np.float32), epochs)
    assert progress() == []
    np.testing.assert_array_equal(layer.get_weights(), weights)
    np.testing.assert_array_equal(layer.get_bias(), np.zeros((1, 2), np.float32))
    assert_stream_at(6, 4)


def _data(loss, n=70, seed=0):
    data = np.random.default_rng(seed)
    X = data.normal(size=(n, 4)).astype(np.float32)
    if loss == "softmax":
        y = np.eye(3, dtype=np.float32)[data.integers(0, 3, size=n)]
    else:
        y = data.normal(size=(n, 3)).astype(np.float32)
    return X, y


ENGINE = {"SGD": vc.SGD, "Adam": vc.Adam, "mse": vc.MSELoss, "softmax": vc.SoftmaxCrossEntropyLoss}
REFERENCE = {"SGD": ref.SGD, "Adam": ref.Adam, "mse": ref.mse, "softmax": ref.softmax_cross_entropy}
LEARNING_RATE = {"SGD": 0.05, "Adam": 0.01}


def _engine_network(seed, optimizer, loss, l2):
    vc.set_seed(seed)
    layers = [vc.DenseLayer(4, 6), vc.ReLULayer(), vc.DenseLayer(6, 5), vc.LeakyReLULayer(0.1), vc.DenseLayer(5, 3)]
    model = vc.Model()
    for layer in layers:
        model.add(layer)
    model.compile(ENGINE[optimizer](LEARNING_RATE[optimizer]), ENGINE[loss](),
                  None if l2 is None else vc.L2Regularizer(l2))
    return model, [layer for layer in layers if isinstance(layer, vc.DenseLayer)]


def _reference_network(seed, optimizer, loss, l2):
    stream = ref.Stream(seed)
    layers = [ref.Dense(stream, 4, 6), ref.Relu(), ref.Dense(stream, 6, 5), ref.LeakyRelu(0.1), ref.Dense(stream, 5, 3)]
    model = ref.Model(layers, REFERENCE[optimizer](LEARNING_RATE[optimizer]), REFERENCE[loss],
                      None if l2 is None else ref.L2(l2))
    return model, [layer for layer in layers if isinstance(layer, ref.Dense)]


@pytest.mark.parametrize("l2", [None, 0.01], ids=["no-l2", "l2"])
@pytest.mark.parametrize("loss", ["mse", "softmax"])
@pytest.mark.parametrize("optimizer", ["SGD", "Adam"])
def test_training_agrees_with_the_reference(progress, assert_stream_at, optimizer, loss, l2):
    # 70 samples in batches of 32 give batches of 32, 32 and 6 rows.
    X, y = _data(loss)
    model, dense = _engine_network(1, optimizer, loss, l2)
    reference, reference_dense = _reference_network(1, optimizer, loss, l2)
    for layer, expected in zip(dense, reference_dense):
        np.testing.assert_array_equal(layer.get_weights(), expected.weights.value)

    vc.set_seed(2)
    model.fit(X, y, 4)
    stream = ref.Stream(2)
    losses = reference.fit(stream, X, y, 4)

    for layer, expected in zip(dense, reference_dense):
        np.testing.assert_allclose(layer.get_weights(), expected.weights.value, rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(layer.get_bias(), expected.bias.value, rtol=1e-5, atol=1e-6)
    printed = progress()
    assert [epoch for epoch, _ in printed] == [0, 1, 2, 3]
    assert [float(text) for _, text in printed] == pytest.approx([float(v) for v in losses], rel=2e-5)
    np.testing.assert_allclose(model.predict(X), reference.predict(X), rtol=1e-5, atol=1e-6)
    assert_stream_at(2, stream.drawn)


def test_early_stopping_agrees_with_the_reference(progress):
    X, y = _data("mse")
    model, _ = _engine_network(3, "SGD", "mse", None)
    reference, _ = _reference_network(3, "SGD", "mse", None)
    options = {"batch_size": 16, "tol": 0.05, "n_iter_no_change": 2}
    losses = reference.fit(ref.Stream(4), X, y, 19, **options)
    assert 3 < len(losses) < 19  # the run stops early, after some improvement
    vc.set_seed(4)
    model.fit(X, y, 19, **options)
    assert [epoch for epoch, _ in progress()] == list(range(len(losses)))


# One input column of powers of two makes every product exact, and batches of
# at most two rows make every sum one addition, so no summation order is left
# to differ: the reference must agree bit for bit.
@pytest.mark.parametrize("n, batch_size", [(6, 1), (6, 2), (2, 5)])
@pytest.mark.parametrize("l2", [None, 0.05], ids=["no-l2", "l2"])
@pytest.mark.parametrize("optimizer", ["SGD", "Adam"])
def test_exact_arithmetic_agrees_bit_for_bit(optimizer, l2, n, batch_size):
    X = np.array([[1.0], [-2.0], [0.5], [4.0], [-0.25], [2.0]], np.float32)[:n]
    y = np.linspace(-1, 1, 3 * n, dtype=np.float32).reshape(n, 3)
    vc.set_seed(5)
    layer = vc.DenseLayer(1, 3)
    model = vc.Model()
    model.add(layer)
    model.compile(ENGINE[optimizer](0.1), vc.MSELoss(), None if l2 is None else vc.L2Regularizer(l2))
    vc.set_seed(6)
    model.fit(X, y, 5, batch_size=batch_size, tol=-1.0, verbose=False)

    stream = ref.Stream(5)
    dense = ref.Dense(stream, 1, 3)
    reference = ref.Model([dense], REFERENCE[optimizer](0.1), ref.mse, None if l2 is None else ref.L2(l2))
    reference.fit(ref.Stream(6), X, y, 5, batch_size=batch_size, tol=-1.0)
    np.testing.assert_array_equal(layer.get_weights(), dense.weights.value)
    np.testing.assert_array_equal(layer.get_bias(), dense.bias.value)


def _seeded_run(X, y):
    model, dense = _engine_network(10, "Adam", "mse", 0.01)
    vc.set_seed(11)
    model.fit(X, y, 3, batch_size=16, verbose=False)
    return [array for layer in dense for array in (layer.get_weights(), layer.get_bias())]


@pytest.mark.parametrize("convert", [np.asfortranarray, lambda a: a.astype(np.float64), lambda a: a.tolist()],
                         ids=["fortran", "float64", "nested-list"])
def test_fit_converts_other_inputs_to_the_same_run(convert):
    X, y = _data("mse")
    expected = _seeded_run(X, y)
    for got, want in zip(_seeded_run(convert(X), convert(y)), expected):
        np.testing.assert_array_equal(got, want)


# A fit starts from the tensors and packing space its model's last fit left,
# grown for that fit's batches: it must train exactly as a copy of the model
# does, which starts from nothing.
@pytest.mark.parametrize("first_batch, second_batch", [(5, 16), (16, 5)])
def test_a_fit_after_another_trains_as_a_fresh_copy_does(first_batch, second_batch):
    X, y = _data("mse")
    model, _ = _engine_network(10, "Adam", "mse", 0.01)
    vc.set_seed(3)
    model.fit(X, y, 1, batch_size=first_batch, verbose=False)
    fresh = copy.deepcopy(model)
    for trained in (model, fresh):
        vc.set_seed(4)
        trained.fit(X, y, 2, batch_size=second_batch, verbose=False)
    assert model.predict(X).tobytes() == fresh.predict(X).tobytes()


def test_fit_leaves_its_inputs_unchanged():
    X, y = _data("mse")
    kept = X.copy(), y.copy()
    _seeded_run(X, y)
    np.testing.assert_array_equal(X, kept[0])
    np.testing.assert_array_equal(y, kept[1])


REPEAT_RUN = """
import numpy as np
import vornix_core as vc
data = np.random.default_rng(0)
X = data.normal(size=(50, 3)).astype(np.float32)
y = np.eye(2, dtype=np.float32)[(X[:, 0] > 0).astype(int)]
for _ in range(2):
    vc.set_seed(123)
    model = vc.Model()
    layers = [vc.DenseLayer(3, 8), vc.ReLULayer(), vc.DenseLayer(8, 2)]
    for layer in layers:
        model.add(layer)
    model.compile(vc.Adam(0.01), vc.SoftmaxCrossEntropyLoss(), vc.L2Regularizer(0.001))
    model.fit(X, y, 12, batch_size=8)
    # Flushed, so that they stay between the engine's progress lines when
    # standard output is a pipe and Python's own buffer would hold them back.
    for layer in (layers[0], layers[2]):
        print(layer.get_weights().tobytes().hex(), layer.get_bias().tobytes().hex(), flush=True)
"""


def test_same_seed_and_calls_repeat_losses_and_weights_in_and_across_processes(run_python):
    first, second = run_python(REPEAT_RUN), run_python(REPEAT_RUN)
    assert first == second
    lines = first.splitlines()
    assert len(lines) == 2 * (12 + 2)
    assert lines[:14] == lines[14:]


def test_a_layer_joining_the_list_starts_from_zero_gradients():
    # A layer added to a nested Sequential after compile takes part in every
    # forward pass but is not in the parameter list, so nothing clears its
    # gradients; the next compile lists it, and its first step must be a plain one.
    X = np.array([[1, 2], [0, -1], [3, 1], [-2, 0.5]], np.float32)
    y = np.array([[1, 0], [0, 1], [1, 1], [0, 0]], np.float32)
    vc.set_seed(1)
    late = vc.DenseLayer(2, 2)
    vc.set_seed(1)
    twin = vc.DenseLayer(2, 2)

    inner = vc.Sequential()
    model = vc.Model()
    model.add(inner)
    model.compile(vc.SGD(0.25), vc.MSELoss())
    inner.add(late)
    model.fit(X, y, 6, batch_size=4, verbose=False)
    np.testing.assert_array_equal(late.get_weights(), twin.get_weights())
    model.compile(vc.SGD(0.25), vc.MSELoss())
    model.fit(X, y, 1, batch_size=4, verbose=False)

    reference = vc.Model()
    reference.add(twin)
    reference.compile(vc.SGD(0.25), vc.MSELoss())
    reference.fit(X, y, 1, batch_size=4, verbose=False)
    np.testing.assert_allclose(late.get_weights(), twin.get_weights(), rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(late.get_bias(), twin.get_bias(), rtol=1e-6, atol=1e-7)
