"""vornix.sklearn's estimators beside scikit-learn's own, at one thread.

Speed: samples per second of whole fits with the same layers, batch size and
epoch count (no early stop, no penalty), the two estimators and the engine's
own Model alternating, best of three rounds; the estimator's share of the
engine's own rate is what its layer over the engine costs. Accuracy: the mean
test accuracy, or R² for the regressor, over five seeds of one split each,
with each estimator's defaults but for the hidden layer and the epoch limit.
"""

import math
import time
import warnings

import numpy as np

import peers

SEEDS = (0, 1, 2, 3, 4)
# (name, hidden layers, batch size, rows of a (b)-sized problem or None for load_digits)
SPEED_PROBLEMS = (
    ("load_digits, 64-64-10, batch 64", (64,), 64, None),
    ("(b)-sized, 784-256-128-10, batch 64", (256, 128), 64, 20000),
)
ACCURACY_HIDDEN = (64,)
ACCURACY_MAX_ITER = 300


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def speed_problem(hidden, rows, smoke):
    """The data of a speed problem: float32 inputs and integer class labels."""
    if rows is None:
        from sklearn.datasets import load_digits

        digits = load_digits()
        return (digits.data / 16.0).astype(np.float32), digits.target.astype(np.int64)
    data = peers.make_dataset((784, *hidden, 10), 256 if smoke else rows)
    return data.X, data.labels


def fixed_epochs(estimator_class, hidden, batch_size, epochs):
    """An estimator that trains exactly `epochs` epochs: no early stop, no penalty."""
    return estimator_class(hidden_layer_sizes=hidden, activation="relu", solver="adam", alpha=0.0,
                           batch_size=batch_size, learning_rate_init=peers.LEARNING_RATE, max_iter=epochs,
                           tol=0.0, n_iter_no_change=epochs + 1, random_state=peers.SEED)


def speed_rates(name, hidden, batch_size, rows, classes, min_seconds, rounds, smoke):
    from sklearn.neural_network import MLPClassifier as ScikitLearnClassifier

    X, labels = speed_problem(hidden, rows, smoke)
    core = peers.Engine()
    core_data = peers.Dataset(X, labels, np.eye(labels.max() + 1, dtype=np.float32)[labels])
    sizes = (X.shape[1], *hidden, core_data.one_hot.shape[1])
    fits = {
        "vornix.sklearn": lambda epochs: fixed_epochs(classes["MLPClassifier"], hidden, batch_size,
                                                      epochs).fit(X, labels),
        "scikit-learn": lambda epochs: fixed_epochs(ScikitLearnClassifier, hidden, batch_size, epochs).fit(X, labels),
        "vornix_core": lambda epochs: (core.build(sizes, batch_size), core.fit(core_data, epochs)),
    }
    epochs = {system: max(1, math.ceil(min_seconds / timed(lambda: fit(1)))) for system, fit in fits.items()}
    rates = {system: 0.0 for system in fits}
    for _ in range(rounds):
        for system, fit in fits.items():
            time.sleep(0.3)  # the previous system's worker threads go to sleep first
            rates[system] = max(rates[system], epochs[system] * len(X) / timed(lambda: fit(epochs[system])))
    return {"problem": name, "samples": len(X), "rates": rates}


def accuracy_datasets(seed):
    """(name, X, y, is_classification) of each accuracy problem for one seed."""
    from sklearn.datasets import load_digits, load_iris, make_classification, make_regression

    digits, iris = load_digits(), load_iris()
    return [
        ("load_digits", digits.data, digits.target, True),
        ("load_iris", iris.data, iris.target, True),
        ("make_classification (1,000 x 20, 3 classes)",
         *make_classification(n_samples=1000, n_features=20, n_informative=10, n_classes=3, random_state=seed), True),
        ("make_regression (1,000 x 20, noise 10)",
         *make_regression(n_samples=1000, n_features=20, n_informative=10, noise=10.0, random_state=seed), False),
    ]


def accuracy_scores(classes, seeds, max_iter):
    """Mean test accuracy (R² for the regressor) of each estimator over the seeds."""
    from sklearn.model_selection import train_test_split
    from sklearn.neural_network import MLPClassifier, MLPRegressor
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    families = {"vornix.sklearn": (classes["MLPClassifier"], classes["MLPRegressor"]),
                "scikit-learn": (MLPClassifier, MLPRegressor)}
    scores = {}
    for seed in seeds:
        for name, X, y, classify in accuracy_datasets(seed):
            X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=seed,
                                                                stratify=y if classify else None)
            if not classify:
                # Targets in units of their spread, as inputs are: R² does not change with the units.
                centre, spread = y_train.mean(), y_train.std()
                y_train, y_test = (y_train - centre) / spread, (y_test - centre) / spread
            for family, (classifier, regressor) in families.items():
                estimator = (classifier if classify else regressor)(
                    hidden_layer_sizes=ACCURACY_HIDDEN, max_iter=max_iter, random_state=seed)
                model = make_pipeline(StandardScaler(), estimator).fit(X_train, y_train)
                entry = scores.setdefault(name, {"metric": "accuracy" if classify else "R²"})
                entry.setdefault(family, []).append(model.score(X_test, y_test))
    return {name: {key: (float(np.mean(value)) if key != "metric" else value) for key, value in entry.items()}
            for name, entry in scores.items()}


def estimator_comparison(args):
    """The estimators' speed and accuracy figures, or why there are none."""
    try:
        from vornix import sklearn as estimators
    except ImportError as error:
        return {"skipped": f"vornix.sklearn cannot be imported here ({error})"}
    import sklearn

    classes = {"MLPClassifier": estimators.MLPClassifier, "MLPRegressor": estimators.MLPRegressor}
    min_seconds, rounds = (0.0, 1) if args.smoke else (1.0, 3)
    seeds, max_iter = (SEEDS[:1], 3) if args.smoke else (SEEDS, ACCURACY_MAX_ITER)
    # The epoch limits above are reached on purpose, by both estimators alike.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        speed = [speed_rates(name, hidden, batch, rows, classes, min_seconds, rounds, args.smoke)
                 for name, hidden, batch, rows in SPEED_PROBLEMS]
        accuracy = accuracy_scores(classes, seeds, max_iter)
    return {"scikit-learn": sklearn.__version__, "speed": speed, "accuracy": accuracy,
            "min_seconds": min_seconds, "rounds": rounds, "seeds": len(seeds), "max_iter": max_iter}
