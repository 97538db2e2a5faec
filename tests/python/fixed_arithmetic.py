"""A run of the engine whose every result is fixed bit for bit, wherever it runs.

Glorot initialisation, the shuffle, SGD, Adam, L2, the MSE gradient and the
activations are single IEEE operations in a fixed order; the products here all
have one term (one input column, batches of one row), so no summation order is
left to the instruction set. Run as a script it prints one line per result,
its name and the SHA-256 of its bytes, so that runs on other processors, at
other levels and under other interpreters compare as text. The data are built
from integers by exact float32 arithmetic: NumPy's transcendental functions
are chosen by the processor too.
"""
import hashlib

import numpy as np

F32 = np.float32
ROWS, OUTPUTS = 11, 37  # 37 outputs: whole vectors of every width and a tail
OPTIMIZERS = [("SGD", 0.05), ("Adam", 0.01)]
INIT_SHAPE = (64, 128)
SEEDS = {"init": 20, "layer": 21, "fit": 22}
EPOCHS, L2, ALPHA = 3, 0.01, 0.1


def data():
    """(ROWS, 1) inputs and (ROWS, OUTPUTS) targets, multiples of 1/8 and 1/16."""
    x = (np.arange(ROWS) * 5 % 17).astype(F32) / F32(8) - F32(1)
    y = (np.arange(ROWS * OUTPUTS) * 7 % 23).astype(F32) / F32(16) - F32(0.5)
    return x.reshape(ROWS, 1), y.reshape(ROWS, OUTPUTS)


def engine_results(vc):
    """The named results of the engine module `vc`, in a fixed order."""
    x, y = data()
    vc.set_seed(SEEDS["init"])
    results = [("glorot", vc.DenseLayer(*INIT_SHAPE).get_weights())]
    for name, learning_rate in OPTIMIZERS:
        vc.set_seed(SEEDS["layer"])
        layer = vc.DenseLayer(1, OUTPUTS)
        model = vc.Model()
        model.add(layer)
        model.add(vc.LeakyReLULayer(ALPHA))
        model.compile(getattr(vc, name)(learning_rate), vc.MSELoss(), vc.L2Regularizer(L2))
        vc.set_seed(SEEDS["fit"])
        model.fit(x, y, EPOCHS, batch_size=1, verbose=False)
        results += [(f"{name}-weights", layer.get_weights()), (f"{name}-bias", layer.get_bias()),
                    (f"{name}-predict", model.predict(x))]
    return results


def reference_results(ref):
    """The same results from the NumPy model `ref` (tests/python/numpy_reference.py)."""
    x, y = data()
    results = [("glorot", ref.glorot_weights(ref.Stream(SEEDS["init"]), *INIT_SHAPE))]
    for name, learning_rate in OPTIMIZERS:
        dense = ref.Dense(ref.Stream(SEEDS["layer"]), 1, OUTPUTS)
        model = ref.Model([dense, ref.LeakyRelu(ALPHA)], getattr(ref, name)(learning_rate), ref.mse, ref.L2(L2))
        model.fit(ref.Stream(SEEDS["fit"]), x, y, EPOCHS, batch_size=1)
        results += [(f"{name}-weights", dense.weights.value), (f"{name}-bias", dense.bias.value),
                    (f"{name}-predict", model.predict(x))]
    return results


def digest_lines(results):
    """One "name sha256" line per result, each array as C-ordered float32 bytes."""
    return [f"{name} {hashlib.sha256(np.ascontiguousarray(a, F32).tobytes()).hexdigest()}" for name, a in results]


if __name__ == "__main__":
    import vornix_core

    print("\n".join(digest_lines(engine_results(vornix_core))))
