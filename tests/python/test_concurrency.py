"""Models used from several Python threads at once (fit and predict release the GIL).

predict calls on one model overlap freely; fit, add and compile overlap
nothing, and a predict that would overlap a running fit is refused. A refused
call raises RuntimeError at once and changes nothing.
"""
import multiprocessing
import threading
import time

import numpy as np
import pytest

import vornix_core as vc

THREADS = 8
REFUSED = "refused: another call on this Model is running in another thread."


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


def test_overlapping_predicts_equal_serial_bit_for_bit():
    model = make_model(1)
    inputs = [np.random.default_rng(i).standard_normal((16, 8)).astype(np.float32) for i in range(THREADS)]
    serial = [model.predict(x) for x in inputs]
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
                    if REFUSED not in str(error):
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


def collect_refusals(attempts, needed=1000, limit=2_000_000):
    """Repeats every attempt until each has been refused `needed` times.

    Each attempt is built so that, when nothing happens to be running at that
    moment, it fails harmlessly with its own known error instead of changing
    the model; any other outcome is a failure.
    """
    refused = dict.fromkeys(attempts, 0)
    for _ in range(limit):
        if min(refused.values()) >= needed:
            return refused
        for name, (attempt, harmless) in attempts.items():
            try:
                attempt()
            except RuntimeError as error:
                if REFUSED in str(error):
                    assert str(error) == f"{name} {REFUSED}"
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
