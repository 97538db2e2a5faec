"""vornix.sklearn's estimators as scikit-learn users use them: the estimator checks, the parameters they
refuse, what fit records, the targets they take, and their composition with the core's own epochs."""
import pickle
import re
import signal
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

pytest.importorskip("sklearn", reason='vornix.sklearn needs scikit-learn: pip install "vornix_core[sklearn]"')

from sklearn.base import clone  # noqa: E402
from sklearn.datasets import load_iris, make_multilabel_classification, make_regression  # noqa: E402
from sklearn.exceptions import ConvergenceWarning  # noqa: E402
from sklearn.model_selection import GridSearchCV, cross_val_score, train_test_split  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402
from sklearn.utils.estimator_checks import estimator_checks_generator  # noqa: E402

import vornix_core as vx  # noqa: E402
from vornix.sklearn import MLPClassifier, MLPRegressor, expected_failed_checks  # noqa: E402


@pytest.fixture(scope="module")
def iris():
    X, y = load_iris(return_X_y=True)
    return StandardScaler().fit_transform(X).astype(np.float32), y



def estimator_checks():
    """Every check for both estimators; those listed as not held skip with their reason.

    Skipped rather than expected to fail: on another processor or build the
    last bits may agree, and a strict xfail would then fail.
    """
    for estimator in (MLPClassifier(), MLPRegressor()):
        yield from estimator_checks_generator(estimator, expected_failed_checks=expected_failed_checks(estimator),
                                              mark="skip")


def check_id(value):
    return type(value).__name__ if not callable(value) else getattr(value, "func", value).__name__


# The checks fit on tiny data with the default max_iter; some fits end at
# max_iter before converging, which scikit-learn reports and the checks do not catch.
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("estimator, check", estimator_checks(), ids=check_id)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


@pytest.mark.parametrize("estimator", [MLPClassifier(hidden_layer_sizes=(32,), random_state=0),
                                       MLPRegressor(hidden_layer_sizes=(32,), random_state=0)], ids=check_id)
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_outputs_of_a_subset_or_a_new_order_agree_within_float32_precision(estimator):
    # What the two skipped invariance checks ask, at the precision the core computes in.
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 6)).astype(np.float32)
    y = rng.integers(0, 3, 300) if isinstance(estimator, MLPClassifier) else rng.normal(size=300)
    model = clone(estimator).set_params(max_iter=20).fit(X, y)
    outputs = model.predict_proba if isinstance(model, MLPClassifier) else model.predict
    whole = outputs(X)
    order = rng.permutation(300)
    np.testing.assert_allclose(outputs(X[order]), whole[order], rtol=2e-6, atol=1e-6)
    for start in range(0, 300, 7):
        np.testing.assert_allclose(outputs(X[start:start + 7]), whole[start:start + 7], rtol=2e-6, atol=1e-6)
    if isinstance(model, MLPClassifier):
        np.testing.assert_array_equal(model.predict(X[order]), model.predict(X)[order])


@pytest.mark.parametrize(
    "params, message",
    [
        ({"solver": "lbfgs"}, "solver='lbfgs' is not supported: vornix trains with 'adam' or 'sgd'."),
        ({"activation": "tanh"}, "activation='tanh' is not supported: choose 'relu', 'identity' or 'leaky_relu'."),
        ({"activation": "logistic"}, "activation='logistic' is not supported"),
        ({"solver": "sgd", "momentum": 0.9}, "momentum=0.9 is not supported: the 'sgd' solver takes plain steps"),
        ({"solver": "sgd", "learning_rate": "adaptive"}, "learning_rate='adaptive' is not supported"),
        ({"solver": "sgd", "learning_rate": "invscaling"}, "learning_rate='invscaling' is not supported"),
        ({"beta_1": 0.8}, "beta_1=0.8 is not supported: the 'adam' solver uses beta_1=0.9, beta_2=0.999"),
        ({"beta_2": 0.99}, "beta_2=0.99 is not supported"),
        ({"epsilon": 1e-7}, "epsilon=1e-07 is not supported"),
        ({"shuffle": False}, "shuffle=False is not supported"),
        ({"hidden_layer_sizes": (8, 0)}, "hidden_layer_sizes must be > 0, got [8, 0]."),
        ({"batch_size": 0}, "batch_size must be 'auto' or an int >= 1, got 0."),
        ({"max_iter": 0}, "max_iter must be an int >= 1, got 0."),
        ({"learning_rate_init": 0.0}, "learning_rate_init must be a finite number > 0.0"),
        ({"alpha": -1.0}, "alpha must be a finite number >= 0.0"),
        ({"validation_fraction": 1.0}, "validation_fraction must be in the open interval (0, 1)"),
    ],
)
@pytest.mark.parametrize("estimator", [MLPClassifier, MLPRegressor])
def test_refuses_what_the_core_cannot_honour_before_building_anything(estimator, params, message, iris):
    X, y = iris
    model = estimator(**params)
    with pytest.raises(ValueError, match=re.escape(message)):
        model.fit(X, y)
    assert not hasattr(model, "n_iter_")


@pytest.mark.parametrize(
    "params",
    [
        # Each of these is used only by another solver or schedule, as in scikit-learn.
        {"solver": "adam", "momentum": 0.9, "learning_rate": "adaptive"},
        {"solver": "sgd", "beta_1": 0.5, "epsilon": 1.0},
        {"power_t": 2.0, "max_fun": 1, "nesterovs_momentum": False},
    ],
)
def test_accepts_parameters_its_solver_does_not_read(params, iris):
    X, y = iris
    model = MLPClassifier(hidden_layer_sizes=(4,), max_iter=5, n_iter_no_change=1, tol=1e9, **params).fit(X, y)
    assert model.n_iter_ == 3


def core_network(sizes, activation_layer):
    """A core model of dense layers, and those layers."""
    model, dense = vx.Model(), []
    for index, (fan_in, fan_out) in enumerate(zip(sizes[:-1], sizes[1:])):
        dense.append(vx.DenseLayer(fan_in, fan_out))
        model.add(dense[-1])
        if index < len(sizes) - 2 and activation_layer is not None:
            model.add(activation_layer())
    return model, dense


@pytest.mark.parametrize("optimizer", [lambda: vx.Adam(0.01), lambda: vx.SGD(0.05)])
def test_one_epoch_fits_continue_the_optimizer_bit_for_bit(optimizer):
    # One sample: every epoch's shuffle is the identity, so only the optimizer's
    # state (Adam's moments and step count) can tell N one-epoch calls from one
    # N-epoch call.
    X = np.array([[0.5, -1.0, 2.0]], dtype=np.float32)
    y = np.array([[0.0, 1.0]], dtype=np.float32)

    def train(calls):
        vx.set_seed(7)
        model, dense = core_network([3, 5, 2], vx.ReLULayer)
        model.compile(optimizer(), vx.SoftmaxCrossEntropyLoss(), vx.L2Regularizer(0.01))
        for epochs in calls:
            model.fit(X, y, epochs, batch_size=1, n_iter_no_change=100, verbose=False)
        return [layer.get_weights() for layer in dense]

    for one_call, per_epoch in zip(train([6]), train([1] * 6)):
        np.testing.assert_array_equal(one_call, per_epoch)


@pytest.mark.parametrize(
    "estimator, solver, activation_layer, outputs",
    [
        # scikit-learn's alpha divided by the batch; the cross-entropy's scale is 1.
        (MLPClassifier(hidden_layer_sizes=(6, 5), alpha=0.3, batch_size=16, learning_rate_init=0.01),
         "adam", vx.ReLULayer, 3),
        # The core's squared error is 2 * n_outputs times scikit-learn's: the L2
        # strength is multiplied and plain SGD's rate divided by that.
        (MLPRegressor(hidden_layer_sizes=(6,), alpha=0.3, batch_size=16, solver="sgd", learning_rate_init=0.01,
                      activation="leaky_relu"), "sgd", vx.LeakyReLULayer, 2),
        (MLPRegressor(hidden_layer_sizes=(6,), alpha=0.0, batch_size=40, activation="identity"),
         "adam", None, 2),
    ],
    ids=["classifier-adam", "regressor-sgd-two-outputs", "regressor-identity"],
)
def test_fit_is_the_cores_one_epoch_fits_with_the_documented_mapping(estimator, solver, activation_layer, outputs):
    rng = np.random.default_rng(0)
    X = rng.uniform(-1, 1, size=(100, 4)).astype(np.float32)
    if isinstance(estimator, MLPClassifier):
        y = rng.integers(0, outputs, size=100)
        targets = np.eye(outputs, dtype=np.float32)[y]
        loss, scale = vx.SoftmaxCrossEntropyLoss(), 1.0
    else:
        y = rng.normal(size=(100, outputs)).astype(np.float32)
        targets = y
        loss, scale = vx.MSELoss(), 2.0 * outputs
    epochs = 5
    fitted = clone(estimator).set_params(max_iter=epochs, random_state=3, tol=0.0, n_iter_no_change=epochs)
    with pytest.warns(ConvergenceWarning):
        fitted.fit(X, y)

    vx.set_seed(3)
    model, dense = core_network([4, *fitted.hidden_layer_sizes, outputs], activation_layer)
    rate = estimator.learning_rate_init / (scale if solver == "sgd" else 1.0)
    optimizer = vx.Adam(rate) if solver == "adam" else vx.SGD(rate)
    l2 = scale * estimator.alpha / estimator.batch_size
    model.compile(optimizer, loss, vx.L2Regularizer(l2) if l2 > 0 else None)
    curve = []
    for _ in range(epochs):
        model.fit(X, targets, 1, batch_size=estimator.batch_size, verbose=False)
        # The epoch loss in float32, NumPy's own reductions, as written plainly
        # (all 100 rows are the loss sample): the same bits as the estimator's.
        outputs = model.predict(X)
        if isinstance(estimator, MLPClassifier):
            shifted = outputs - outputs.max(axis=1, keepdims=True)
            data_loss = (float(np.log(np.exp(shifted).sum(axis=1)).sum()) - float(np.vdot(shifted, targets))) / 100
        else:
            difference = outputs - targets
            data_loss = float(np.vdot(difference, difference)) / (2 * difference.size)
        squares = sum(float(np.vdot(w, w)) for w in (layer.get_weights() for layer in dense))
        batches = -(-100 // estimator.batch_size)
        curve.append(data_loss + 0.5 * estimator.alpha * squares * batches / 100 if estimator.alpha > 0 else data_loss)

    assert fitted.n_iter_ == epochs and fitted.loss_curve_ == curve
    for ours, core in zip(fitted.coefs_, (layer.get_weights() for layer in dense)):
        np.testing.assert_array_equal(ours, core)
    np.testing.assert_array_equal(np.asarray(fitted.predict(X)).reshape(len(X), -1)
                                  if isinstance(estimator, MLPRegressor) else fitted.predict_proba(X).argmax(1),
                                  model.predict(X) if isinstance(estimator, MLPRegressor)
                                  else model.predict(X).argmax(1))


def test_a_seeded_fit_repeats_whatever_drew_from_the_generator_before(iris):
    X, y = iris
    model = MLPClassifier(hidden_layer_sizes=(8,), max_iter=5, random_state=11)
    with pytest.warns(ConvergenceWarning):
        first = model.fit(X, y).predict_proba(X)
    vx.DenseLayer(50, 50)  # draws 2,500 numbers from the shared generator
    with pytest.warns(ConvergenceWarning):
        again = clone(model).fit(X, y).predict_proba(X)
    np.testing.assert_array_equal(first, again)


@pytest.mark.parametrize("estimator", [MLPClassifier, MLPRegressor])
def test_fit_records_scikit_learns_attributes(estimator, iris):
    X, y = iris
    model = estimator(hidden_layer_sizes=(7, 5), max_iter=300, random_state=0, batch_size=32, tol=1e-2)
    model.fit(X, y)
    n_outputs = 3 if estimator is MLPClassifier else 1
    assert [c.shape for c in model.coefs_] == [(4, 7), (7, 5), (5, n_outputs)]
    assert [b.shape for b in model.intercepts_] == [(7,), (5,), (n_outputs,)]
    assert model.n_layers_ == 4 and model.n_outputs_ == n_outputs and model.n_features_in_ == 4
    assert model.out_activation_ == ("softmax" if estimator is MLPClassifier else "identity")
    # It stopped on the training loss: n_iter_no_change + 1 epochs without
    # improving on the best by more than tol.
    assert model.n_iter_ < 300 and len(model.loss_curve_) == model.n_iter_ == model.t_ // len(X)
    assert model.best_loss_ == min(model.loss_curve_) and model.loss_ == model.loss_curve_[-1]
    best = model.loss_curve_.index(model.best_loss_)
    assert all(loss > model.best_loss_ - model.tol for loss in model.loss_curve_[best + 1:])
    assert model.validation_scores_ is None and model.best_validation_score_ is None


@pytest.mark.parametrize(
    "rows, measured",
    [
        (100, np.arange(100)),
        # Beyond 128 rows, evenly spaced ones: a twentieth of them, at least 128.
        (150, np.linspace(0, 149, 128).round().astype(int)),
        (3000, np.linspace(0, 2999, 150).round().astype(int)),
    ],
)
def test_epoch_loss_is_scikit_learns_loss_with_its_penalty_over_the_loss_sample(rows, measured):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(rows, 4)).astype(np.float32)
    y = (X[:, 0] > 0).astype(int) + (X[:, 1] > 0.5)
    alpha, batch = 0.5, 50
    model = MLPClassifier(hidden_layer_sizes=(6,), alpha=alpha, batch_size=batch, max_iter=1, random_state=0)
    with pytest.warns(ConvergenceWarning):
        model.fit(X, y)
    logits = X[measured].astype(np.float64)
    for index, (coef, intercept) in enumerate(zip(model.coefs_, model.intercepts_)):
        logits = logits @ coef + intercept
        if index < len(model.coefs_) - 1:
            logits = np.maximum(logits, 0)
    log_p = logits - logits.max(1, keepdims=True)
    log_p -= np.log(np.exp(log_p).sum(1, keepdims=True))
    cross_entropy = -log_p[np.arange(len(measured)), y[measured]].mean()
    # scikit-learn adds alpha/2 * sum(W**2) / batch once per batch, averaged over the rows.
    batches = -(-rows // batch)
    penalty = 0.5 * alpha * sum(float((c.astype(np.float64) ** 2).sum()) for c in model.coefs_) * batches / rows
    assert model.loss_curve_[0] == pytest.approx(cross_entropy + penalty, rel=1e-5)


def test_early_stopping_scores_held_out_rows_and_restores_the_best_weights(iris):
    X, y = iris
    model = MLPClassifier(hidden_layer_sizes=(3,), early_stopping=True, validation_fraction=0.2, max_iter=400,
                          n_iter_no_change=5, learning_rate_init=0.05, random_state=4)
    model.fit(X, y)
    assert len(model.validation_scores_) == model.n_iter_ < 400
    assert model.best_validation_score_ == max(model.validation_scores_)
    assert model.best_loss_ is None
    # The split is the first draw of random_state's generator, stratified, as scikit-learn's.
    _, X_val, _, y_val = train_test_split(X, y, random_state=np.random.RandomState(4), test_size=0.2, stratify=y)
    assert model.score(X_val, y_val) == model.best_validation_score_
    # The last epoch is no better than the best (it stopped) yet its weights were not kept.
    assert model.validation_scores_[-1] < model.best_validation_score_ + model.tol


def test_partial_fit_early_stopping_is_refused(iris):
    X, y = iris
    with pytest.raises(ValueError, match="partial_fit does not support early_stopping=True"):
        MLPClassifier(early_stopping=True).partial_fit(X, y, classes=[0, 1, 2])


def test_verbose_lines_go_through_sys_stdout_and_the_core_prints_nothing():
    script = textwrap.dedent("""
        import io, sys
        import numpy as np
        from vornix.sklearn import MLPRegressor
        X = np.linspace(-1, 1, 64, dtype=np.float32).reshape(-1, 1)
        captured = io.StringIO()
        sys.stdout = captured
        model = MLPRegressor(hidden_layer_sizes=(4,), max_iter=50, tol=10.0, n_iter_no_change=2,
                             random_state=0, verbose=True).fit(X, X.ravel() ** 2)
        sys.stdout = sys.__stdout__
        sys.stderr.write(repr((captured.getvalue(), model.loss_curve_)))
        """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""  # nothing reached file descriptor 1 past sys.stdout
    text, curve = eval(result.stderr)
    assert text.splitlines() == [
        *("Iteration %d, loss = %.8f" % (epoch, loss) for epoch, loss in enumerate(curve, 1)),
        "Training loss did not improve more than tol=10.000000 for 2 consecutive epochs. Stopping.",
    ]
    assert len(curve) == 4


def test_convergence_warning_only_when_max_iter_ends_training(iris):
    X, y = iris
    with pytest.warns(ConvergenceWarning, match=r"Maximum iterations \(3\) reached"):
        MLPClassifier(hidden_layer_sizes=(4,), max_iter=3, random_state=0).fit(X, y)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model = MLPClassifier(hidden_layer_sizes=(4,), max_iter=50, tol=1e6, n_iter_no_change=2).fit(X, y)
    # The first epoch sets the best loss; each later one counts, and training
    # stops once the count exceeds n_iter_no_change.
    assert model.n_iter_ == 4


@pytest.mark.parametrize("estimator", [MLPClassifier, MLPRegressor])
def test_a_non_finite_loss_stops_training_with_scikit_learns_error(estimator):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(64, 3)).astype(np.float32) * 1e4
    y = rng.integers(0, 2, size=64) if estimator is MLPClassifier else rng.normal(size=64) * 1e8
    model = estimator(solver="sgd", learning_rate_init=10.0, max_iter=200, random_state=0)
    with pytest.raises(ValueError, match="Solver produced non-finite parameter weights"):
        model.fit(X, y)
    assert model.n_iter_ < 200


def test_logits_too_large_to_square_in_float32_still_give_a_finite_loss():
    # Logits near 2e19: their squares overflow, their cross-entropy does not.
    rng = np.random.default_rng(0)
    X = (rng.normal(size=(200, 8)) * 1e19).astype(np.float32)
    y = (X[:, 0] > 0).astype(int)
    with pytest.warns(ConvergenceWarning):
        model = MLPClassifier(hidden_layer_sizes=(16,), max_iter=2, random_state=0).fit(X, y)
    assert len(model.loss_curve_) == 2 and all(np.isfinite(model.loss_curve_))
    logits = np.maximum(X @ model.coefs_[0] + model.intercepts_[0], 0) @ model.coefs_[1] + model.intercepts_[1]
    assert logits.dtype == np.float32 and np.isinf(np.vdot(logits, logits))


@pytest.mark.parametrize(
    "labels",
    [
        np.array(["spam", "ham"])[np.arange(150) % 2],
        np.array([-1, 1])[np.arange(150) % 2],
        np.array([True, False])[np.arange(150) % 2],
        np.array([0.0, 2.0, 7.0])[np.arange(150) % 3],
        np.array(["a", 3, None], dtype=object)[np.arange(150) % 3].astype(str),
    ],
    ids=["binary-str", "binary-int", "bool", "float-classes", "mixed-as-str"],
)
def test_any_label_type_comes_back_as_given(labels, iris):
    X, _ = iris
    model = MLPClassifier(hidden_layer_sizes=(8,), max_iter=5, random_state=0)
    with pytest.warns(ConvergenceWarning):
        model.fit(X, labels)
    classes = np.unique(labels)
    np.testing.assert_array_equal(model.classes_, classes)
    predicted = model.predict(X)
    assert predicted.dtype == labels.dtype and set(predicted) <= set(classes)
    proba = model.predict_proba(X)
    # A binary problem trains two softmax columns, not one.
    assert model.n_outputs_ == len(classes) and proba.shape == (150, len(classes))
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_array_equal(predicted, classes[proba.argmax(axis=1)])


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_multilabel_targets_predict_indicators_as_well_as_scikit_learns_logistic_outputs():
    from sklearn.neural_network import MLPClassifier as ScikitLearnMLPClassifier

    X, Y = make_multilabel_classification(n_samples=400, n_features=6, n_classes=4, random_state=0)
    X_train, X_test, Y_train, Y_test = train_test_split(StandardScaler().fit_transform(X), Y, random_state=0)
    params = dict(hidden_layer_sizes=(32,), max_iter=300, learning_rate_init=0.01, random_state=0)
    model = MLPClassifier(**params).fit(X_train, Y_train)
    assert model.out_activation_ == "identity" and model.n_outputs_ == 4
    np.testing.assert_array_equal(model.classes_, [0, 1, 2, 3])
    predicted = model.predict(X_test)
    assert predicted.shape == Y_test.shape and set(np.unique(predicted)) <= {0, 1}
    proba = model.predict_proba(X_test)
    assert proba.shape == Y_test.shape and (proba > 0).all() and (proba < 1).all()
    np.testing.assert_array_equal(predicted, (proba > 0.5).astype(int))
    reference = ScikitLearnMLPClassifier(**params).fit(X_train, Y_train)
    # The squared error on 0/1 columns labels as well as per-column log-loss.
    assert (predicted == Y_test).mean() >= (reference.predict(X_test) == Y_test).mean() - 0.03


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_partial_fit_is_one_epoch_and_continues_as_one_fit_does(iris):
    X, y = iris
    with pytest.raises(ValueError, match="classes must be passed on the first call to partial_fit"):
        MLPClassifier().partial_fit(X, y)
    # Unseeded, neither reseeds the generator: the same draws, weights first,
    # then one shuffle per epoch, and the optimizer's state carried over.
    params = dict(hidden_layer_sizes=(8,), batch_size=30)
    vx.set_seed(5)
    whole = MLPClassifier(max_iter=4, tol=0.0, **params).fit(X, y)
    vx.set_seed(5)
    incremental = MLPClassifier(**params)
    for _ in range(4):
        incremental.partial_fit(X, y, classes=[0, 1, 2])
    for a, b in zip(incremental.coefs_, whole.coefs_):
        np.testing.assert_array_equal(a, b)
    # n_iter_ counts the epochs of the last call, t_ and loss_curve_ those of every call.
    assert incremental.n_iter_ == 1 and whole.n_iter_ == 4 and incremental.t_ == whole.t_ == 4 * len(X)
    assert incremental.loss_curve_ == whole.loss_curve_
    with pytest.raises(ValueError, match="`y` has classes not in `self.classes_`"):
        incremental.partial_fit(X, y + 1)


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_warm_start_keeps_the_weights_and_starts_an_optimizer_with_the_new_parameters(iris):
    X, y = iris
    model = MLPClassifier(hidden_layer_sizes=(8,), max_iter=3, warm_start=True, learning_rate_init=0.01,
                          random_state=0).fit(X, y)
    before = [coef.copy() for coef in model.coefs_]
    # Adam's steps are about the rate in size: a kept optimizer would go on at 0.01.
    model.set_params(learning_rate_init=1e-9).fit(X, y)
    assert max(float(np.abs(a - b).max()) for a, b in zip(model.coefs_, before)) < 1e-6
    assert len(model.loss_curve_) == 6 and model.t_ == 6 * len(X)
    # Turning early stopping on for the next warm start starts its record.
    model.set_params(early_stopping=True, learning_rate_init=0.01).fit(X, y)
    assert len(model.validation_scores_) == model.n_iter_ == 3
    with pytest.raises(ValueError, match=r"hidden_layer_sizes=\(4,\) and activation='relu' are not those of the "
                                         r"network being continued, \[8\] and 'relu'"):
        model.set_params(hidden_layer_sizes=(4,)).fit(X, y)
    with pytest.raises(ValueError, match="warm_start can only be used where `y` has the same classes"):
        model.set_params(hidden_layer_sizes=(8,)).fit(X[y < 2], y[y < 2])


@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
def test_a_pickled_estimator_predicts_and_trains_on_as_the_original(protocol, iris):
    X, y = iris
    model = MLPRegressor(hidden_layer_sizes=(8,), random_state=1, max_iter=3)
    with pytest.warns(ConvergenceWarning):
        model.fit(X, y)
    restored = pickle.loads(pickle.dumps(model, protocol))
    np.testing.assert_array_equal(restored.predict(X), model.predict(X))
    # Adam's moments travel with the network: one more epoch on each gives the same bits.
    model.partial_fit(X, y)
    restored.partial_fit(X, y)
    np.testing.assert_array_equal(restored.predict(X), model.predict(X))
    assert restored.loss_curve_ == model.loss_curve_


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_pipeline_cross_val_score_and_grid_search(iris):
    X, y = iris
    pipeline = make_pipeline(StandardScaler(), MLPClassifier(hidden_layer_sizes=(16,), max_iter=300,
                                                             learning_rate_init=0.01, random_state=0))
    scores = cross_val_score(pipeline, X, y, cv=3)
    assert scores.mean() > 0.85
    search = GridSearchCV(pipeline, {"mlpclassifier__alpha": [1e-4, 1.0], "mlpclassifier__hidden_layer_sizes":
                                     [(2,), (16,)]}, cv=3).fit(X, y)
    assert search.best_params_["mlpclassifier__hidden_layer_sizes"] == (16,)
    assert search.score(X, y) > 0.85


def test_set_output_hands_feature_names_through_a_pipeline():
    pd = pytest.importorskip("pandas", reason="set_output(transform='pandas') needs pandas")
    X, y = make_regression(n_samples=80, n_features=3, random_state=0)
    frame = pd.DataFrame(X, columns=["width", "height", "depth"])
    pipeline = make_pipeline(StandardScaler(), MLPRegressor(hidden_layer_sizes=(4,), max_iter=2, random_state=0))
    pipeline.set_output(transform="pandas")
    with pytest.warns(ConvergenceWarning):
        pipeline.fit(frame, y)
    np.testing.assert_array_equal(pipeline[-1].feature_names_in_, ["width", "height", "depth"])
    with pytest.raises(ValueError, match="The feature names should match those that were passed during fit"):
        pipeline[-1].predict(frame.rename(columns={"depth": "length"}))


def test_ctrl_c_ends_training_with_scikit_learns_warning_and_keeps_what_was_learnt():
    # A scene that may hang: a child fits verbosely; the first progress line
    # tells the parent that training runs, and it sends SIGINT.
    script = textwrap.dedent("""
        import signal, warnings
        import numpy as np
        from vornix.sklearn import MLPClassifier
        # A parent may hand SIGINT down ignored (a shell's background job does),
        # and Python then installs no handler of its own.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        X = np.random.default_rng(0).normal(size=(4000, 20)).astype(np.float32)
        y = (X[:, 0] > 0).astype(int)
        model = MLPClassifier(hidden_layer_sizes=(256, 256), max_iter=100000, tol=0.0,
                              n_iter_no_change=100000, random_state=0, verbose=True)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            model.fit(X, y)
        print("warnings:", [str(w.message) for w in caught])
        print("epochs:", model.n_iter_, len(model.loss_curve_), "accuracy:", model.score(X, y))
        """)
    child = subprocess.Popen([sys.executable, "-u", "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        first = child.stdout.readline()
        assert first.startswith("Iteration 1, loss = "), first + child.stderr.read()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    assert child.returncode == 0, err
    assert "warnings: ['Training interrupted by user.']" in out
    epochs = re.search(r"epochs: (\d+) (\d+) accuracy: ([\d.]+)", out)
    assert epochs and epochs[1] == epochs[2] and float(epochs[3]) > 0.9, out[-500:]
