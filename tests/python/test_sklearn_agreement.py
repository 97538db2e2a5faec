"""vornix.sklearn's estimators score as scikit-learn's own with the same hyperparameters and epochs.

Each case is trained from five seeds, on the same split and the same
standardised features for both, and the test scores (accuracy, or R² for the
regressor) are averaged: the means may differ by at most 1.5 points.
"""
import numpy as np
import pytest

pytest.importorskip("sklearn", reason='vornix.sklearn needs scikit-learn: pip install "vornix_core[sklearn]"')

from sklearn import neural_network  # noqa: E402
from sklearn.datasets import load_digits, load_iris, make_classification, make_regression  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402

import vornix.sklearn  # noqa: E402

SEEDS = range(5)
CASES = {
    "digits": (lambda: load_digits(return_X_y=True), dict(hidden_layer_sizes=(64,), batch_size=64, max_iter=30)),
    "iris": (lambda: load_iris(return_X_y=True), dict(hidden_layer_sizes=(16,), learning_rate_init=0.01)),
    "make_classification": (
        lambda: make_classification(n_samples=1000, n_features=20, n_informative=10, random_state=0),
        dict(hidden_layer_sizes=(32,), max_iter=50),
    ),
    "make_regression": (
        lambda: make_regression(n_samples=600, n_features=10, noise=10.0, random_state=0),
        dict(hidden_layer_sizes=(32,), max_iter=100, learning_rate_init=0.01),
    ),
}


def mean_test_score(package, name, params):
    load, _ = CASES[name]
    X, y = load()
    classify = name != "make_regression"
    estimator = package.MLPClassifier if classify else package.MLPRegressor
    scores = []
    for seed in SEEDS:
        X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=seed,
                                                            stratify=y if classify else None)
        scaler = StandardScaler().fit(X_train)
        model = estimator(random_state=seed, **params).fit(scaler.transform(X_train), y_train)
        scores.append(model.score(scaler.transform(X_test), y_test))
    return float(np.mean(scores))


# Both sides stop at max_iter on some seeds; that is the comparison asked for.
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("name", CASES)
def test_mean_test_score_within_one_and_a_half_points_of_scikit_learns(name):
    params = CASES[name][1]
    ours = mean_test_score(vornix.sklearn, name, params)
    theirs = mean_test_score(neural_network, name, params)
    assert abs(ours - theirs) <= 0.015, f"{name}: vornix {ours:.4f}, scikit-learn {theirs:.4f}"
