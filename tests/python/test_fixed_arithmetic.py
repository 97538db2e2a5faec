"""The engine's fixed arithmetic gives the same bits on every build: each CPython, x86-64 or aarch64.

Every fit here has one input column and batches of one row, so no product or
sum has more than one term and no summation order is left to a library: what
remains is the engine's own elementwise arithmetic, which is fixed bit for bit
(Glorot initialisation, the shuffle, SGD, Adam, the L2 penalty, the MSE
gradient, the activations' passes). fixed_arithmetic.json holds the bits of an
x86-64 run; every wheel is tested against it, under emulation on aarch64 too.

The softmax cases also take the exponentials and logarithms, whose vectorised
code and C library differ between architectures; they gave the same bits on
aarch64 as well, and are held to them (the README's wheel section says where
each wheel ran).

    python tests/python/test_fixed_arithmetic.py --record   rewrites the file
"""
import json
import sys
from functools import partial
from pathlib import Path

import numpy as np
import pytest

import vornix_core as vc

FIXTURE = Path(__file__).with_name("fixed_arithmetic.json")

# Dyadic inputs and short decimals, written out: no NumPy function whose last
# bits depend on the CPU makes them.
X = np.array([[1.0], [-2.0], [0.5], [4.0], [-0.25], [2.0]], np.float32)
Y_REGRESSION = np.array([[0.5, -1.0, 0.25, 2.0], [-0.75, 0.1, 1.5, -0.3], [1.0, 0.0, -0.5, 0.7],
                         [0.2, -0.6, 0.9, -1.2], [-1.5, 0.4, 0.05, 0.3], [0.8, -0.2, -0.9, 1.1]], np.float32)
Y_CLASSES = np.eye(3, dtype=np.float32)[[0, 2, 1, 1, 0, 2]]
OPTIMIZERS = {"SGD": lambda: vc.SGD(0.1), "Adam": lambda: vc.Adam(0.05)}


def _dense_fit(optimizer, loss, l2, outputs, y):
    vc.set_seed(5)
    layer = vc.DenseLayer(1, outputs)
    model = vc.Model()
    model.add(layer)
    model.compile(OPTIMIZERS[optimizer](), loss(), None if l2 is None else vc.L2Regularizer(l2))
    vc.set_seed(6)
    model.fit(X, y, 4, batch_size=1, tol=-1.0, verbose=False)
    return {"weights": layer.get_weights(), "bias": layer.get_bias(), "predict": model.predict(X)}


def _stack_fit(optimizer):
    # Dense(1, 1) -> LeakyReLU -> Dense(1, 1) -> ReLU -> Dense(1, 1), nested: every
    # product, forward and backward, still has a single term.
    vc.set_seed(7)
    layers = [vc.DenseLayer(1, 1) for _ in range(3)]
    inner = vc.Sequential()
    inner.add(layers[0])
    inner.add(vc.LeakyReLULayer(0.125))
    inner.add(layers[1])
    model = vc.Model()
    model.add(inner)
    model.add(vc.ReLULayer())
    model.add(layers[2])
    model.compile(OPTIMIZERS[optimizer](), vc.MSELoss(), vc.L2Regularizer(0.01))
    vc.set_seed(8)
    model.fit(X, Y_REGRESSION[:, :1], 4, batch_size=1, tol=-1.0, verbose=False)
    arrays = {f"{kind}{i}": getattr(layer, f"get_{kind}")() for i, layer in enumerate(layers)
              for kind in ("weights", "bias")}
    return {**arrays, "predict": model.predict(X)}


def _initialisation():
    vc.set_seed(3)
    return {"weights": vc.DenseLayer(37, 23).get_weights(), "second": vc.DenseLayer(5, 300).get_weights()}


CASES = {
    "glorot-initialisation": _initialisation,
    **{f"mse-{opt.lower()}-{'l2' if l2 else 'no-l2'}": partial(_dense_fit, opt, vc.MSELoss, l2, 4, Y_REGRESSION)
       for opt in OPTIMIZERS for l2 in (None, 0.05)},
    **{f"activations-{opt.lower()}": partial(_stack_fit, opt) for opt in OPTIMIZERS},
    **{f"softmax-{opt.lower()}": partial(_dense_fit, opt, vc.SoftmaxCrossEntropyLoss, 0.01, 3, Y_CLASSES)
       for opt in OPTIMIZERS},
}


def _bits(array):
    """The float32 words of array in row-major order, in hexadecimal."""
    return " ".join(f"{word:08x}" for word in np.ascontiguousarray(array, np.float32).ravel().view(np.uint32))


def _recorded():
    return json.loads(FIXTURE.read_text())


def test_every_case_is_recorded():
    assert sorted(_recorded()) == sorted(CASES)


@pytest.mark.parametrize("case", sorted(CASES))
def test_bits_match_the_recorded_run(case):
    recorded = _recorded()[case]
    got = CASES[case]()
    assert sorted(got) == sorted(recorded)
    for name, array in got.items():
        assert {"shape": list(array.shape), "bits": _bits(array)} == recorded[name], f"{case}: {name}"


def _record():
    # One line an array, so that a changed bit shows in a diff as its array.
    cases = []
    for case, make in sorted(CASES.items()):
        arrays = ",\n".join(f"  {json.dumps(name)}: {json.dumps({'shape': list(array.shape), 'bits': _bits(array)})}"
                             for name, array in make().items())
        cases.append(f" {json.dumps(case)}: {{\n{arrays}\n }}")
    FIXTURE.write_text("{\n" + ",\n".join(cases) + "\n}\n")


if __name__ == "__main__":
    if sys.argv[1:] != ["--record"]:
        sys.exit(__doc__)
    _record()
