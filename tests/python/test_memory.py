"""Sizes past the 32-bit element limit, and allocations that fail.

Matrices hold at most 2^31 - 1 elements; a larger shape is refused with
MemoryError before anything is allocated or read. Any allocation of a fit may
fail: each failure must surface as MemoryError and leave a model that still
predicts and trains (the child process below runs under the sanitizer build
too, where a dangling buffer would be reported).
"""
import os
import resource
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import vornix_core as vc

ROOT = Path(__file__).resolve().parents[2]
HOOKS_BUILD = ROOT / "tools" / "alloc_hooks" / "build.sh"
TOO_MANY = 2**31  # one past the largest element count

# Reading a page of a sparse file faults it in; a refused call may touch a
# few pages of its own stack and heap, not the gigabytes of its input.
MAX_PAGE_FAULTS = 2000


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


@pytest.fixture(scope="module")
def sparse_arrays(tmp_path_factory):
    """Zero-filled float32 memmaps of more than 2^31 - 1 elements, costing no disk or RAM."""
    folder = tmp_path_factory.mktemp("sparse")

    def make(name, shape):
        return np.memmap(folder / name, dtype=np.float32, mode="w+", shape=shape)

    return {
        "tall": make("tall", (TOO_MANY, 1)),
        "tall_y": make("tall_y", (TOO_MANY, 1)),
        "flat": make("flat", (TOO_MANY,)),
        "square": make("square", (46341, 46341)),  # each side fits, the product does not
        "square_y": make("square_y", (46341, 1)),
    }


def dense_model(inputs, outputs=1):
    model = vc.Model()
    model.add(vc.DenseLayer(inputs, outputs))
    model.compile(vc.SGD(), vc.MSELoss())
    return model


@pytest.mark.parametrize(
    "call",
    [
        lambda a: dense_model(1).predict(a["tall"]),
        lambda a: dense_model(1).predict(a["flat"]),
        lambda a: dense_model(46341).predict(a["square"]),
        lambda a: dense_model(1).fit(a["tall"], a["tall_y"], epochs=1, verbose=False),
        lambda a: dense_model(46341).fit(a["square"], a["square_y"], epochs=1, verbose=False),
    ],
    ids=["predict-tall", "predict-1d", "predict-square", "fit-tall", "fit-square"],
)
def test_oversized_input_is_refused_before_it_is_read(sparse_arrays, call):
    before = minor_faults()
    with pytest.raises(MemoryError):
        call(sparse_arrays)
    assert minor_faults() - before < MAX_PAGE_FAULTS


# Broadcast views of a few bytes whose element count is beyond the engine's
# matrices: refused before NumPy writes them out (8 GiB and more, with the
# interpreter lock held). The child's address space is capped well below a
# copy, so a copy attempt shows as NumPy's own MemoryError.
BROADCAST_SCENE = """
import os, resource, sys
import numpy as np
import vornix_core as vc

# (AddressSanitizer reserves terabytes of shadow address space: no cap there.)
if "libasan" not in os.environ.get("LD_PRELOAD", ""):
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
dtype, call = sys.argv[1], sys.argv[2]
view = np.broadcast_to(np.ones(4, dtype), (2**29 + 1, 4))
model = vc.Model()
model.add(vc.DenseLayer(4, 4))
model.compile(vc.SGD(), vc.MSELoss())
try:
    if call == "predict":
        model.predict(view)
    elif call == "fit-X":
        model.fit(view, np.zeros((4, 4), np.float32), 1, verbose=False)
    else:
        model.fit(np.zeros((4, 4), np.float32), view, 1, verbose=False)
    raise AssertionError("accepted")
except MemoryError as refused:
    assert type(refused) is MemoryError and str(refused) == "std::bad_alloc", repr(refused)
"""


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("call", ["predict", "fit-X", "fit-y"])
def test_a_huge_broadcast_view_is_refused_before_it_is_copied(run_python, dtype, call):
    run_python(BROADCAST_SCENE, dtype, call)


@pytest.mark.parametrize("shape", [(46341, 46341), (2**31 - 1, 2), (65536, 32768)])
def test_oversized_dense_layer_is_refused_without_drawing(shape):
    vc.set_seed(11)
    reference = vc.DenseLayer(3, 2).get_weights()
    vc.set_seed(11)
    before = minor_faults()
    with pytest.raises(MemoryError):
        vc.DenseLayer(*shape)
    assert minor_faults() - before < MAX_PAGE_FAULTS
    assert np.array_equal(vc.DenseLayer(3, 2).get_weights(), reference)


@pytest.fixture(scope="module")
def alloc_hooks(tmp_path_factory):
    library = tmp_path_factory.mktemp("alloc_hooks") / "libvornix_alloc_hooks.so"
    subprocess.run(["bash", str(HOOKS_BUILD), str(library)], check=True)
    return library


# Shared by the children below: fails the k-th allocation of call() for
# k = 1, 2, ... until k falls past its last one; each failure must surface as
# MemoryError. Returns one past the number of allocations seen.
FAIL_EACH_ALLOCATION = r"""
import ctypes, sys

hooks = ctypes.CDLL(None)
hooks.alloc_hooks_disarm.restype = ctypes.c_long


def fail_each_allocation(call, after_each=lambda k: None):
    k = 0
    while True:
        k += 1
        hooks.alloc_hooks_arm(k)
        try:
            call()
            outcome = "returned"
        except MemoryError:
            outcome = "MemoryError"
        except BaseException as error:
            outcome = type(error).__name__ + ": " + str(error)
        delivered = hooks.alloc_hooks_failed()
        hooks.alloc_hooks_disarm()
        if not delivered:
            return k
        if outcome != "MemoryError":
            print("allocation", k, "failed, call gave", outcome)
            sys.exit(1)
        after_each(k)
"""


def run_failing_child(alloc_hooks, source, case):
    """Runs FAIL_EACH_ALLOCATION + source in a fresh interpreter with the hooks preloaded."""
    env = dict(os.environ)
    preloaded = env.get("LD_PRELOAD", "")
    # Under the sanitizer build its runtime is preloaded already; the hooks go
    # in front of it and pass every request on to it.
    env["LD_PRELOAD"] = f"{alloc_hooks} {preloaded}".strip()
    if preloaded:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    result = subprocess.run([sys.executable, "-c", FAIL_EACH_ALLOCATION + source, case], env=env,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert int(result.stdout.split()[-1]) > 0, "the interposer saw no allocation"


# Runs in a child whose allocator is the interposer. For k = 1, 2, ... the k-th
# allocation after arming fails, until k falls past the last allocation of the
# call; every call before that must raise MemoryError.
FAILING_CHILD = r"""
import numpy as np
import vornix_core as vc

case = sys.argv[1]

vc.set_seed(5)
model = vc.Model()
for layer in (vc.DenseLayer(5, 7), vc.ReLULayer(), vc.DenseLayer(7, 3)):
    model.add(layer)
loss = vc.SoftmaxCrossEntropyLoss() if case == "fit-softmax" else vc.MSELoss()
model.compile(vc.Adam(0.01), loss, vc.L2Regularizer(0.01))
rng = np.random.default_rng(0)
x = rng.standard_normal((37, 5)).astype(np.float32)  # 37 rows: the last batch is short
y = np.eye(3, dtype=np.float32)[rng.integers(0, 3, size=37)]

def call():
    if case == "predict":
        model.predict(x)
    else:
        model.fit(x, y, epochs=3, batch_size=8, verbose=False)

k = fail_each_allocation(call)

out = model.predict(x)
assert out.shape == (37, 3) and np.isfinite(out).all(), out
before = model.predict(x)
model.fit(x, y, epochs=2, batch_size=8, verbose=False)
assert np.isfinite(model.predict(x)).all() and not np.array_equal(model.predict(x), before)
print(k - 1)
"""


@pytest.mark.parametrize("case", ["fit-mse", "fit-softmax", "predict"])
def test_every_failing_allocation_gives_memory_error(alloc_hooks, case):
    run_failing_child(alloc_hooks, FAILING_CHILD, case)


# The same, each call made on a thread that has never called the engine: the
# first use of thread-local storage on a thread allocates it, and glibc ends
# the process ("cannot allocate memory for thread-local data") when that fails.
FRESH_THREAD_CHILD = FAILING_CHILD.replace("k = fail_each_allocation(call)", """
import threading


def fail_each_allocation_on_fresh_threads(call):
    k = 0
    while True:
        k += 1
        seen = {}

        def body():
            hooks.alloc_hooks_arm(k)
            try:
                call()
                seen["outcome"] = "returned"
            except MemoryError:
                seen["outcome"] = "MemoryError"
            except BaseException as error:
                seen["outcome"] = type(error).__name__ + ": " + str(error)
            seen["delivered"] = hooks.alloc_hooks_failed()
            hooks.alloc_hooks_disarm()

        thread = threading.Thread(target=body)
        thread.start()
        thread.join()
        if not seen["delivered"]:
            return k
        if seen["outcome"] != "MemoryError":
            print("allocation", k, "failed on a fresh thread, call gave", seen["outcome"])
            sys.exit(1)


k = fail_each_allocation_on_fresh_threads(call)""")


@pytest.mark.parametrize("case", ["fit-mse", "predict"])
def test_every_failing_allocation_on_a_fresh_thread_gives_memory_error(alloc_hooks, case):
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        # The sanitizer build keeps assertions, and with them the binding
        # library counts its reference increments in a thread_local of its
        # own, which the release build does not have.
        pytest.skip("the sanitizer build's binding library holds a thread_local reference counter")
    run_failing_child(alloc_hooks, FRESH_THREAD_CHILD, case)


# compile and add prepare everything that can fail before they change
# anything: for k = 1, 2, ... the k-th allocation of the call fails, and the
# model must come out of each MemoryError exactly as it went in. A twin built
# and trained the same way, which never saw a failure, is the reference: after
# each failure both train one more epoch from the same seed and must agree bit
# for bit, optimizer state included.
ALL_OR_NOTHING_CHILD = r"""
import numpy as np
import vornix_core as vc

case = sys.argv[1]
rng = np.random.default_rng(1)
x = rng.standard_normal((24, 5)).astype(np.float32)
y = rng.standard_normal((24, 3)).astype(np.float32)

def build():
    vc.set_seed(5)
    model = vc.Model()
    for layer in (vc.DenseLayer(5, 7), vc.ReLULayer(), vc.DenseLayer(7, 3)):
        model.add(layer)
    if case != "compile-uncompiled":
        model.compile(vc.Adam(0.01), vc.MSELoss())
        vc.set_seed(6)
        model.fit(x, y, epochs=1, batch_size=8, verbose=False)
    return model

def deep_chain():
    chain = vc.Sequential()
    chain.add(vc.DenseLayer(3, 3))
    for _ in range(50):
        outer = vc.Sequential()
        outer.add(chain)
        chain = outer
    return chain

def make_argument():
    vc.set_seed(7)
    # Adam, whose moments are Eigen's allocations: under AddressSanitizer the
    # interposer sees those, while operator new goes to the sanitizer directly.
    return {"compile-uncompiled": vc.Adam(0.01), "compile-compiled": vc.Adam(0.1),
            "add-compiled": vc.DenseLayer(3, 3), "add-chain": deep_chain()}[case]

model, twin = build(), build()
# Built before arming, since constructors allocate too; one for each model.
arguments = {id(model): make_argument(), id(twin): make_argument()}
loss = vc.MSELoss()

def operation(target):
    if case.startswith("compile"):
        target.compile(arguments[id(target)], loss)
    else:
        target.add(arguments[id(target)])

def agree(epoch):
    out = model.predict(x)
    assert out.shape == twin.predict(x).shape and np.array_equal(out, twin.predict(x)), epoch
    if case == "compile-uncompiled" and epoch >= 0:
        try:
            model.fit(x, y, epochs=1, verbose=False)
            raise AssertionError("a failed compile left the model compiled")
        except RuntimeError as error:
            assert str(error) == "Model must be compiled before fitting.", error
        return
    for target in (model, twin):
        vc.set_seed(100 + epoch)
        target.fit(x, y, epochs=1, batch_size=8, verbose=False)
    assert np.array_equal(model.predict(x), twin.predict(x)), epoch

k = fail_each_allocation(lambda: operation(model), after_each=agree)

operation(twin)
agree(-1)
print(k - 1)
"""


@pytest.mark.parametrize("case", ["compile-uncompiled", "compile-compiled", "add-compiled", "add-chain"])
def test_compile_and_add_that_run_out_of_memory_change_nothing(alloc_hooks, case):
    run_failing_child(alloc_hooks, ALL_OR_NOTHING_CHILD, case)
