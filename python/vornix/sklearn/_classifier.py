"""`MLPClassifier`: softmax cross-entropy on class labels, the squared error on label indicators."""
from typing import Any, Optional, Tuple

import numpy as np
from sklearn.base import ClassifierMixin
from sklearn.utils.multiclass import check_classification_targets, type_of_target, unique_labels
from sklearn.utils.validation import column_or_1d

from ._base import BaseMLP, finite, half_mean_squared_error

# The outputs are float32: a probability closer to 0 or 1 than its precision means nothing.
MULTILABEL_PROBABILITY_FLOOR = float(np.finfo(np.float32).eps)


class MLPClassifier(ClassifierMixin, BaseMLP):
    """Multi-layer perceptron classifier trained by vornix_core.

    Class labels of any type are trained with the softmax cross-entropy, one
    output column per class; a binary problem has two columns, since a single
    softmax column would train on a gradient that is not the loss's. A
    multilabel indicator matrix is trained with the squared error on its
    0/1 columns (the core has no per-column logistic loss), its outputs
    clipped into (0, 1) as probabilities.

    Parameters
    ----------
    hidden_layer_sizes : int or sequence of int, default=(100,)
        The width of each hidden layer.
    activation : {"relu", "identity", "leaky_relu"}, default="relu"
        The activation after each hidden layer; "leaky_relu" has slope 0.01
        below zero. "tanh" and "logistic" are refused.
    solver : {"adam", "sgd"}, default="adam"
        "lbfgs" is refused.
    alpha : float, default=0.0001
        Strength of the L2 penalty, as scikit-learn defines it: alpha/2 times the
        squared weights, divided by the batch size. The core's L2 is set to give
        the same gradient ratio (see docs/sklearn.md); it also decays the biases.
    batch_size : int or "auto", default="auto"
        Rows per mini-batch; "auto" is ``min(200, n_samples)``.
    learning_rate : {"constant"}, default="constant"
        Only used with ``solver="sgd"``; other schedules are refused.
    learning_rate_init : float, default=0.001
        The step size.
    power_t : float, default=0.5
        Unused: only an "invscaling" schedule would read it.
    max_iter : int, default=200
        The most epochs.
    shuffle : bool, default=True
        Every epoch shuffles; False is refused.
    random_state : int, RandomState instance or None, default=None
        Seeds the core's process-wide generator (initial weights and epoch
        shuffles) at every `fit` and `partial_fit`, and draws the validation
        split. Fits running at the same time in threads of one process share
        that generator and do not repeat: run them in processes.
    tol : float, default=1e-4
        An epoch improves when it beats the best loss (or validation score) so
        far by more than `tol`.
    verbose : bool, default=False
        Print a line per epoch to ``sys.stdout``: "Iteration 1, loss = ...".
    warm_start : bool, default=False
        Continue from the previous fit's weights, with a new optimizer for the
        present parameters, as scikit-learn does (`partial_fit` keeps the
        optimizer's state). The layers and activation must stay as they were.
    momentum : float, default=0.0
        Only 0 is supported (plain SGD steps).
    nesterovs_momentum : bool, default=True
        Unused without momentum.
    early_stopping : bool, default=False
        Hold out `validation_fraction` of the training rows (stratified) and stop
        when their accuracy stops improving; the best weights are restored.
    validation_fraction : float, default=0.1
        The share held out with `early_stopping`.
    beta_1, beta_2, epsilon : float, default=0.9, 0.999, 1e-8
        Adam's constants; only these values are supported.
    n_iter_no_change : int, default=10
        Epochs without improvement before training stops.
    max_fun : int, default=15000
        Unused: only "lbfgs" would read it.

    Attributes
    ----------
    classes_ : ndarray or list of ndarray
        The class labels, sorted.
    loss_ : float
        The last epoch's loss.
    best_loss_ : float or None
        The lowest epoch loss; None with `early_stopping`.
    loss_curve_ : list of float
        The loss after each epoch: the cross-entropy (half the mean squared
        error for multilabel targets) over a fixed sample of the training rows
        (all of them up to 128, else evenly spaced ones: a twentieth, at least
        128), plus the penalty as scikit-learn counts it.
    validation_scores_ : list of float or None
        Accuracy on the validation rows after each epoch, with `early_stopping`.
    best_validation_score_ : float or None
        The best of `validation_scores_`.
    t_ : int
        Training samples seen.
    coefs_ : list of ndarray
        Copies of the weight matrices, ``coefs_[i]`` of shape (fan_in, fan_out).
    intercepts_ : list of ndarray
        Copies of the biases, ``intercepts_[i]`` of shape (fan_out,).
    n_features_in_ : int
        Features seen during fit.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names of a DataFrame X, when they are all strings.
    n_iter_ : int
        Epochs run.
    n_layers_ : int
        Layers, input and output included.
    n_outputs_ : int
        Output columns: the number of classes (2 for a binary problem) or labels.
    out_activation_ : str
        "softmax" for class labels, "identity" for multilabel indicators.
    """

    def _multilabel(self) -> bool:
        return self._multilabel_targets

    def _squared_error(self) -> bool:
        return self._multilabel()

    def _stratify_validation(self, y: Any) -> bool:
        return not self._multilabel()

    @property
    def out_activation_(self) -> str:
        if not hasattr(self, "_multilabel_targets"):
            raise AttributeError("out_activation_ is set by fit")
        return "identity" if self._multilabel() else "softmax"

    def _define_classes(self, labels: Any) -> None:
        """Sets `classes_` from every label the estimator will see: class labels or an indicator matrix."""
        target_type = type_of_target(labels, input_name="y")
        if target_type not in ("binary", "multiclass", "multilabel-indicator"):
            check_classification_targets(labels)  # its message for continuous targets
            raise ValueError(f"MLPClassifier takes class labels or a multilabel indicator matrix, not "
                             f"{target_type} targets.")
        self._multilabel_targets = target_type == "multilabel-indicator"
        # unique_labels refuses labels that mix strings and numbers.
        self.classes_ = np.arange(labels.shape[1]) if self._multilabel_targets else unique_labels(labels)

    def _encode_targets(self, y: Any, incremental: bool, reset: bool) -> Tuple[Any, np.ndarray]:
        if y.ndim == 2 and y.shape[1] == 1:
            y = column_or_1d(y, warn=True)
        if reset and not incremental:
            self._define_classes(y)
        else:
            check_classification_targets(y)
            if type_of_target(y).startswith("multilabel") != self._multilabel():
                raise ValueError("y holds class labels where the estimator was fitted on a multilabel indicator "
                                 "matrix, or the other way round.")
            if self._multilabel():
                if y.shape[1] != len(self.classes_):
                    raise ValueError(f"y has {y.shape[1]} labels; this estimator was fitted with "
                                     f"{len(self.classes_)}.")
            else:
                classes = unique_labels(y)
                if self.warm_start and not incremental:
                    if set(classes) != set(self.classes_):
                        raise ValueError(
                            "warm_start can only be used where `y` has the same classes as in the previous call "
                            f"to fit. Previously got {self.classes_}, `y` has {classes}"
                        )
                elif len(np.setdiff1d(classes, self.classes_, assume_unique=True)):
                    raise ValueError(f"`y` has classes not in `self.classes_`. `self.classes_` has "
                                     f"{self.classes_}. 'y' has {classes}.")
        if self._multilabel():
            indicators = y.toarray() if hasattr(y, "toarray") else np.asarray(y)
            return indicators, np.ascontiguousarray(indicators, dtype=np.float32)
        if len(self.classes_) < 2:
            raise ValueError(f"MLPClassifier needs samples of at least 2 classes; the data has only one class: "
                             f"{self.classes_[0]!r}.")
        return y, np.eye(len(self.classes_), dtype=np.float32)[np.searchsorted(self.classes_, y)]

    def _data_loss(self, outputs: np.ndarray, targets: np.ndarray) -> float:
        # In float32, as the core computes it: NumPy sums pairwise, so even a
        # long sum keeps the loss to about six digits.
        if self._multilabel():
            return half_mean_squared_error(outputs, targets)
        if not finite(outputs):
            return float("nan")
        # The log-softmax shifted by each row's largest logit: -sum(T * log_softmax)
        # is the log of each row's normaliser less its target logit. It runs after
        # every epoch on a small sample, so each step is one ufunc call (the
        # methods' Python wrappers cost as much as the arithmetic) and the
        # exponentials overwrite the shifted logits once their dot is taken. The
        # largest logits come from a transposed copy: NumPy takes a maximum over
        # rows in a few passes along contiguous columns, but loops over a short
        # row's elements row by row. A maximum is the same in any order.
        shifted = outputs - np.maximum.reduce(outputs.T.copy(), axis=0)[:, np.newaxis]
        target_logits = float(np.vdot(shifted, targets))
        log_normalisers = np.log(np.add.reduce(np.exp(shifted, out=shifted), axis=1))
        return (float(np.add.reduce(log_normalisers)) - target_logits) / len(outputs)

    def _validation_score(self, X: np.ndarray, y: Any) -> float:
        outputs = self._network.model.predict(X)
        if not finite(outputs):
            return float("nan")
        # Accuracy, as accuracy_score counts it (every label of a row right, for multilabel targets).
        predicted = self._labels(outputs)
        right = predicted == y if predicted.ndim == 1 else (predicted == y).all(axis=1)
        return float(np.mean(right))

    def _labels(self, outputs: np.ndarray) -> np.ndarray:
        if self._multilabel():
            return (outputs > 0.5).astype(int)
        return self.classes_[np.argmax(outputs, axis=1)]

    def predict(self, X: Any) -> np.ndarray:
        """Predict using the multi-layer perceptron classifier.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input data.

        Returns
        -------
        y : ndarray of shape (n_samples,) or (n_samples, n_classes)
            The predicted classes, or label indicators for multilabel targets.
        """
        return self._labels(self._forward(X))

    def predict_proba(self, X: Any) -> np.ndarray:
        """Probability estimates.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input data.

        Returns
        -------
        y_prob : ndarray of shape (n_samples, n_classes)
            The probability of each class, in the order of `classes_`: the
            softmax of the network's outputs, or for multilabel targets each
            output clipped to [eps, 1 - eps] (eps of float32).
        """
        outputs = self._forward(X).astype(np.float64)
        if self._multilabel():
            # Within the open interval, so that predict_log_proba stays finite.
            return np.clip(outputs, MULTILABEL_PROBABILITY_FLOOR, 1.0 - MULTILABEL_PROBABILITY_FLOOR)
        shifted = np.exp(outputs - outputs.max(axis=1, keepdims=True))
        return shifted / shifted.sum(axis=1, keepdims=True)

    def predict_log_proba(self, X: Any) -> np.ndarray:
        """The log of `predict_proba`.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input data.

        Returns
        -------
        log_y_prob : ndarray of shape (n_samples, n_classes)
            ``log(predict_proba(X))``.
        """
        with np.errstate(divide="ignore"):
            return np.log(self.predict_proba(X))

    def partial_fit(self, X: Any, y: Any, classes: Optional[Any] = None) -> "MLPClassifier":
        """Update the model with a single epoch over the given data.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input data.
        y : array-like of shape (n_samples,) or (n_samples, n_labels)
            The target values.
        classes : array-like of shape (n_classes,), default=None
            Every class of all calls, required on the first call (not for
            multilabel targets); y need not hold each.

        Returns
        -------
        self : object
            The trained estimator.
        """
        if not hasattr(self, "classes_"):
            if type_of_target(y).startswith("multilabel"):
                self._define_classes(np.asarray(y))
            elif classes is None:
                raise ValueError("classes must be passed on the first call to partial_fit.")
            else:
                self._define_classes(np.asarray(classes))
        elif classes is not None and not np.array_equal(self.classes_, unique_labels(classes)):
            raise ValueError(f"`classes={classes!r}` is not the same as on the first call to partial_fit, was: "
                             f"{self.classes_!r}")
        self._fit(X, y, incremental=True)
        return self

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_label = True
        return tags
