"""Predictions of batches many blocks of rows long.

predict works through a large batch a block of rows at a time, the last block
ending with the batch. Each row must come out as a smaller call gives it (the
products' last bits may differ there, as their summation order is the
library's), with the same bits on every call, and the memory taken beyond the
input and the result must stay bounded whatever the number of rows.
"""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vornix_core as vc
from engine_models import model_of

# Each row of this network takes 1,092 floats of a block's intermediates (the
# input and one value per layer: biases and activations are applied in
# place), so its blocks are 3,840 rows long: every row count below spans
# several, the odd ones ending in a block that overlaps the one before. At
# more than one thread the two longest batches are blocks of 240 rows that
# each thread runs whole through the network: 15,361 rows in two rounds of
# them, 30,721 in three.
ROW_COUNTS = [3841, 7680, 11999, 15361, 30721]


@pytest.fixture(scope="module")
def network():
    vc.set_seed(21)
    inner = vc.Sequential()
    inner.add(vc.DenseLayer(512, 512))
    inner.add(vc.LeakyReLULayer(0.1))
    return model_of(vc.DenseLayer(64, 512), vc.ReLULayer(), inner, vc.DenseLayer(512, 4))


@pytest.fixture(scope="module")
def inputs():
    return np.random.default_rng(21).standard_normal((max(ROW_COUNTS), 64)).astype(np.float32)


def in_small_calls(model, x, rows=97):
    return np.concatenate([model.predict(x[k:k + rows]) for k in range(0, len(x), rows)])


@pytest.mark.parametrize("rows", ROW_COUNTS)
def test_a_large_batch_gives_the_rows_of_small_calls_and_the_same_bits_every_call(network, inputs, rows):
    x = inputs[:rows]
    whole = network.predict(x)
    assert whole.shape == (rows, 4) and whole.dtype == np.float32 and whole.flags.c_contiguous
    np.testing.assert_allclose(whole, in_small_calls(network, x), rtol=1e-5, atol=1e-5)
    # Calls of other sizes in between leave the kept arena shaped otherwise.
    network.predict(x[:3])
    np.testing.assert_array_equal(network.predict(x), whole)


@pytest.mark.parametrize("convert", [lambda x: x.astype(np.float64), np.asfortranarray, lambda x: x.tolist()],
                         ids=["float64", "fortran", "list"])
def test_a_converted_large_batch_gives_the_bits_of_a_viewed_one(network, inputs, convert):
    x = inputs[:4001]
    np.testing.assert_array_equal(network.predict(convert(x)), network.predict(x))


def misaligned(x):
    """x's values in a C-contiguous float32 array that starts 4 bytes past a 16-byte boundary."""
    storage = np.empty(x.size + 4, np.float32)
    start = (-(storage.ctypes.data // 4) % 4 + 1) % 4
    out = storage[start:start + x.size].reshape(x.shape)
    out[...] = x
    return out


def read_only(x):
    out = x.copy()
    out.flags.writeable = False
    return out


# predict reads a C-contiguous float32 batch where it lies, block by block,
# whatever its alignment or writability: the bits of an aligned copy, for a
# network whose first layer reads the rows in place and for one that starts
# with an activation, which works on a copy; in blocks the team runs and, at
# more than one thread, in blocks each thread runs whole. The batch is never
# written.
@pytest.mark.parametrize("place", [misaligned, read_only], ids=["misaligned", "read-only"])
@pytest.mark.parametrize("first", ["dense", "relu"])
@pytest.mark.parametrize("rows", [11999, 30721])
def test_a_large_batch_is_read_where_it_lies_and_left_as_it_was(network, inputs, place, first, rows):
    model = network if first == "dense" else model_of(vc.ReLULayer(), vc.DenseLayer(64, 3))
    x = place(inputs[:rows])
    assert x.flags.c_contiguous and not np.shares_memory(x, inputs)
    np.testing.assert_array_equal(model.predict(x), model.predict(inputs[:rows]))
    np.testing.assert_array_equal(x, inputs[:rows])


def test_a_large_batch_of_the_wrong_width_is_refused_as_a_small_one_is(network, inputs):
    before = network.predict(inputs)
    wide = np.zeros((len(inputs), 65), np.float32)
    with pytest.raises(ValueError) as small:
        network.predict(wide[:2])
    with pytest.raises(ValueError) as large:
        network.predict(wide)
    assert str(large.value) == str(small.value)
    np.testing.assert_array_equal(network.predict(inputs), before)


# Predicts `rows` rows of a network in a fresh process whose address space is
# limited to what it holds after a smaller prediction, plus the result, plus
# the bound. glibc would reserve 64 MiB of address space for the malloc arena
# of each thread that allocates (MALLOC_ARENA_MAX=1 keeps one for all); an
# OpenMP worker started by the large call, had the smaller one been granted
# fewer, reserves its stack (OMP_STACKSIZE): neither is memory the
# prediction takes, so the limit allows each missing worker its stack.
BOUNDED_SCENE = """
import os, resource, sys
import numpy as np, vornix_core as vc

sizes, rows, bound = [int(s) for s in sys.argv[1].split("-")], int(sys.argv[2]), int(sys.argv[3])
stack = 4 << 20
model = vc.Model()
for k, (n_in, n_out) in enumerate(zip(sizes, sizes[1:])):
    if k:
        model.add(vc.ReLULayer())
    model.add(vc.DenseLayer(n_in, n_out))
x = np.resize(np.random.default_rng(2).standard_normal((1000, sizes[0])).astype(np.float32), (rows, sizes[0]))
model.predict(x[:20000])

def address_space():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

missing_workers = max(0, len(os.sched_getaffinity(0)) - len(os.listdir("/proc/self/task")) + 1)
limit = address_space() + rows * sizes[-1] * 4 + bound + missing_workers * (stack + (64 << 10))
# AddressSanitizer holds freed memory in quarantine and maps its own metadata
# as it goes, so under its runtime a cap would bound the runtime, not the
# prediction: there the scene only predicts.
if "libasan" not in os.environ.get("LD_PRELOAD", ""):
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
y = model.predict(x)
print(y.shape[0], bool(np.isfinite(y).all()))
"""

BOUND = 64 << 20


@pytest.mark.parametrize("threads", [1, None], ids=["one-thread", "default-threads"])
@pytest.mark.parametrize("sizes, rows", [("784-256-128-10", 120_000), ("784-1024-1024-10", 30_000)],
                         ids=["784-256-128-10", "784-1024-1024-10"])
def test_predict_takes_at_most_the_bound_beyond_input_and_result(sizes, rows, threads):
    # Every intermediate of the whole batch would take 465 and 740 MiB.
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    env.update(MALLOC_ARENA_MAX="1", OMP_STACKSIZE="4M")
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(BOUNDED_SCENE), sizes, str(rows), str(BOUND)],
                            capture_output=True, text=True, timeout=240, env=env)
    assert result.returncode == 0, f"exit status {result.returncode}\n{result.stderr}"
    assert result.stdout.split() == [str(rows), "True"]
