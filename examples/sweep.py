"""Grid search over learning rates and hidden widths, one training per worker process.

Each grid point is one call of `train_and_score`: it builds its own data and
model, trains with a fixed seed and returns the validation loss together with
the trained model, which travels back to this process by pickle. The table is
the same whichever process runs which point, and the best model is then scored
here on held-out data that no worker saw. The pool uses the spawn start
method: a forked worker would run the engine on one thread only (see
docs/threading.md).

    .venv/bin/python examples/sweep.py
"""

import concurrent.futures
import itertools
import multiprocessing
import os

import numpy as np

import vornix_core as vx

LEARNING_RATES = (0.001, 0.003, 0.01, 0.03)
HIDDEN_WIDTHS = (4, 16, 64)
FEATURES = 8


def make_data(seed: int = 0):
    """A smooth non-linear target of 8 features: 1,024 training, 256 validation and 256 held-out rows."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1.0, 1.0, size=(1536, FEATURES)).astype(np.float32)
    y = (np.sin(3.0 * X[:, :1]) + X[:, 1:2] * X[:, 2:3] + 0.1 * rng.normal(size=(1536, 1))).astype(np.float32)
    return X[:1024], y[:1024], X[1024:1280], y[1024:1280], X[1280:], y[1280:]


def mse(model: vx.Model, X: np.ndarray, y: np.ndarray) -> float:
    return float(np.mean((model.predict(X) - y) ** 2))


def train_and_score(learning_rate: float, hidden_width: int) -> "tuple[float, vx.Model]":
    """Validation MSE and the trained model; the unit of work a pool or a cluster runs."""
    X_train, y_train, X_val, y_val, _, _ = make_data()
    vx.set_seed(0)
    model = vx.Model()
    model.add(vx.DenseLayer(FEATURES, hidden_width))
    model.add(vx.ReLULayer())
    model.add(vx.DenseLayer(hidden_width, 1))
    model.compile(vx.Adam(learning_rate), vx.MSELoss())
    model.fit(X_train, y_train, epochs=100, batch_size=32, verbose=False)
    return mse(model, X_val, y_val), model


def main() -> None:
    grid = list(itertools.product(LEARNING_RATES, HIDDEN_WIDTHS))
    # The grid is the parallelism: one OpenMP thread per worker keeps the
    # workers from oversubscribing the cores. Spawned workers inherit this;
    # this process read its own setting when it loaded the module.
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    with concurrent.futures.ProcessPoolExecutor(mp_context=multiprocessing.get_context("spawn")) as pool:
        results = list(pool.map(train_and_score, *zip(*grid)))
    scores = [score for score, _ in results]

    best = min(scores)
    print(f"{'learning rate':>13}  {'hidden':>6}  {'val MSE':>9}")
    for (learning_rate, hidden_width), score in zip(grid, scores):
        marker = "  <- best" if score == best else ""
        print(f"{learning_rate:>13g}  {hidden_width:>6d}  {score:>9.5f}{marker}")

    # The workers are gone; their models came back with them, ready to use.
    index = scores.index(best)
    best_model = results[index][1]
    _, _, _, _, X_test, y_test = make_data()
    learning_rate, hidden_width = grid[index]
    print(f"held-out MSE of the best model (learning rate {learning_rate:g}, hidden {hidden_width}): "
          f"{mse(best_model, X_test, y_test):.5f}")


if __name__ == "__main__":
    main()
