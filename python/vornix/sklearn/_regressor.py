"""`MLPRegressor`: the squared error on real targets."""
from typing import Any, Tuple

import numpy as np
from sklearn.base import RegressorMixin
from sklearn.metrics import r2_score
from sklearn.utils.validation import column_or_1d

from ._base import BaseMLP, finite, half_mean_squared_error


class MLPRegressor(RegressorMixin, BaseMLP):
    """Multi-layer perceptron regressor trained by vornix_core.

    It minimises the squared error with Adam or plain SGD over shuffled
    mini-batches, as scikit-learn's `MLPRegressor` does, and takes the same
    parameters; values the core cannot honour raise ValueError.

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
        Hold out `validation_fraction` of the training rows and stop when their
        R² score stops improving; the best weights are restored.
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
    loss_ : float
        The last epoch's loss.
    best_loss_ : float or None
        The lowest epoch loss; None with `early_stopping`.
    loss_curve_ : list of float
        The loss after each epoch: half the mean squared error over a fixed
        sample of the training rows (all of them up to 128, else evenly spaced
        ones: a twentieth, at least 128), plus the penalty as scikit-learn
        counts it.
    validation_scores_ : list of float or None
        R² on the validation rows after each epoch, with `early_stopping`.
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
        Outputs.
    out_activation_ : str
        "identity".
    """

    out_activation_ = "identity"

    def _squared_error(self) -> bool:
        return True

    def _squared_error_targets(self) -> bool:
        return True

    def _encode_targets(self, y: Any, incremental: bool, reset: bool) -> Tuple[Any, np.ndarray]:
        if y.ndim == 2 and y.shape[1] == 1:
            y = column_or_1d(y, warn=True)
        targets = np.ascontiguousarray(y.reshape(len(y), -1), dtype=np.float32)
        return y, targets

    def _data_loss(self, outputs: np.ndarray, targets: np.ndarray) -> float:
        return half_mean_squared_error(outputs, targets)

    def _validation_score(self, X: np.ndarray, y: Any) -> float:
        predicted = self._network.model.predict(X)
        if not finite(predicted):
            return float("nan")
        return float(r2_score(y, predicted.ravel() if predicted.shape[1] == 1 else predicted))

    def predict(self, X: Any) -> np.ndarray:
        """Predict using the multi-layer perceptron model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input data.

        Returns
        -------
        y : ndarray of shape (n_samples,) or (n_samples, n_outputs)
            The predicted values: the network's float32 outputs widened to
            float64, as scikit-learn's regressors return.
        """
        outputs = self._forward(X).astype(np.float64)
        return outputs.ravel() if outputs.shape[1] == 1 else outputs

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.target_tags.multi_output = True
        return tags

    def partial_fit(self, X: Any, y: Any) -> "MLPRegressor":
        """Update the model with a single epoch over the given data.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input data.
        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            The target values.

        Returns
        -------
        self : object
            The trained estimator.
        """
        self._fit(X, y, incremental=True)
        return self
