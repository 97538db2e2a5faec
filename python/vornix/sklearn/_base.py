"""What the two estimators share: parameters, their checks, and the training loop over the core's epochs."""
import math
import numbers
import sys
import warnings
from typing import Any, List, Optional, Tuple, Union, cast

import numpy as np
import vornix_core as vx
from sklearn.base import BaseEstimator
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import train_test_split
from sklearn.utils import check_random_state
from sklearn.utils.validation import check_is_fitted, validate_data

from ._network import ACTIVATIONS, Network

SOLVERS = ("adam", "sgd")
# Adam's constants are fixed in the core.
ADAM_CONSTANTS = {"beta_1": 0.9, "beta_2": 0.999, "epsilon": 1e-8}

NON_FINITE_MESSAGE = (
    "Solver produced non-finite parameter weights. The input data may contain large values and need to be "
    "preprocessed."
)

# The epoch loss is measured after each epoch by a forward pass over a fixed
# sample of the training rows: a pass over all of them costs 30-50 % of an
# epoch at batch 64 (a training step is a forward and a backward pass over
# each row, a forward pass a third of that or more), a twentieth of them (and
# never fewer than this many) 2-4 %.
LOSS_SAMPLE_FLOOR = 128
LOSS_SAMPLE_FRACTION = 20

RandomStateLike = Union[None, int, np.random.RandomState]


def loss_sample(n_samples: int) -> Union[slice, np.ndarray]:
    """The training rows the epoch loss is measured on: all, or evenly spaced ones.

    Evenly spaced rather than drawn, so that no generator is read and rows
    sorted by class or by target still give every part of the data its share.
    """
    size = min(n_samples, max(LOSS_SAMPLE_FLOOR, n_samples // LOSS_SAMPLE_FRACTION))
    if size == n_samples:
        return slice(None)
    return np.linspace(0, n_samples - 1, size).round().astype(np.intp)


def finite(values: np.ndarray) -> bool:
    """Whether every element is finite.

    A NaN or an infinity makes the sum of squares non-finite, which one dot
    product tells; only when that overflows are the elements looked at one by
    one. It runs on the loss sample after every epoch.
    """
    return math.isfinite(np.vdot(values, values)) or bool(np.isfinite(values).all())


def half_mean_squared_error(outputs: np.ndarray, targets: np.ndarray) -> float:
    """scikit-learn's squared loss: half the mean over every element (NaN for non-finite outputs)."""
    if not finite(outputs):
        return float("nan")
    difference = outputs - targets
    return float(np.vdot(difference, difference)) / (2 * difference.size)


class BaseMLP(BaseEstimator):
    """Parameters and training loop shared by `MLPClassifier` and `MLPRegressor`.

    A subclass says how targets become the core's target rows
    (`_encode_targets`), which loss the core trains with (`_squared_error`),
    how the epoch loss is measured (`_data_loss`) and how a validation set is
    scored (`_validation_score`).
    """

    def __init__(
        self,
        hidden_layer_sizes: Any = (100,),
        activation: str = "relu",
        *,
        solver: str = "adam",
        alpha: float = 0.0001,
        batch_size: Union[int, str] = "auto",
        learning_rate: str = "constant",
        learning_rate_init: float = 0.001,
        power_t: float = 0.5,
        max_iter: int = 200,
        shuffle: bool = True,
        random_state: RandomStateLike = None,
        tol: float = 1e-4,
        verbose: bool = False,
        warm_start: bool = False,
        momentum: float = 0.0,
        nesterovs_momentum: bool = True,
        early_stopping: bool = False,
        validation_fraction: float = 0.1,
        beta_1: float = 0.9,
        beta_2: float = 0.999,
        epsilon: float = 1e-8,
        n_iter_no_change: int = 10,
        max_fun: int = 15000,
    ) -> None:
        self.hidden_layer_sizes = hidden_layer_sizes
        self.activation = activation
        self.solver = solver
        self.alpha = alpha
        self.batch_size = batch_size
        self.learning_rate = learning_rate
        self.learning_rate_init = learning_rate_init
        self.power_t = power_t
        self.max_iter = max_iter
        self.shuffle = shuffle
        self.random_state = random_state
        self.tol = tol
        self.verbose = verbose
        self.warm_start = warm_start
        self.momentum = momentum
        self.nesterovs_momentum = nesterovs_momentum
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.beta_1 = beta_1
        self.beta_2 = beta_2
        self.epsilon = epsilon
        self.n_iter_no_change = n_iter_no_change
        self.max_fun = max_fun

    # ------------------------------------------------------------ parameters
    def _hidden_sizes(self) -> List[int]:
        sizes = self.hidden_layer_sizes
        if isinstance(sizes, numbers.Integral):
            sizes = [sizes]
        try:
            sizes = list(sizes)
        except TypeError:
            raise ValueError(f"hidden_layer_sizes must be an int or a sequence of ints, got {sizes!r}.") from None
        if not all(isinstance(size, numbers.Integral) and not isinstance(size, bool) for size in sizes):
            raise ValueError(f"hidden_layer_sizes must hold ints, got {self.hidden_layer_sizes!r}.")
        if any(size <= 0 for size in sizes):
            raise ValueError(f"hidden_layer_sizes must be > 0, got {sizes}.")
        return [int(size) for size in sizes]

    def _check_parameters(self) -> List[int]:
        """Refuses what the core cannot honour before anything is built; returns the hidden sizes."""
        if self.solver not in SOLVERS:
            raise ValueError(f"solver={self.solver!r} is not supported: vornix trains with 'adam' or 'sgd'.")
        if self.activation not in ACTIVATIONS:
            raise ValueError(
                f"activation={self.activation!r} is not supported: choose 'relu', 'identity' or 'leaky_relu'."
            )
        if self.solver == "sgd":
            if self.learning_rate != "constant":
                raise ValueError(
                    f"learning_rate={self.learning_rate!r} is not supported: the 'sgd' solver keeps the rate "
                    "'constant'."
                )
            if self.momentum != 0:
                raise ValueError(
                    f"momentum={self.momentum!r} is not supported: the 'sgd' solver takes plain steps, momentum=0."
                )
        else:
            for name, value in ADAM_CONSTANTS.items():
                if getattr(self, name) != value:
                    raise ValueError(
                        f"{name}={getattr(self, name)!r} is not supported: the 'adam' solver uses beta_1=0.9, "
                        "beta_2=0.999 and epsilon=1e-08."
                    )
        if not self.shuffle:
            raise ValueError("shuffle=False is not supported: every epoch trains on a new order of the samples.")
        numeric = {
            "alpha": (self.alpha, 0.0, False),
            "learning_rate_init": (self.learning_rate_init, 0.0, True),
            "tol": (self.tol, 0.0, False),
        }
        for name, (value, low, open_low) in numeric.items():
            if not isinstance(value, numbers.Real) or isinstance(value, bool) or not np.isfinite(value) \
                    or value < low or (open_low and value == low):
                bound = f"> {low}" if open_low else f">= {low}"
                raise ValueError(f"{name} must be a finite number {bound}, got {value!r}.")
        for name in ("max_iter", "n_iter_no_change"):
            value = getattr(self, name)
            if not isinstance(value, numbers.Integral) or isinstance(value, bool) or value < 1:
                raise ValueError(f"{name} must be an int >= 1, got {value!r}.")
        if not (self.batch_size == "auto" or (isinstance(self.batch_size, numbers.Integral)
                                              and not isinstance(self.batch_size, bool) and self.batch_size >= 1)):
            raise ValueError(f"batch_size must be 'auto' or an int >= 1, got {self.batch_size!r}.")
        if not isinstance(self.validation_fraction, numbers.Real) or not 0 < self.validation_fraction < 1:
            raise ValueError(f"validation_fraction must be in the open interval (0, 1), got "
                             f"{self.validation_fraction!r}.")
        return self._hidden_sizes()

    # ------------------------------------------------------------ subclass hooks
    def _encode_targets(self, y: Any, incremental: bool, reset: bool) -> Tuple[Any, np.ndarray]:
        """The validated targets and the core's float32 target rows, (n_samples, n_outputs)."""
        raise NotImplementedError

    def _squared_error(self) -> bool:
        """Whether the core trains on the squared error (else the softmax cross-entropy); known once fitted."""
        raise NotImplementedError

    def _squared_error_targets(self) -> bool:
        """Whether y must be numeric."""
        return False

    def _data_loss(self, outputs: np.ndarray, targets: np.ndarray) -> float:
        raise NotImplementedError

    def _validation_score(self, X: np.ndarray, y: Any) -> float:
        raise NotImplementedError

    # ------------------------------------------------------------ training
    def _core_seed(self) -> None:
        """Seeds the core's process-wide generator: initial weights and epoch shuffles follow it."""
        if self.random_state is None:
            return
        if isinstance(self.random_state, numbers.Integral) and not isinstance(self.random_state, bool):
            seed = int(self.random_state)
            if not 0 <= seed < 2**32:
                raise ValueError(f"random_state must be an int from 0 to 2**32 - 1, got {seed}.")
            vx.set_seed(seed)
        else:
            vx.set_seed(int(check_random_state(self.random_state).randint(2**32, dtype=np.int64)))

    def _l2(self, batch_size: int) -> float:
        """The core's L2 strength for scikit-learn's `alpha`.

        scikit-learn's batch objective is its loss plus alpha/(2*batch) times the
        squared weights; the core's is its own loss, `scale` times scikit-learn's
        (1 for the cross-entropy, 2*n_outputs for the squared error, which the core
        sums over outputs and does not halve), plus l2/2 times the squared
        parameters. Equal objectives up to that scale need l2 = scale*alpha/batch.
        """
        return self._loss_scale() * float(self.alpha) / batch_size

    def _loss_scale(self) -> float:
        return 2.0 * self.n_outputs_ if self._squared_error() else 1.0

    def _core_learning_rate(self) -> float:
        """Plain SGD steps along the core's gradient, `scale` times scikit-learn's: the rate is divided by it.

        Adam's steps do not change with the gradient's scale, so its rate is used as given.
        """
        if self.solver == "sgd":
            return float(self.learning_rate_init) / self._loss_scale()
        return float(self.learning_rate_init)

    def _compile(self, n_samples: int) -> None:
        """Hands the network a new optimizer, loss and L2 penalty for the present parameters."""
        batch = self._batch_size(n_samples - self._validation_rows(n_samples), warn=False)
        self._network.compile(self.solver, self._core_learning_rate(), self._squared_error(), self._l2(batch))

    def _fit(self, X: Any, y: Any, incremental: bool = False) -> "BaseMLP":
        hidden = self._check_parameters()
        if self.early_stopping and incremental:
            raise ValueError("partial_fit does not support early_stopping=True")
        first_pass = not hasattr(self, "_network") or (not self.warm_start and not incremental)
        X, y = validate_data(self, X, y, dtype=np.float32, order="C", multi_output=True,
                             y_numeric=self._squared_error_targets(), reset=first_pass)
        y, targets = self._encode_targets(y, incremental, first_pass)
        if first_pass:
            self.n_outputs_ = targets.shape[1]
            self.n_layers_ = len(hidden) + 2
            self._core_seed()
            self._network = Network([X.shape[1], *hidden, self.n_outputs_], self.activation)
            self._architecture = (hidden, self.activation)
            self._compile(X.shape[0])
            self.t_ = 0
            self.loss_curve_: List[float] = []
            self.best_loss_: Optional[float] = None
            self.validation_scores_: Optional[List[float]] = None
            self.best_validation_score_: Optional[float] = None
            self._no_improvement_count = 0
            self._best_weights: Optional[Tuple[List[np.ndarray], List[np.ndarray]]] = None
        else:
            if targets.shape[1] != self.n_outputs_:
                raise ValueError(f"y has {targets.shape[1]} outputs; this estimator was fitted with "
                                 f"{self.n_outputs_}.")
            if (hidden, self.activation) != self._architecture:
                raise ValueError(
                    f"hidden_layer_sizes={self.hidden_layer_sizes!r} and activation={self.activation!r} are not "
                    f"those of the network being continued, {self._architecture[0]} and "
                    f"{self._architecture[1]!r}: warm_start and partial_fit go on training the network built first.")
            if not incremental:
                # As scikit-learn's, a warm-start fit keeps the weights and starts a
                # new optimizer (Adam's moments afresh) with the present parameters;
                # partial_fit keeps the optimizer's state.
                self._compile(X.shape[0])
            self._core_seed()
        # What the stopping rule compares with; a warm start that turns
        # early_stopping on or off starts the record it now needs.
        if self.early_stopping and self.validation_scores_ is None:
            self.validation_scores_, self.best_validation_score_ = [], -np.inf
        if not self.early_stopping and self.best_loss_ is None:
            self.best_loss_ = np.inf

        if self.early_stopping:
            # As scikit-learn splits: stratified for one column of class labels.
            stratify = y if self._stratify_validation(y) else None
            X, X_val, targets, _, _, y_val = train_test_split(
                X, targets, y, random_state=check_random_state(self.random_state),
                test_size=self.validation_fraction, stratify=stratify)
        n_samples = X.shape[0]
        batch = self._batch_size(n_samples, warn=True)
        sample = loss_sample(n_samples)
        X_loss, targets_loss = X[sample], targets[sample]
        batches = -(-n_samples // batch)

        network = self._network
        # Looked up once: the loop below runs once per epoch, a millisecond on small data.
        train_epoch, predict = network.model.fit, network.model.predict
        # As scikit-learn's, n_iter_ counts the epochs of this call; t_ and loss_curve_ go on.
        self.n_iter_ = 0
        epochs_before, samples_before = len(self.loss_curve_), self.t_
        try:
            for _ in range(self.max_iter):
                train_epoch(X, targets, 1, batch_size=batch, verbose=False)
                self.n_iter_ += 1
                self.t_ += n_samples
                loss = self._epoch_loss(predict(X_loss), targets_loss, batches / n_samples)
                if not math.isfinite(loss):
                    # No further epoch can mend it; the weights stay inspectable.
                    self.coefs_, self.intercepts_ = network.weights()
                    raise ValueError(NON_FINITE_MESSAGE)
                self.loss_curve_.append(loss)
                self.loss_ = loss
                if self.verbose:
                    print("Iteration %d, loss = %.8f" % (self.n_iter_, loss), file=sys.stdout)
                self._update_no_improvement_count(X_val if self.early_stopping else None,
                                                  y_val if self.early_stopping else None)
                if self._no_improvement_count > self.n_iter_no_change:
                    what = "Validation score" if self.early_stopping else "Training loss"
                    if self.verbose:
                        print(f"{what} did not improve more than tol={self.tol:f} for {self.n_iter_no_change} "
                              "consecutive epochs. Stopping.", file=sys.stdout)
                    break
                if incremental:
                    break
                if self.n_iter_ == self.max_iter:
                    warnings.warn(
                        "Stochastic Optimizer: Maximum iterations (%d) reached and the optimization hasn't "
                        "converged yet." % self.max_iter,
                        ConvergenceWarning,
                    )
        except KeyboardInterrupt:
            # The core stops at a mini-batch boundary with the weights of its last
            # step; the counts cover the epochs whose loss was recorded, wherever
            # in an epoch the interruption came.
            self.n_iter_ = len(self.loss_curve_) - epochs_before
            self.t_ = samples_before + self.n_iter_ * n_samples
            warnings.warn("Training interrupted by user.")

        if self.early_stopping and self._best_weights is not None:
            network.set_weights(*self._best_weights)
        self.coefs_, self.intercepts_ = network.weights()
        if not all(np.isfinite(w).all() for w in [*self.coefs_, *self.intercepts_]):
            raise ValueError(NON_FINITE_MESSAGE)
        return self

    def _stratify_validation(self, y: Any) -> bool:
        return False

    def _validation_rows(self, n_samples: int) -> int:
        """Rows train_test_split will hold out for validation."""
        return int(np.ceil(self.validation_fraction * n_samples)) if self.early_stopping else 0

    def _batch_size(self, n_samples: int, warn: bool) -> int:
        if self.batch_size == "auto":
            return max(1, min(200, n_samples))
        if int(self.batch_size) > n_samples and warn:
            warnings.warn("Got `batch_size` less than 1 or larger than sample size. It is going to be clipped")
        return int(np.clip(self.batch_size, 1, max(1, n_samples)))

    def _epoch_loss(self, outputs: np.ndarray, targets: np.ndarray, batches_per_sample: float) -> float:
        """The loss as scikit-learn reports it: its data loss on the sample's outputs, plus alpha/2 times the
        squared weights once per batch, averaged over the samples."""
        loss = self._data_loss(outputs, targets)
        if self.alpha > 0:
            loss += 0.5 * float(self.alpha) * self._network.squared_weight_sum() * batches_per_sample
        return loss

    def _update_no_improvement_count(self, X_val: Optional[np.ndarray], y_val: Any) -> None:
        """scikit-learn's rule: an epoch counts as no improvement unless it beats the best by more than tol."""
        if self.early_stopping:
            score = self._validation_score(cast(np.ndarray, X_val), y_val)
            cast(List[float], self.validation_scores_).append(score)
            if self.verbose:
                print("Validation score: %f" % score, file=sys.stdout)
            best = cast(float, self.best_validation_score_)
            if score < best + self.tol:
                self._no_improvement_count += 1
            else:
                self._no_improvement_count = 0
            if score > best:
                self.best_validation_score_ = score
                self._best_weights = self._network.weights()
        else:
            last, best = self.loss_curve_[-1], cast(float, self.best_loss_)
            if last > best - self.tol:
                self._no_improvement_count += 1
            else:
                self._no_improvement_count = 0
            if last < best:
                self.best_loss_ = last

    # ------------------------------------------------------------ prediction
    def _forward(self, X: Any) -> np.ndarray:
        """The network's outputs for validated rows of X, (n_samples, n_outputs), float32."""
        check_is_fitted(self)
        X = validate_data(self, X, dtype=np.float32, order="C", reset=False)
        return self._network.model.predict(X)

    def fit(self, X: Any, y: Any) -> "BaseMLP":
        """Fit the model to data matrix X and target(s) y.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input data, converted to float32.
        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            The target values (class labels in classification, real numbers in
            regression).

        Returns
        -------
        self : object
            The trained estimator.
        """
        return self._fit(X, y, incremental=False)

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        # The core reads NumPy float32 arrays; a sparse matrix is refused, not densified.
        tags.input_tags.sparse = False
        return tags
