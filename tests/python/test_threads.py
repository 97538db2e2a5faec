"""How many threads the engine's products and passes use, and what that changes.

Every scene that could hang or crash runs in a fresh interpreter with a timeout.
"""
import os
import subprocess
import sys
import textwrap

import pytest


# Trains a network whose products are large enough to be cut into tiles and
# shared over a team, and prints a digest of every weight and of a prediction.
TRAIN_AND_DIGEST = """
import hashlib, threading, numpy as np, vornix_core as vc

def digest(predicting_callers=1):
    rng = np.random.default_rng(3)
    x = rng.standard_normal((512, 300)).astype(np.float32)
    y = np.eye(10, dtype=np.float32)[rng.integers(0, 10, 512)]
    vc.set_seed(11)
    layers = [vc.DenseLayer(300, 512), vc.ReLULayer(), vc.DenseLayer(512, 10)]
    model = vc.Model()
    for layer in layers:
        model.add(layer)
    model.compile(vc.Adam(1e-3), vc.SoftmaxCrossEntropyLoss())
    model.fit(x, y, epochs=2, batch_size=256, verbose=False)
    h = hashlib.sha256()
    for layer in (layers[0], layers[2]):
        h.update(layer.get_weights().tobytes())
    predictions = [None] * predicting_callers
    def predict(k):
        predictions[k] = model.predict(x)
    threads = [threading.Thread(target=predict, args=(k,)) for k in range(predicting_callers)]
    for t in threads: t.start()
    for t in threads: t.join()
    return [h.hexdigest()] + [hashlib.sha256(p.tobytes()).hexdigest() for p in predictions]
"""


def run(source, threads=None, timeout=120):
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True,
                            timeout=timeout, env=env)
    assert result.returncode == 0, f"exit status {result.returncode}\n{result.stderr}"
    return result.stdout.split()


def test_training_gives_identical_bits_at_every_thread_count_above_one():
    digests = {threads: run(TRAIN_AND_DIGEST + "print(*digest())", threads) for threads in (2, 3, 8, 16)}
    assert len(set(map(tuple, digests.values()))) == 1, digests


def test_concurrent_callers_get_the_bits_of_a_caller_alone():
    # Concurrent callers split the threads between them, so each gets fewer
    # than a caller alone would; the tiles, and so the bits, stay the same.
    weights, alone = run(TRAIN_AND_DIGEST + "print(*digest())", 8)
    assert run(TRAIN_AND_DIGEST + "print(*digest(6))", 8) == [weights] + [alone] * 6


def test_forked_child_after_a_parallel_product_computes_a_parallel_product():
    # The parent's products ran on an OpenMP team before the fork; the child
    # trains a network of the same size and must finish with the same bits.
    source = TRAIN_AND_DIGEST + """
import multiprocessing
first = digest()
with multiprocessing.get_context("fork").Pool(1) as pool:
    child = pool.apply(digest)
print(first == child)
"""
    assert run(source, 8, timeout=120) == ["True"]


def test_predictions_on_kept_graphs_do_not_depend_on_the_calls_before():
    # Predictions reuse graphs kept between calls (and drop one grown large);
    # shapes changing from call to call, on one thread or several, must not
    # leak between them: each shape's result is the same whatever came before.
    import threading

    import numpy as np
    import vornix_core as vc

    vc.set_seed(5)
    model = vc.Model()
    for layer in (vc.DenseLayer(784, 256), vc.ReLULayer(), vc.DenseLayer(256, 10)):
        model.add(layer)
    # 13,000 rows are several blocks, the last overlapping the one before.
    x = np.random.default_rng(5).standard_normal((13000, 784)).astype(np.float32)

    def on_another_thread(rows):
        out = {}
        thread = threading.Thread(target=lambda: out.setdefault("y", model.predict(x[:rows])))
        thread.start()
        thread.join()
        return out["y"]

    first_seen = {}
    for rows in (1, 300, 1, 3000, 13000, 7, 1, 3000, 300, 13000, 7):
        for result in (model.predict(x[:rows]), on_another_thread(rows)):
            np.testing.assert_array_equal(result, first_seen.setdefault(rows, result))


def test_a_long_fit_lets_its_workers_go_so_fits_on_other_threads_keep_theirs_spinning():
    # Idle workers kept by one thread make libgomp put every other thread's
    # workers to sleep at each barrier once the pools outnumber the cores. A
    # fit that ran for a second or more ends with its thread's workers gone.
    source = """
import os, time, numpy as np, vornix_core as vc

def threads_now():
    return len(os.listdir("/proc/self/task"))

rng = np.random.default_rng(3)
x = rng.standard_normal((2048, 300)).astype(np.float32)
y = np.eye(10, dtype=np.float32)[rng.integers(0, 10, 2048)]
model = vc.Model()
for layer in (vc.DenseLayer(300, 512), vc.ReLULayer(), vc.DenseLayer(512, 10)):
    model.add(layer)
model.compile(vc.Adam(1e-3), vc.SoftmaxCrossEntropyLoss())
# No early stop: a trained model would end every fit within a few epochs.
fit = lambda epochs: model.fit(x, y, epochs=epochs, batch_size=256, n_iter_no_change=2**31 - 1, verbose=False)
time.sleep(0.3)  # NumPy's BLAS threads are created at import; let them settle
before = threads_now()
fit(1)
kept = threads_now() - before
# Longer fits until one has run for a second: shorter ones keep their workers.
epochs, seconds = 2, 0.0
while seconds < 1.0:
    start = time.monotonic()
    fit(epochs)
    seconds = time.monotonic() - start
    epochs *= 2
print(kept, threads_now() - before)
"""
    kept, left = map(int, run(source, 4))
    if kept < 1:
        pytest.skip("the machine's load left the fits one thread")
    assert left == 0


# 6,000 rows of the first network are three blocks run by the whole team, the
# last overlapping the one before; 28,001 rows of the narrower second one are
# 65 blocks of 432 rows that the team's threads each run whole, in two rounds,
# the last block overlapping too.
@pytest.mark.parametrize("widths, rows", [((300, 700, 700, 3), 6000), ((200, 256, 128, 3), 28001)],
                         ids=["team-blocks", "thread-blocks"])
def test_large_batch_predictions_give_identical_bits_at_every_thread_count_above_one(widths, rows):
    # Callers predicting at once each take a share of the threads.
    source = f"""
import hashlib, threading, numpy as np, vornix_core as vc
vc.set_seed(4)
model = vc.Model()
widths = {widths}
for k, (n_in, n_out) in enumerate(zip(widths, widths[1:])):
    if k:
        model.add(vc.ReLULayer())
    model.add(vc.DenseLayer(n_in, n_out))
x = np.random.default_rng(4).standard_normal(({rows}, widths[0])).astype(np.float32)
results = [None] * 3
def predict(k):
    results[k] = model.predict(x)
threads = [threading.Thread(target=predict, args=(k,)) for k in range(3)]
for t in threads: t.start()
for t in threads: t.join()
print(*(hashlib.sha256(y.tobytes()).hexdigest() for y in [model.predict(x)] + results))
"""
    digests = {threads: run(source, threads) for threads in (2, 3, 8, 16)}
    assert len({digest for row in digests.values() for digest in row}) == 1, digests
