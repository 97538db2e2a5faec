"""Processes forked from one that has used the engine.

A forked child has the parent's memory but only the forking thread: it runs the
engine on one thread (OpenMP's team would wait there for threads it lost), and
the shared generator's lock is free in it even when another thread held it at
the fork. Each scene runs in a fresh interpreter with a timeout, so a child
that hangs fails its test.
"""
import pytest

POOL_AFTER_TRAINING = """
import multiprocessing
import numpy as np
import vornix_core as vc

data = np.random.default_rng(0)
X = data.random((2048, 784), np.float32)
y = np.eye(10, dtype=np.float32)[data.integers(0, 10, 2048)]
vc.set_seed(1)
model = vc.Model()
for layer in (vc.DenseLayer(784, 256), vc.ReLULayer(), vc.DenseLayer(256, 10)):
    model.add(layer)
model.compile(vc.Adam(), vc.SoftmaxCrossEntropyLoss())
model.fit(X, y, 1, verbose=False)  # large products and Adam steps: OpenMP's team is started
expected = model.predict(X[:1024])


def predict_and_train(seed):
    vc.set_seed(seed)
    wide = vc.Model()
    for layer in (vc.DenseLayer(784, 64), vc.ReLULayer()):  # 65,536 ReLU outputs: an elementwise pass
        wide.add(layer)
    wide.predict(X[:1024])
    model.fit(X[:256], y[:256], 1, verbose=False)
    return float(np.abs(model.predict(X[:1024]) - expected).max())


with multiprocessing.get_context("fork").Pool(2) as pool:
    differences = pool.map(predict_and_train, range(4))
# The child ran on one thread: its products may differ from the parent's in
# the last bits, and its fits trained its own copy.
assert all(np.isfinite(differences)), differences
np.testing.assert_array_equal(model.predict(X[:1024]), expected)  # the parent is untouched
print("pool returned")
"""

CHILD_PREDICTS = """
import os
import numpy as np
import vornix_core as vc

vc.set_seed(2)
model = vc.Model()
for layer in (vc.DenseLayer(32, 64), vc.ReLULayer(), vc.DenseLayer(64, 64), vc.ReLULayer()):
    model.add(layer)
model.compile(vc.Adam(), vc.MSELoss())
X = np.random.default_rng(1).random((1024, 32), np.float32)
model.fit(X, np.zeros((1024, 64), np.float32), 2, batch_size=1024, verbose=False)
expected = model.predict(X)  # 1,024 x 64 ReLU outputs: an elementwise pass over OpenMP's threads
pid = os.fork()
if pid == 0:
    os._exit(0 if np.array_equal(model.predict(X), expected) else 3)
_, status = os.waitpid(pid, 0)
assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
print("child predicted")
"""

# The parent's one-row prediction ran on its team and made the layer's copy
# of its weights for such predictions; the child reads that copy on one
# thread, with the same bits, and makes a new one after set_weights.
CHILD_PREDICTS_ONE_ROW = """
import os
import numpy as np
import vornix_core as vc

vc.set_seed(4)
layer = vc.DenseLayer(784, 256)
model = vc.Model()
model.add(layer)
row = np.random.default_rng(4).random((1, 784), np.float32)
expected = model.predict(row)
pid = os.fork()
if pid == 0:
    same = np.array_equal(model.predict(row), expected)
    layer.set_weights(2 * layer.get_weights())
    doubled = np.allclose(model.predict(row), 2 * expected, rtol=1e-5, atol=1e-5)
    os._exit(0 if same and doubled else 3)
_, status = os.waitpid(pid, 0)
assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
np.testing.assert_array_equal(model.predict(row), expected)  # the child's change stayed in the child
print("child predicted one row")
"""

FORK_WHILE_ANOTHER_THREAD_DRAWS = """
import os
import signal
import threading
import time
import numpy as np
import vornix_core as vc

# A model without layers over 2 million one-column rows spends most of each
# epoch in the shuffle, which holds the generator's lock.
X = np.zeros((2_000_000, 1), np.float32)
model = vc.Model()
model.compile(vc.SGD(), vc.MSELoss())
stop = threading.Event()


def shuffle_again_and_again():
    while not stop.is_set():
        model.fit(X, X, 1, batch_size=len(X), verbose=False)


worker = threading.Thread(target=shuffle_again_and_again)
worker.start()
time.sleep(0.2)
children = []
for i in range(8):
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)  # a deadlocked child ends with SIGALRM instead of hanging
        vc.set_seed(i)
        layer = vc.DenseLayer(3, 4)  # draws under the lock
        os._exit(0 if np.isfinite(layer.get_weights()).all() else 3)
    children.append(pid)
    time.sleep(0.03)
stop.set()
worker.join()
statuses = [os.waitpid(pid, 0)[1] for pid in children]
assert all(os.WIFEXITED(s) and os.WEXITSTATUS(s) == 0 for s in statuses), statuses
print("every child drew")
"""


@pytest.mark.parametrize("scene, last_line", [
    (POOL_AFTER_TRAINING, "pool returned"),
    (CHILD_PREDICTS, "child predicted"),
    (CHILD_PREDICTS_ONE_ROW, "child predicted one row"),
    (FORK_WHILE_ANOTHER_THREAD_DRAWS, "every child drew"),
], ids=["pool-after-a-784-256-10-fit", "child-predicts-through-a-wide-relu", "child-predicts-one-row",
        "fork-while-another-thread-draws"])
def test_forked_children_run(run_python, scene, last_line):
    assert run_python(scene).splitlines()[-1] == last_line
