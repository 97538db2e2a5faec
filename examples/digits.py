"""Classify scikit-learn's 8x8 handwritten digits with vornix_core, next to scikit-learn's MLPClassifier.

The same network three ways: built and trained with the core's own API, as
vornix.sklearn's MLPClassifier (the core behind scikit-learn's interface:
labels in, labels out), and as scikit-learn's own MLPClassifier. All get the
same hidden layers, the same train/test split and the same number of epochs.
Run it with `make demo`.
"""
import sys
import time
import warnings

import numpy as np
from sklearn.datasets import load_digits
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import train_test_split
from sklearn.neural_network import MLPClassifier

import vornix_core as vc
from vornix.sklearn import MLPClassifier as VornixMLPClassifier

HIDDEN = (64, 32)
EPOCHS = 40
BATCH = 32
LEARNING_RATE = 0.001
L2 = 1e-4
SEED = 0

digits = load_digits()  # 1,797 images shipped inside scikit-learn
X = (digits.data / 16.0).astype(np.float32)  # pixel values 0..16 scaled to [0, 1]
X_train, X_test, y_train, y_test = train_test_split(X, digits.target, test_size=0.25, random_state=SEED,
                                                    stratify=digits.target)
one_hot = np.eye(10, dtype=np.float32)[y_train]

vc.set_seed(SEED)
model = vc.Model()
model.add(vc.DenseLayer(64, HIDDEN[0]))  # 64 pixels in
model.add(vc.ReLULayer())
model.add(vc.DenseLayer(HIDDEN[0], HIDDEN[1]))
model.add(vc.ReLULayer())
model.add(vc.DenseLayer(HIDDEN[1], 10))  # one logit per digit: the softmax lives inside the loss
model.compile(vc.Adam(LEARNING_RATE), vc.SoftmaxCrossEntropyLoss(), vc.L2Regularizer(L2))

sys.stdout.flush()  # the engine writes its progress lines straight to the process's standard output
start = time.perf_counter()
model.fit(X_train, one_hot, EPOCHS, batch_size=BATCH)
vornix_seconds = time.perf_counter() - start
vornix_accuracy = np.mean(model.predict(X_test).argmax(axis=1) == y_test)
print(f"Test accuracy: {vornix_accuracy:.4f}")


def fit_and_score(estimator_class):
    """Seconds to fit the estimator on the training split, and its test accuracy."""
    # scikit-learn divides its penalty by the batch size; the engine charges it whole, once per batch.
    estimator = estimator_class(hidden_layer_sizes=HIDDEN, max_iter=EPOCHS, batch_size=BATCH,
                                learning_rate_init=LEARNING_RATE, alpha=L2 * BATCH, random_state=SEED)
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)  # max_iter is the epoch budget, not a failure
        estimator.fit(X_train, y_train)
    return time.perf_counter() - start, estimator.score(X_test, y_test)


# The same network as a scikit-learn estimator: it makes the one-hot targets,
# and maps scikit-learn's alpha (divided by the batch size) onto the core's L2.
# The same seed gives the same initial weights as the model above.
estimator_seconds, estimator_accuracy = fit_and_score(VornixMLPClassifier)
sklearn_seconds, sklearn_accuracy = fit_and_score(MLPClassifier)

print()
print(f"{'':<16}{'test accuracy':>15}{'training time':>16}")
print(f"{'vornix_core':<16}{vornix_accuracy:>15.4f}{vornix_seconds:>15.2f}s")
print(f"{'vornix.sklearn':<16}{estimator_accuracy:>15.4f}{estimator_seconds:>15.2f}s")
print(f"{'scikit-learn':<16}{sklearn_accuracy:>15.4f}{sklearn_seconds:>15.2f}s")
