"""Build, compile, fit and predict over and over, through every refusal on the way.

    python tests/leaks/cycles.py CYCLES [CHECKPOINT ...]

Prints "rss after N cycles: B bytes" at each checkpoint. Under valgrind the
interesting output is valgrind's own leak summary.
"""
import sys

import numpy as np

import vornix_core as vc

REFUSALS = (ValueError, RuntimeError, MemoryError, TypeError)


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def refused(call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except REFUSALS:
        return
    raise AssertionError(f"{call} was not refused")


def cycle(x, y, labels):
    model = vc.Model()
    hidden = vc.Sequential()
    hidden.add(vc.DenseLayer(8, 16))
    hidden.add(vc.LeakyReLULayer(0.1))
    model.add(hidden)
    model.add(vc.ReLULayer())
    model.add(vc.DenseLayer(16, 4))

    refused(model.add, None)
    refused(hidden.add, hidden)
    refused(vc.DenseLayer, -1, 2)
    refused(vc.DenseLayer, 46341, 46341)  # MemoryError: too many elements
    refused(model.fit, x, y, epochs=1)  # not compiled
    refused(model.compile, None, vc.MSELoss())
    refused(model.predict, x[:, :3])
    refused(model.predict, x[None])  # 3-D: TypeError

    regression = vc.Adam(0.01)
    model.compile(regression, vc.MSELoss(), vc.L2Regularizer(1e-3))
    refused(model.fit, x, y[:-1], epochs=1)
    refused(model.fit, x, y, epochs=1, batch_size=0)
    refused(model.fit, x[:, :5], y, epochs=1)
    refused(model.fit, x, y[:, :3], epochs=1)
    model.fit(x, y, epochs=2, batch_size=16, verbose=False)
    other = vc.Model()
    other.add(vc.DenseLayer(8, 4))
    other.compile(regression, vc.MSELoss())
    refused(model.fit, x, y, epochs=1, verbose=False)  # optimizer now bound to `other`

    model.compile(vc.SGD(0.05), vc.SoftmaxCrossEntropyLoss())
    model.fit(x, labels, epochs=2, batch_size=20, verbose=False)  # 64 rows: a short last batch
    assert np.isfinite(model.predict(x)).all()


def main():
    cycles = int(sys.argv[1])
    checkpoints = {int(c) for c in sys.argv[2:]}
    rng = np.random.default_rng(0)
    x = rng.standard_normal((64, 8)).astype(np.float32)
    y = rng.standard_normal((64, 4)).astype(np.float32)
    labels = np.eye(4, dtype=np.float32)[rng.integers(0, 4, size=64)]
    vc.set_seed(0)
    for done in range(1, cycles + 1):
        cycle(x, y, labels)
        if done in checkpoints:
            print(f"rss after {done} cycles: {resident_bytes()} bytes", flush=True)


if __name__ == "__main__":
    main()
