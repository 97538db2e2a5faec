"""A small classifier written against the typed API; `mypy --strict` checks this file.

Three Gaussian blobs in the plane, one-hot targets, softmax cross-entropy with
Adam and weight decay. Run it with `.venv/bin/python examples/typed_usage.py`.
"""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

import vornix_core as vx


def make_blobs(samples_per_class: int, seed: int) -> tuple[NDArray[np.float32], NDArray[np.float32]]:
    """Points around three centres, and their one-hot class rows."""
    rng = np.random.default_rng(seed)
    centres = np.array([[0.0, 3.0], [-3.0, -2.0], [3.0, -2.0]])
    labels = np.repeat(np.arange(len(centres)), samples_per_class)
    points = centres[labels] + rng.normal(size=(len(labels), 2))
    one_hot = np.eye(len(centres))[labels]
    return points.astype(np.float32), one_hot.astype(np.float32)


def build_classifier(features: int, hidden: int, classes: int) -> tuple[vx.Model, vx.DenseLayer]:
    """The model, and its first layer so that its weights can be read back."""
    first = vx.DenseLayer(features, hidden)
    model = vx.Model()
    model.add(first)
    model.add(vx.LeakyReLULayer(alpha=0.1))
    model.add(vx.DenseLayer(hidden, classes))
    model.compile(vx.Adam(learning_rate=0.01), vx.SoftmaxCrossEntropyLoss(), regularizer=vx.L2Regularizer(1e-4))
    return model, first


def accuracy(logits: NDArray[np.float32], targets: NDArray[np.float32]) -> float:
    # predict returns logits: the softmax lives inside the loss, and argmax needs none.
    return float(np.mean(np.argmax(logits, axis=1) == np.argmax(targets, axis=1)))


def main() -> None:
    vx.set_seed(7)
    X, y = make_blobs(samples_per_class=100, seed=7)
    model, first = build_classifier(features=X.shape[1], hidden=16, classes=y.shape[1])
    model.fit(X, y, epochs=50, batch_size=16, verbose=False)
    weights: NDArray[np.float32] = first.get_weights()
    print(f"first layer weights {weights.shape}, bias {first.get_bias().shape}")
    print(f"training accuracy {accuracy(model.predict(X), y):.3f}")


if __name__ == "__main__":
    main()
