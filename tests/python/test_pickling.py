"""Pickling, copy and deepcopy of every class, and what a restored object keeps.

A round trip keeps sizes, weights and biases bit for bit, every setting, the
sharing within a layer tree and across objects pickled together, whether a
model is compiled and, inside the model it is compiled into, the optimizer's
state: a restored model trains on exactly as the original would have.
"""
import concurrent.futures
import copy
import multiprocessing
import pickle
import sys
import threading
import time

import joblib
import numpy as np
import pytest

import vornix_core as vc

ENGINE_TYPES = (vc.Layer, vc.Loss, vc.Regularizer, vc.Optimizer, vc.Model)
PROTOCOLS = range(2, pickle.HIGHEST_PROTOCOL + 1)
NOT_COMPILED = "Model must be compiled before fitting."
NOT_BOUND = "Optimizer is bound to another model; compile this model again."


def pickled(protocol):
    return lambda obj: pickle.loads(pickle.dumps(obj, protocol=protocol))


COPIES = {**{f"pickle{p}": pickled(p) for p in PROTOCOLS}, "copy": copy.copy, "deepcopy": copy.deepcopy}


def structure(obj, labels=None):
    """`obj`'s state with each engine object inside replaced by (type, label, structure).

    Labels number the engine objects in the order first met, so two structures
    are equal only when the same objects are shared in the same places.
    """
    labels = {} if labels is None else labels
    if isinstance(obj, ENGINE_TYPES):
        if id(obj) in labels:
            return (type(obj).__name__, labels[id(obj)])
        labels[id(obj)] = len(labels)
        return (type(obj).__name__, labels[id(obj)], structure(obj.__getstate__(), labels))
    if isinstance(obj, (tuple, list)):
        return type(obj)(structure(item, labels) for item in obj)
    return obj


def data(rows=40, features=3, outputs=2, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((rows, features)).astype(np.float32)
    y = np.tanh(X[:, :outputs] * 1.5 + X[:, -1:]).astype(np.float32)
    return X, y


def network(seed=4):
    """Dense(3, 5), LeakyReLU, a nested Sequential holding one Dense(5, 5) twice, ReLU, Dense(5, 2)."""
    vc.set_seed(seed)
    model = vc.Model()
    model.add(vc.DenseLayer(3, 5))
    model.add(vc.LeakyReLULayer(0.2))
    inner = vc.Sequential()
    square = vc.DenseLayer(5, 5)
    inner.add(square)
    inner.add(vc.ReLULayer())
    inner.add(square)
    model.add(inner)
    model.add(vc.DenseLayer(5, 2))
    return model


def trained(optimizer, regularizer=None, epochs=3):
    model = network()
    model.compile(optimizer, vc.MSELoss(), regularizer)
    X, y = data()
    model.fit(X, y, epochs=epochs, batch_size=8, verbose=False)
    return model


def fit(model, epochs):
    X, y = data()
    model.fit(X, y, epochs=epochs, batch_size=8, tol=0.0, n_iter_no_change=1000, verbose=False)


def dense_weights(model):
    """Every DenseLayer's weights and bias, depth-first, as bytes."""
    found = []

    def walk(obj):
        if isinstance(obj, vc.DenseLayer):
            found.append((obj.get_weights().tobytes(), obj.get_bias().tobytes()))
        elif isinstance(obj, (vc.Sequential, vc.Model)):
            for child in obj.__getstate__()[1]:
                walk(child)

    walk(model)
    return found


def non_finite_layer():
    layer = vc.DenseLayer(2, 3)
    layer.set_weights(np.array([[np.nan, np.inf, -np.inf], [-0.0, 1e-45, -3.4e38]], np.float32))
    layer.set_bias(np.array([[np.float32(np.nan) * -1, 0.0, 7.5]], np.float32))
    return layer


def leaky_sequential():
    seq = vc.Sequential()
    seq.add(vc.LeakyReLULayer(-0.75))
    return seq


OBJECTS = {
    "DenseLayer": lambda: vc.DenseLayer(3, 4),
    "DenseLayer_empty": lambda: vc.DenseLayer(0, 3),
    "DenseLayer_non_finite": non_finite_layer,
    "ReLULayer": vc.ReLULayer,
    "LeakyReLULayer": lambda: vc.LeakyReLULayer(-0.3),
    "Sequential_empty": vc.Sequential,
    "Sequential_nested_and_shared": lambda: network().__getstate__()[1][2],
    "MSELoss": vc.MSELoss,
    "SoftmaxCrossEntropyLoss": vc.SoftmaxCrossEntropyLoss,
    "L2Regularizer": lambda: vc.L2Regularizer(0.05),
    "SGD": lambda: vc.SGD(0.2),
    "Adam": lambda: vc.Adam(1e-5),
    "Model_empty": vc.Model,
    "Model_uncompiled": network,
    "Model_sgd_trained": lambda: trained(vc.SGD(0.05)),
    "Model_adam_l2_trained": lambda: trained(vc.Adam(0.01), vc.L2Regularizer(0.01)),
    "Model_compiled_with_softmax": lambda: compiled_with(vc.SoftmaxCrossEntropyLoss()),
}


def compiled_with(loss):
    model = network()
    model.compile(vc.Adam(), loss)
    return model


@pytest.mark.parametrize("how", list(COPIES))
@pytest.mark.parametrize("name", list(OBJECTS))
def test_round_trip_keeps_type_values_settings_and_sharing(name, how):
    original = OBJECTS[name]()
    restored = COPIES[how](original)
    assert type(restored) is type(original)
    assert restored is not original
    expected = structure(original)
    if how == "copy" and isinstance(original, vc.Model) and original.__getstate__()[2] is not None:
        # A shallow copy shares the optimizer, which stays with the original.
        version, layers, compiled = original.__getstate__()
        expected = ("Model", 0, structure((version, layers, compiled[:3] + (None,)), {id(original): 0}))
    assert structure(restored) == expected
    if isinstance(original, vc.DenseLayer):
        assert restored.get_weights().tobytes() == original.get_weights().tobytes()
        assert restored.get_bias().tobytes() == original.get_bias().tobytes()
    if isinstance(original, vc.Model) and dense_weights(original):
        X, _ = data()
        assert original.predict(X).tobytes() == restored.predict(X).tobytes()


def test_protocols_0_and_1_round_trip_too(run_python):
    # Left to pickle's own reduction, these protocols would end the process
    # (the binding library's base type cannot copy an object), so this runs apart.
    out = run_python(
        """
        import pickle
        import numpy as np
        import vornix_core as vc
        model = vc.Model()
        model.add(vc.DenseLayer(3, 2))
        model.add(vc.LeakyReLULayer(0.5))
        model.compile(vc.Adam(0.1), vc.MSELoss(), vc.L2Regularizer(0.5))
        X = np.ones((4, 3), np.float32)
        model.fit(X, X[:, :2], epochs=2, verbose=False)
        for protocol in (0, 1):
            restored = pickle.loads(pickle.dumps(model, protocol=protocol))
            print(restored.predict(X).tobytes() == model.predict(X).tobytes())
            for obj in (vc.ReLULayer(), vc.Sequential(), vc.SoftmaxCrossEntropyLoss(), vc.SGD(0.5)):
                print(type(pickle.loads(pickle.dumps(obj, protocol=protocol))) is type(obj))
        """
    )
    assert out.split() == ["True"] * 10


def test_states_hold_settings_as_floats_and_weights_as_little_endian_float32():
    layer = vc.DenseLayer(3, 4)
    version, inputs, outputs, weights, bias = layer.__getstate__()
    assert (version, inputs, outputs) == (1, 3, 4)
    assert np.array_equal(np.frombuffer(weights, "<f4").reshape(3, 4), layer.get_weights())
    assert np.array_equal(np.frombuffer(bias, "<f4").reshape(1, 4), layer.get_bias())
    assert vc.LeakyReLULayer().__getstate__() == (1, float(np.float32(0.01)))
    assert vc.Adam(0.5).__getstate__() == (1, 0.5)
    assert vc.ReLULayer().__getstate__() == (1,)


def test_copy_of_a_layer_tree_shares_its_children():
    inner = network().__getstate__()[1][2]
    shallow = copy.copy(inner)
    assert [a is b for a, b in zip(shallow.__getstate__()[1], inner.__getstate__()[1])] == [True] * 3
    deep = copy.deepcopy(inner)
    children = deep.__getstate__()[1]
    assert children[0] is children[2], "a layer added twice comes back as one layer added twice"
    assert children[0] is not inner.__getstate__()[1][0]


def test_models_pickled_together_still_share_a_layer():
    X, y = data()
    shared = vc.DenseLayer(3, 2)
    first, second = vc.Model(), vc.Model()
    first.add(shared)
    second.add(vc.ReLULayer())
    second.add(shared)
    first.compile(vc.SGD(0.1), vc.MSELoss())
    first_copy, second_copy = pickle.loads(pickle.dumps((first, second)))
    assert first_copy.__getstate__()[1][0] is second_copy.__getstate__()[1][1]
    before = second_copy.predict(X)
    first_copy.fit(X, y, epochs=2, verbose=False)
    assert not np.array_equal(second_copy.predict(X), before), "training one model moves the layer both hold"
    assert np.array_equal(second.predict(X), before), "the originals are untouched"


def test_an_uncompiled_model_comes_back_uncompiled():
    X, y = data()
    for restored in (pickle.loads(pickle.dumps(network())), copy.deepcopy(vc.Model())):
        with pytest.raises(RuntimeError, match=NOT_COMPILED):
            restored.fit(X, y, epochs=1, verbose=False)


@pytest.mark.parametrize("regularizer", [None, 0.01], ids=["no_l2", "l2"])
@pytest.mark.parametrize("optimizer", ["SGD", "Adam"])
@pytest.mark.parametrize("how", ["pickle", "deepcopy", "joblib"])
def test_training_resumes_bit_for_bit_after_a_round_trip(optimizer, regularizer, how, tmp_path):
    def fresh():
        model = network(seed=21)
        model.compile(getattr(vc, optimizer)(0.01), vc.MSELoss(),
                      None if regularizer is None else vc.L2Regularizer(regularizer))
        return model

    def round_trip(model):
        if how == "pickle":
            return pickle.loads(pickle.dumps(model))
        if how == "deepcopy":
            return copy.deepcopy(model)
        joblib.dump(model, tmp_path / "model.joblib")
        return joblib.load(tmp_path / "model.joblib")

    vc.set_seed(5)
    interrupted = fresh()
    fit(interrupted, 5)
    resumed = round_trip(interrupted)
    fit(resumed, 5)

    vc.set_seed(5)
    straight = fresh()
    fit(straight, 5)
    fit(straight, 5)
    assert dense_weights(resumed) == dense_weights(straight)
    X, _ = data()
    assert resumed.predict(X).tobytes() == straight.predict(X).tobytes()


def test_an_optimizer_pickled_with_its_model_is_the_one_the_model_steps():
    model = trained(vc.Adam(0.01))
    optimizer = model.__getstate__()[2][0]
    restored_model, restored_optimizer = pickle.loads(pickle.dumps((model, optimizer)))
    assert restored_model.__getstate__()[2][0] is restored_optimizer
    assert structure(restored_model) == structure(model)


def test_a_standalone_optimizer_keeps_its_settings_and_starts_afresh():
    used = trained(vc.Adam(0.05)).__getstate__()[2][0]
    restored = pickle.loads(pickle.dumps(used))
    results = []
    for optimizer in (restored, vc.Adam(0.05)):
        vc.set_seed(8)
        model = network(seed=30)
        model.compile(optimizer, vc.MSELoss())
        fit(model, 2)
        results.append(dense_weights(model))
    assert results[0] == results[1]


def test_a_shallow_copy_of_a_model_leaves_the_optimizer_with_the_original():
    original = trained(vc.Adam(0.01))
    shallow = copy.copy(original)
    assert [a is b for a, b in zip(shallow.__getstate__()[1], original.__getstate__()[1])] == [True] * 4
    assert shallow.__getstate__()[2][0] is original.__getstate__()[2][0]
    with pytest.raises(RuntimeError, match=NOT_BOUND):
        fit(shallow, 1)
    fit(original, 1)


def test_a_model_whose_optimizer_went_to_another_model_comes_back_so():
    optimizer = vc.SGD(0.1)
    first = network()
    first.compile(optimizer, vc.MSELoss())
    second = network()
    second.compile(optimizer, vc.MSELoss())
    first_copy, second_copy = pickle.loads(pickle.dumps((first, second)))
    for model in (first, first_copy):
        with pytest.raises(RuntimeError, match=NOT_BOUND):
            fit(model, 1)
    fit(second_copy, 1)


def test_a_layer_added_to_a_nested_sequential_after_compile_stays_untrained_after_restore():
    model = network()
    model.compile(vc.Adam(0.01), vc.MSELoss())
    inner = model.__getstate__()[1][2]
    late = vc.DenseLayer(5, 5)
    inner.add(late)  # not in the list compile handed to the optimizer
    restored = pickle.loads(pickle.dumps(model))
    restored_late = restored.__getstate__()[1][2].__getstate__()[1][3]
    weights = restored_late.get_weights()
    vc.set_seed(3)
    fit(restored, 2)
    vc.set_seed(3)
    fit(model, 2)
    assert np.array_equal(restored_late.get_weights(), weights)
    assert dense_weights(restored) == dense_weights(model)


def test_a_model_restored_in_a_fresh_interpreter_predicts_bit_identically(tmp_path, run_python):
    model = trained(vc.Adam(0.01), vc.L2Regularizer(0.001))
    X, _ = data(rows=64, seed=9)
    (tmp_path / "model.pkl").write_bytes(pickle.dumps(model))
    np.save(tmp_path / "X.npy", X)
    run_python(
        """
        import pickle, sys
        import numpy as np
        folder = sys.argv[1]
        with open(folder + "/model.pkl", "rb") as f:
            model = pickle.load(f)
        np.save(folder + "/predicted.npy", model.predict(np.load(folder + "/X.npy")))
        """,
        tmp_path,
    )
    assert np.load(tmp_path / "predicted.npy").tobytes() == model.predict(X).tobytes()


def predict_and_train(model, X):
    """Runs in a spawned worker: the model as it arrived predicts, then trains on and travels back."""
    before = model.predict(X)
    vc.set_seed(6)
    fit(model, 2)
    return before, model, model.predict(X)


def test_models_travel_to_and_from_a_spawned_worker_bit_for_bit():
    model = trained(vc.Adam(0.01))
    X, _ = data(rows=32, seed=10)
    # A crashed worker breaks the executor (BrokenProcessPool) instead of hanging it.
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=1, mp_context=context) as pool:
        arrived, returned, predicted_there = pool.submit(predict_and_train, model, X).result(timeout=120)
    assert arrived.tobytes() == model.predict(X).tobytes()
    assert returned.predict(X).tobytes() == predicted_there.tobytes()
    vc.set_seed(6)
    fit(model, 2)  # the same training here, from the same state
    assert dense_weights(returned) == dense_weights(model)


def test_joblib_dump_and_load_keep_a_model(tmp_path):
    model = trained(vc.SGD(0.05))
    X, _ = data()
    for compress in (0, 3):
        path = tmp_path / f"model-{compress}.joblib"
        joblib.dump(model, path, compress=compress)
        assert joblib.load(path).predict(X).tobytes() == model.predict(X).tobytes()


@pytest.mark.parametrize("name", ["DenseLayer", "LeakyReLULayer", "Sequential_nested_and_shared", "Adam",
                                  "Model_adam_l2_trained"])
def test_setstate_builds_an_instance_whose_init_never_ran(name):
    original = OBJECTS[name]()
    blank = type(original).__new__(type(original))
    with pytest.raises(ValueError, match="has version 0"):
        blank.__setstate__((0,))
    # A refused state left nothing half-built in the way. The parts are copies,
    # as pickle would make them: the original's optimizer stays the original's.
    blank.__setstate__(copy.deepcopy(original.__getstate__()))
    assert structure(blank) == structure(original)


LAYER_IN_USE = "refused: this DenseLayer is in use by another call in another thread."
MODEL_IN_USE = "__getstate__ refused: another call on this Model is running in another thread."


def test_copies_and_setters_are_refused_while_a_fit_runs_in_another_thread():
    rng = np.random.default_rng(2)
    X = rng.standard_normal((2048, 3)).astype(np.float32)
    y = rng.standard_normal((2048, 2)).astype(np.float32)

    def scene():
        vc.set_seed(12)
        model = network()
        model.compile(vc.Adam(0.01), vc.MSELoss())
        return model, model.__getstate__()[1][0]

    model, first = scene()
    wrong_shape = np.zeros((2, 2), np.float32)  # refused on its own when nothing runs
    attempts = {
        # Pickle asks the model and then each layer for its state: a fit that
        # starts in between is met at the first layer.
        "pickle the model": (lambda: pickle.dumps(model), (MODEL_IN_USE, "__getstate__ " + LAYER_IN_USE)),
        "pickle a layer": (lambda: pickle.dumps(first), "__getstate__ " + LAYER_IN_USE),
        "deepcopy a layer": (lambda: copy.deepcopy(first), "__getstate__ " + LAYER_IN_USE),
        "set_weights": (lambda: first.set_weights(wrong_shape), "set_weights " + LAYER_IN_USE),
        "set_bias": (lambda: first.set_bias(wrong_shape), "set_bias " + LAYER_IN_USE),
    }
    refused = dict.fromkeys(attempts, 0)
    errors = []
    stop = threading.Event()
    fits = [0]

    def keep_fitting():
        # The attempts below may hold the objects just as a fit starts; a
        # refused fit changes nothing and draws nothing, so it simply retries.
        try:
            while not stop.is_set():
                try:
                    model.fit(X, y, epochs=10, batch_size=16, tol=-1.0, verbose=False)
                    fits[0] += 1
                except RuntimeError as error:
                    if "refused" not in str(error):
                        raise
        except BaseException as error:  # reported on the main thread
            errors.append(error)

    vc.set_seed(13)
    running = threading.Thread(target=keep_fitting)
    running.start()
    try:
        deadline = time.monotonic() + 120
        while min(refused.values()) < 20 and time.monotonic() < deadline and not errors:
            for name, (attempt, message) in attempts.items():
                try:
                    attempt()
                except RuntimeError as error:
                    assert str(error) in (message if isinstance(message, tuple) else (message,))
                    refused[name] += 1
                except ValueError as error:
                    assert "expects shape" in str(error)  # ran between two fits: refused as a shape
    finally:
        stop.set()
        running.join()
    assert errors == []
    assert min(refused.values()) >= 20, refused

    # The refused calls changed nothing: the fits went as they go alone.
    twin, _ = scene()
    vc.set_seed(13)
    for _ in range(fits[0]):
        twin.fit(X, y, epochs=10, batch_size=16, tol=-1.0, verbose=False)
    assert dense_weights(model) == dense_weights(twin)
    assert structure(pickle.loads(pickle.dumps(model))) == structure(twin)


@pytest.mark.parametrize("depth", [200, 5000])
def test_deeply_nested_trees_pickle_or_raise_recursion_error(depth, run_python):
    # Pickle recurses once per level; past Python's recursion limit it raises
    # RecursionError, and nothing crashes either way.
    out = run_python(
        """
        import copy, pickle, sys
        import vornix_core as vc
        depth = int(sys.argv[1])
        tree = vc.Sequential()
        tree.add(vc.DenseLayer(2, 2))
        for _ in range(depth):
            outer = vc.Sequential()
            outer.add(tree)
            tree = outer
        model = vc.Model()
        model.add(tree)
        sys.setrecursionlimit(5000)
        for how in (lambda m: pickle.loads(pickle.dumps(m)), copy.deepcopy):
            try:
                restored = how(model)
            except RecursionError:
                print("recursion error")
            else:
                import numpy as np
                X = np.ones((1, 2), np.float32)
                print("equal" if np.array_equal(restored.predict(X), model.predict(X)) else "differs")
        """,
        depth,
    )
    # From CPython 3.14 on, C code's recursion is bounded by the stack it has
    # left, not by the recursion limit: the C pickler then goes 5,000 levels
    # deep, while deepcopy, Python code, still stops at the limit.
    deep_pickle = "equal" if sys.version_info >= (3, 14) else "recursion error"
    assert out.splitlines() == (["equal", "equal"] if depth == 200 else [deep_pickle, "recursion error"])


def test_an_instance_whose_init_never_ran_cannot_be_pickled_or_copied(run_python):
    # Runs apart: reading an object that holds no engine object could crash.
    out = run_python(
        """
        import copy, pickle
        import vornix_core as vc
        for cls in (vc.DenseLayer, vc.ReLULayer, vc.LeakyReLULayer, vc.Sequential, vc.MSELoss,
                    vc.SoftmaxCrossEntropyLoss, vc.L2Regularizer, vc.SGD, vc.Adam, vc.Model):
            for how in (pickle.dumps, copy.copy, copy.deepcopy):
                try:
                    how(cls.__new__(cls))
                except TypeError as error:
                    print(str(error) == f"vornix_core.{cls.__name__} object is uninitialised: "
                                        "its __init__ was never called")
        """
    )
    assert out.split() == ["True"] * 30


# A subclass defined in a script or notebook (__main__) goes by value through
# cloudpickle, as joblib's loky, Dask and Ray send it; its class must be
# rebuilt in the worker, which the binding library's own metaclass (not
# importable by name) made fail with "metaclass conflict".
MAIN_SUBCLASS_SCENE = """
import numpy as np
import vornix_core as vc
try:
    import cloudpickle  # joblib 1.6 and later depend on it instead of carrying a copy
except ImportError:
    from joblib.externals import cloudpickle


class MyModel(vc.Model):
    def describe(self):
        return "mine"


model = MyModel()
model.add(vc.DenseLayer(3, 2))
model.compile(vc.Adam(0.01), vc.MSELoss())
X = np.ones((4, 3), np.float32)
model.fit(X, np.ones((4, 2), np.float32), 2, verbose=False)
payload = cloudpickle.dumps(model)

import subprocess, sys
worker = '''
import pickle, sys
import numpy as np
back = pickle.loads(sys.stdin.buffer.read())
print(type(back).__name__, back.describe(), back.predict(np.ones((4, 3), np.float32)).tobytes().hex())
'''
out = subprocess.run([sys.executable, "-c", worker], input=payload, capture_output=True, check=True).stdout.split()
assert out[:2] == [b"MyModel", b"mine"], out
assert out[2] == model.predict(X).tobytes().hex().encode(), out
"""


def test_a_subclass_defined_in_main_crosses_to_another_process_by_value(run_python):
    run_python(MAIN_SUBCLASS_SCENE)
