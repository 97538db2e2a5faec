"""Models used from several Python threads at once (fit and predict release the GIL).

predict calls on one model overlap freely; fit, add and compile overlap
nothing, and a predict that would overlap a running fit is refused. The same
holds for what models share: a layer, a nested Sequential or an optimizer in
use by a call is refused to every call of another model, and to the object's
own methods, that would change what the running call reads or read what it
changes. A refused call raises RuntimeError at once and changes nothing.
"""
import copy
import multiprocessing
import textwrap
import threading
import time

import numpy as np
import pytest

import vornix_core as vc

THREADS = 8
REFUSED = "refused: another call on this Model is running in another thread."
IN_USE = "is in use by another call in another thread."


def in_use(call, subject):
    return f"{call} refused: {subject} {IN_USE}"


def make_model(seed, widths=(8, 32, 16, 4), compiled=True):
    vc.set_seed(seed)
    model = vc.Model()
    for i, (k, c) in enumerate(zip(widths, widths[1:])):
        if i:
            model.add(vc.ReLULayer())
        model.add(vc.DenseLayer(k, c))
    if compiled:
        model.compile(vc.SGD(0.01), vc.MSELoss())
    return model


def run_together(target, count=THREADS):
    """Runs target(i) on `count` threads released at once; re-raises the first error."""
    barrier = threading.Barrier(count)
    errors = []

    def body(i):
        try:
            barrier.wait()
            target(i)
        except BaseException as error:  # reported on the main thread below
            errors.append(error)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


# A batch of 16, and single rows through a layer large enough that a one-row
# prediction reads a copy of its weights, made by whichever caller comes first.
@pytest.mark.parametrize("widths, rows", [((8, 32, 16, 4), 16), ((784, 256, 10), 1)], ids=["batch", "one-row"])
def test_overlapping_predicts_equal_serial_bit_for_bit(widths, rows):
    model = make_model(1, widths)
    inputs = [np.random.default_rng(i).standard_normal((rows, widths[0])).astype(np.float32) for i in range(THREADS)]
    serial = [copy.deepcopy(model).predict(x) for x in inputs]  # leaves model's first call to the threads
    mismatches = []

    def predict_many(i):
        for _ in range(1000):
            if not np.array_equal(model.predict(inputs[i]), serial[i]):
                mismatches.append(i)

    run_together(predict_many)
    assert mismatches == []


def test_fits_on_distinct_models_at_once():
    rng = np.random.default_rng(0)
    x = rng.standard_normal((512, 8)).astype(np.float32)
    y = np.tanh(x[:, :4] * 2).astype(np.float32)
    models = [make_model(seed) for seed in range(THREADS)]
    before = [float(((m.predict(x) - y) ** 2).sum(axis=1).mean()) for m in models]

    run_together(lambda i: models[i].fit(x, y, epochs=20, batch_size=32, verbose=False))

    after = [float(((m.predict(x) - y) ** 2).sum(axis=1).mean()) for m in models]
    assert all(np.isfinite(after)), after
    assert all(a < b for a, b in zip(after, before)), (before, after)


class Contender:
    """Keeps one call running on a model, over and over, on a background thread.

    The main thread's attempts hold the model too, for a moment each, so the
    contender's own call is sometimes the one refused; it then simply goes on.
    """

    def __init__(self, call):
        self.stop = threading.Event()
        self.errors = []
        self.thread = threading.Thread(target=self.loop, args=(call,))

    def loop(self, call):
        try:
            while not self.stop.is_set():
                try:
                    call()
                except RuntimeError as error:
                    if not str(error).endswith((REFUSED, IN_USE)):
                        raise
        except BaseException as error:  # reported by __exit__
            self.errors.append(error)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        assert self.errors == []


def collect_refusals(attempts, needed=1000, give_up_after=300.0):
    """Repeats every attempt until each has been refused `needed` times.

    Each attempt is built so that, when nothing happens to be running at that
    moment, it fails harmlessly with its own known error instead of changing
    the model; any other outcome is a failure. An attempt is (call, harmless
    outcome) for a refusal on the model itself, or (call, harmless outcome,
    refusal message) for one on an object the model shares.
    """
    refused = dict.fromkeys(attempts, 0)
    # Bounded by time rather than by a count of tries: on a loaded machine the
    # running call's thread may get the interpreter lock back only now and then.
    deadline = time.monotonic() + give_up_after
    while time.monotonic() < deadline:
        if min(refused.values()) >= needed:
            return refused
        for name, (attempt, harmless, *message) in attempts.items():
            expected = message[0] if message else f"{name} {REFUSED}"
            try:
                attempt()
            except RuntimeError as error:
                if str(error).endswith((REFUSED, IN_USE)):
                    assert str(error) == expected
                    refused[name] += 1
                    continue
                if harmless is RuntimeError and "compiled" in str(error):
                    continue
                raise
            except ValueError:
                if harmless is ValueError:
                    continue
                raise
            else:
                if harmless is not None:
                    raise AssertionError(f"{name} neither refused nor failed")
    raise AssertionError(f"too few overlaps seen: {refused}")


def test_calls_overlapping_a_running_fit_are_refused():
    rng = np.random.default_rng(1)
    x = rng.standard_normal((4096, 8)).astype(np.float32)
    y = rng.standard_normal((4096, 4)).astype(np.float32)
    model = make_model(2)
    short_y = y[:3]
    attempts = {
        # Outside a fit, each of these fails on its own before changing anything.
        "add": (lambda: model.add(None), ValueError),
        "compile": (lambda: model.compile(None, vc.MSELoss()), ValueError),
        "fit": (lambda: model.fit(x, short_y, epochs=1, verbose=False), ValueError),
        "predict": (lambda: model.predict(x[:2]), None),
    }
    with Contender(lambda: model.fit(x, y, epochs=1, batch_size=64, verbose=False)):
        refused = collect_refusals(attempts)
    assert min(refused.values()) >= 1000


def test_exclusive_calls_overlapping_running_predicts_are_refused():
    x = np.random.default_rng(3).standard_normal((20000, 8)).astype(np.float32)
    model = make_model(3, compiled=False)
    outputs_before = model.predict(x[:5])
    attempts = {
        "add": (lambda: model.add(None), ValueError),
        "compile": (lambda: model.compile(vc.SGD(), None), ValueError),
        "fit": (lambda: model.fit(x, x, epochs=1, verbose=False), RuntimeError),  # not compiled
    }
    with Contender(lambda: model.predict(x)):
        refused = collect_refusals(attempts)
    assert min(refused.values()) >= 1000
    assert np.array_equal(model.predict(x[:5]), outputs_before)
    model.compile(vc.SGD(), vc.MSELoss())  # the model is free again and works
    model.fit(x[:64], np.zeros((64, 4), np.float32), epochs=1, verbose=False)


class SharedObjects:
    """Models sharing a nested Sequential, a DenseLayer and an Adam optimizer.

    trained: [container: Dense(8, 16), ReLU] -> dense, compiled with `adam`
    reader: dense alone, compiled with an optimizer of its own
    rebinder: a model compiled with `adam` before `trained` was, so that its
    add hands `adam` a list again; other: an empty model.
    """

    def __init__(self, seed):
        vc.set_seed(seed)
        self.container = vc.Sequential()
        self.container.add(vc.DenseLayer(8, 16))
        self.container.add(vc.ReLULayer())
        self.dense = vc.DenseLayer(16, 4)
        self.adam = vc.Adam(0.001)
        self.rebinder = vc.Model()
        self.rebinder.compile(self.adam, vc.MSELoss())
        self.trained = vc.Model()
        self.trained.add(self.container)
        self.trained.add(self.dense)
        self.trained.compile(self.adam, vc.MSELoss())
        self.reader = vc.Model()
        self.reader.add(self.dense)
        self.reader.compile(vc.SGD(0.01), vc.MSELoss())
        self.other = vc.Model()


def test_calls_overlapping_a_fit_through_what_it_shares_are_refused():
    rng = np.random.default_rng(7)
    x = rng.standard_normal((4096, 8)).astype(np.float32)
    y = rng.standard_normal((4096, 4)).astype(np.float32)
    wide = rng.standard_normal((64, 16)).astype(np.float32)
    shared = SharedObjects(7)
    attempts = {
        # Outside a fit, each of these fails on its own before changing anything.
        "predict": (lambda: shared.reader.predict(wide[:2]), None,
                    in_use("predict", "a DenseLayer it uses")),
        "fit": (lambda: shared.reader.fit(wide, wide[:3, :4], epochs=1, verbose=False), ValueError,
                in_use("fit", "a DenseLayer it uses")),
        "get_weights": (shared.dense.get_weights, None, in_use("get_weights", "this DenseLayer")),
        "get_bias": (shared.dense.get_bias, None, in_use("get_bias", "this DenseLayer")),
        "Sequential.add": (lambda: shared.container.add(None), ValueError,
                           in_use("Sequential.add", "this Sequential")),
        "compile": (lambda: shared.other.compile(shared.adam, None), ValueError,
                    in_use("compile", "the Adam optimizer it is given")),
        "add": (lambda: shared.rebinder.add(None), ValueError, in_use("add", "the Adam optimizer it uses")),
    }
    with Contender(lambda: shared.trained.fit(x, y, epochs=1, batch_size=64, verbose=False)):
        refused = collect_refusals(attempts, needed=200)
    assert min(refused.values()) >= 200
    # Nothing refused changed anything: adam is still bound to the trained model.
    shared.trained.fit(x[:64], y[:64], epochs=1, verbose=False)


def test_calls_overlapping_a_predict_through_what_it_shares_are_refused():
    x = np.random.default_rng(8).standard_normal((20000, 16)).astype(np.float32)
    shared = SharedObjects(8)
    outputs_before = shared.reader.predict(x[:5])
    attempts = {
        "fit": (lambda: shared.trained.fit(x[:8, :8], x[:3, :4], epochs=1, verbose=False), ValueError,
                in_use("fit", "a DenseLayer it uses")),
    }
    with Contender(lambda: shared.reader.predict(x)):
        refused = collect_refusals(attempts, needed=200)
    assert min(refused.values()) >= 200
    assert np.array_equal(shared.reader.predict(x[:5]), outputs_before)
    with Contender(lambda: shared.trained.predict(x[:4096, :8])):
        refused = collect_refusals({"Sequential.add": (lambda: shared.container.add(None), ValueError,
                                                       in_use("Sequential.add", "this Sequential"))}, needed=200)
    assert min(refused.values()) >= 200


def test_predicts_through_shared_layers_overlap_and_equal_serial_bit_for_bit():
    shared = SharedObjects(9)
    both = vc.Model()
    both.add(shared.container)
    both.add(shared.dense)
    models = [shared.trained, shared.reader, both]
    inputs = [np.random.default_rng(i).standard_normal((16, 8 if i % 3 != 1 else 16)).astype(np.float32)
              for i in range(THREADS)]
    serial = [models[i % 3].predict(inputs[i]) for i in range(THREADS)]
    mismatches = []

    def predict_many(i):
        for _ in range(300):
            if not np.array_equal(models[i % 3].predict(inputs[i]), serial[i]):
                mismatches.append(i)

    run_together(predict_many)
    assert mismatches == []


# Each scene, in a fresh interpreter so that a crash fails only its test: one
# thread trains (or predicts) while the main thread changes what that call
# uses. Every call either runs or is refused with its exact message.
SCENE_PREAMBLE = """
import threading
import time
import numpy as np
import vornix_core as vc

IN_USE = "is in use by another call in another thread."
BOUND = "Optimizer is bound to another model; compile this model again."
rng = np.random.default_rng(0)
x = rng.standard_normal((256, 8)).astype(np.float32)
y = rng.standard_normal((256, 4)).astype(np.float32)
done = threading.Event()
counts = {"ran": 0, "refused": 0}

def attempt(call, refusal):
    try:
        call()
        counts["ran"] += 1
    except RuntimeError as error:
        if str(error) != refusal:
            raise
        counts["refused"] += 1

def until_both_seen(body, each=20, limit=100_000):
    # Sleeping between attempts lets the background thread take the GIL.
    for i in range(limit):
        if min(counts.values()) >= each:
            return
        body(i)
        time.sleep(0.0001)
    raise AssertionError(f"too few of each outcome: {counts}")

def in_background(body):
    errors = []
    def run():
        try:
            while not done.is_set():
                body()
        except BaseException as error:
            errors.append(error)
            done.set()
    thread = threading.Thread(target=run)
    thread.start()
    return thread, errors

def finish(thread, errors):
    done.set()
    thread.join()
    assert not errors, errors
    print("reached the end")
"""

SCENES = {
    # Layers added to a nested container while the model's calls walk it.
    "container-grows-under-fit-and-predict": """
        container = vc.Sequential()
        container.add(vc.DenseLayer(8, 8))
        model = vc.Model()
        model.add(container)
        model.add(vc.DenseLayer(8, 4))
        model.compile(vc.SGD(0.01), vc.MSELoss())
        def train_and_predict():
            for call, name in ((lambda: model.fit(x, y, 1, batch_size=16, verbose=False), "fit"),
                               (lambda: model.predict(x), "predict")):
                try:
                    call()
                except RuntimeError as error:
                    assert str(error) == f"{name} refused: a Sequential it uses {IN_USE}", error
        thread, errors = in_background(train_and_predict)
        until_both_seen(lambda i: attempt(lambda: container.add(vc.ReLULayer()),
                                          f"Sequential.add refused: this Sequential {IN_USE}"))
        finish(thread, errors)
        assert model.predict(x).shape == (256, 4)
    """,
    # The optimizer a fit steps, handed to another model or given a new list.
    "optimizer-rebound-while-it-trains": """
        adam = vc.Adam(0.01)
        trained = vc.Model()
        trained.add(vc.DenseLayer(8, 4))
        trained.compile(adam, vc.MSELoss())
        second = vc.Model()
        second.add(vc.DenseLayer(8, 4))
        def train():
            try:
                trained.fit(x, y, 1, batch_size=8, verbose=False)
            except RuntimeError as error:
                assert str(error) == BOUND, error
                attempt(lambda: trained.compile(adam, vc.MSELoss()),
                        f"compile refused: the Adam optimizer it is given {IN_USE}")
        thread, errors = in_background(train)
        def rebind(i):
            if i % 2:
                attempt(lambda: second.compile(adam, vc.MSELoss()),
                        f"compile refused: the Adam optimizer it is given {IN_USE}")
            else:
                attempt(lambda: second.add(vc.ReLULayer()), f"add refused: the Adam optimizer it uses {IN_USE}")
        until_both_seen(rebind)
        finish(thread, errors)
    """,
    # A layer read by one model's predict and by get_weights while another model trains it.
    "shared-layer-read-while-trained": """
        dense = vc.DenseLayer(8, 4)
        trained = vc.Model()
        trained.add(dense)
        trained.compile(vc.SGD(0.01), vc.MSELoss())
        reader = vc.Model()
        reader.add(dense)
        def train():
            try:
                trained.fit(x, y, 1, batch_size=8, verbose=False)
            except RuntimeError as error:
                assert str(error) == f"fit refused: a DenseLayer it uses {IN_USE}", error
        thread, errors = in_background(train)
        def read(i):
            if i % 2:
                attempt(lambda: reader.predict(x), f"predict refused: a DenseLayer it uses {IN_USE}")
            else:
                attempt(dense.get_weights, f"get_weights refused: this DenseLayer {IN_USE}")
        until_both_seen(read)
        finish(thread, errors)
    """,
}


@pytest.mark.parametrize("scene", SCENES.values(), ids=SCENES.keys())
def test_changing_what_a_running_call_uses_is_refused(run_python, scene):
    assert run_python(SCENE_PREAMBLE + textwrap.dedent(scene)) == "reached the end\n"


# A call running in another thread when the process forks never ends in the
# child, so what it uses stays marked there for good: the child is refused,
# told why, and everything else works in it.
FORKED_MID_FIT = """
import math, os, threading, time
import numpy as np
import vornix_core as vc

FORKED = ("was in use by a call in another thread when this process was forked from its parent; "
          "that call never ends in this process, so this process cannot use it.")
rng = np.random.default_rng(0)
x = rng.standard_normal((256, 8)).astype(np.float32)
y = rng.standard_normal((256, 4)).astype(np.float32)
dense = vc.DenseLayer(8, 4)
model = vc.Model()
model.add(dense)
model.compile(vc.SGD(0.001), vc.MSELoss())
reader = vc.Model()
reader.add(dense)
other = vc.Model()
other.add(vc.DenseLayer(8, 4))
expected = other.predict(x)

fit = threading.Thread(target=lambda: model.fit(x, y, 20000, batch_size=8, tol=-math.inf,
                                                n_iter_no_change=20001, verbose=False))
fit.start()
while True:  # until the fit holds the model
    try:
        model.predict(x)
    except RuntimeError:
        break
    time.sleep(0.001)
child = os.fork()
if child == 0:
    outcomes = []
    for call, refusal in ((lambda: model.predict(x), "predict refused: this Model " + FORKED),
                          (lambda: model.fit(x, y, 1), "fit refused: this Model " + FORKED),
                          (lambda: reader.predict(x), "predict refused: a DenseLayer it uses " + FORKED),
                          (dense.get_weights, "get_weights refused: this DenseLayer " + FORKED)):
        try:
            call()
            outcomes.append("ran")
        except RuntimeError as error:
            outcomes.append(str(error) == refusal or str(error))
    outcomes.append(np.array_equal(other.predict(x), expected))
    print(outcomes, flush=True)
    os._exit(0 if all(outcome is True for outcome in outcomes) else 1)
_, status = os.waitpid(child, 0)
assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
fit.join()
model.fit(x, y, 1, verbose=False)  # the parent's model is free again
print("reached the end")
"""


def test_a_model_forked_mid_fit_refuses_the_child_and_says_why(run_python):
    assert run_python(FORKED_MID_FIT).endswith("reached the end\n")


def test_fit_releases_the_gil():
    # A thread that only counts can run during fit only if fit lets go of the
    # GIL: held, it would allow at most the odd switch at the call's edges.
    x = np.random.default_rng(4).standard_normal((4096, 64)).astype(np.float32)
    y = np.random.default_rng(5).standard_normal((4096, 64)).astype(np.float32)
    model = make_model(4, widths=(64, 128, 64))
    count = [0]
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0.0005)

    thread = threading.Thread(target=counter)
    thread.start()
    try:
        before = count[0]
        model.fit(x, y, epochs=10, batch_size=32, verbose=False)
        during = count[0] - before
    finally:
        stop.set()
        thread.join()
    assert during >= 20, during


def predict_in_child(seed, x):
    return make_model(seed).predict(x)


def test_spawned_child_after_a_parallel_product():
    # libgomp's worker threads do not survive fork; a spawned child starts a
    # fresh runtime and its products work.
    seed = 6
    x = np.random.default_rng(seed).standard_normal((512, 512)).astype(np.float32)
    big = make_model(seed, widths=(512, 1024, 512))
    big.predict(x)  # large enough to run on the OpenMP team
    small_x = x[:16, :8]
    expected = make_model(seed).predict(small_x)
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        result = pool.apply(predict_in_child, (seed, small_x))
    np.testing.assert_allclose(result, expected, rtol=1e-6, atol=1e-6)
