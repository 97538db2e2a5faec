"""C++ Core Engine for Vornix"""

import numpy
from numpy.typing import ArrayLike, NDArray

def set_seed(seed: int) -> None:
    """Seed Vornix's shared random number generator.

    Reseeds the one process-wide generator (MT19937). It drives exactly two
    things: the initial weights of every DenseLayer built afterwards, and the
    per-epoch shuffle of Model.fit. Unseeded processes seed it from the
    operating system, so they differ.

    Args:
        seed: an integer from 0 to 4294967295 (True, False and NumPy integers
            in range are accepted).

    Raises:
        TypeError: a negative or larger integer, or a float; the generator is
            left as it was.
    """

# The binding library's metaclass of every class below.
class _BindingType(type):
    """The binding library's metaclass of every vornix_core class."""

# Python cannot create the four abstract bases (Layer, Loss, Regularizer,
# Optimizer): their __init__ is the binding library's catch-all, which raises
# TypeError "...: No constructor defined!".
class Layer(metaclass=_BindingType):
    """The base class of all layers, for isinstance checks and annotations.

    Every object of vornix_core refuses new attributes (AttributeError).
    """

    def __init__(self, *args: object, **kwargs: object) -> None:
        """Not callable: Layer is abstract.

        Raises:
            TypeError: always, "vornix_core.Layer: No constructor defined!".
        """

class DenseLayer(Layer):
    """Fully connected layer: output = input @ weights + bias.

    Weights have shape (input_size, output_size), the bias (1, output_size).
    """

    # Both sizes are positional: the constructor declares no keyword names.
    def __init__(self, input_size: int, output_size: int, /) -> None:
        """Make a layer with Glorot-uniform weights and a zero bias.

        Weights are drawn uniformly between -limit and limit, with
        limit = sqrt(6 / (input_size + output_size)), in row-major order, one
        draw of the shared generator each (see set_seed).

        Args:
            input_size: columns of the input, positional only.
            output_size: columns of the output, positional only.

        Raises:
            ValueError: a negative size ("DenseLayer sizes must be
                non-negative, got -1 x 2."); nothing is drawn then.
            MemoryError: input_size * output_size exceeds 2**31 - 1.
            TypeError: a non-integer, a size beyond 32 bits, or the sizes
                passed by keyword.

        During Model.fit and Model.predict an input whose width is not
        input_size raises ValueError ("DenseLayer expects 4 input columns,
        got 3.").
        """
    def get_weights(self) -> NDArray[numpy.float32]:
        """A copy of the weights, a new float32 array of shape (input_size, output_size).

        Writing to it changes nothing in the layer. Not synchronised with a
        fit running in another thread on a model that holds the layer.
        """
    def get_bias(self) -> NDArray[numpy.float32]:
        """A copy of the bias, a new float32 array of shape (1, output_size).

        Writing to it changes nothing in the layer. Not synchronised with a
        fit running in another thread on a model that holds the layer.
        """

class ReLULayer(Layer):
    """max(x, 0) elementwise; no parameters."""

    def __init__(self) -> None:
        """Make a ReLU layer."""

class LeakyReLULayer(Layer):
    """x where x > 0, alpha * x elsewhere; no parameters."""

    def __init__(self, alpha: float = 0.009999999776482582) -> None:
        """Make a leaky ReLU layer.

        Args:
            alpha: the slope for x <= 0, rounded to single precision (default
                0.01); used as given, negative or above 1 included. It cannot
                be read back.
        """

class Sequential(Layer):
    """A layer applying its children in the order they were added.

    With no child it passes its input through. Containers nest to any depth.
    """

    def __init__(self) -> None:
        """Make an empty container."""
    def add(self, layer: Layer) -> None:
        """Append a layer, sharing it: the container keeps it alive.

        The same layer may be added more than once, to one or several
        containers; every use then shares its weights, and each mini-batch
        steps them (and the L2 penalty charges them) once per use.

        Args:
            layer: the layer to append.

        Raises:
            ValueError: layer is None ("Sequential.add expects a layer, got
                None."), or is or contains this container ("Sequential.add
                refuses a layer that is or contains this Sequential.").
        """

class Loss(metaclass=_BindingType):
    """The base class of losses. A loss keeps no state: one may serve several models."""

    def __init__(self, *args: object, **kwargs: object) -> None:
        """Not callable: Loss is abstract.

        Raises:
            TypeError: always, "vornix_core.Loss: No constructor defined!".
        """

class MSELoss(Loss):
    """Squared error summed over a sample's outputs, averaged over the batch rows.

    sum((P - T)**2) / rows: with k outputs, k times the elementwise mean.
    """

    def __init__(self) -> None:
        """Make a mean squared error loss."""

class SoftmaxCrossEntropyLoss(Loss):
    """Softmax over each output row (the logits), cross-entropy against the target row.

    -sum(T * log_softmax(P)) / rows. Targets are one-hot or probability rows,
    one column per class, not class indices. The softmax lives inside the
    loss: Model.predict returns logits.

    Model.fit raises ValueError ("SoftmaxCrossEntropyLoss needs at least one
    class column, got 4x0.") at its first mini-batch when the output has rows
    but no columns: no parameter has changed, but that epoch's shuffle has
    already drawn from the generator.
    """

    def __init__(self) -> None:
        """Make a softmax cross-entropy loss."""

class Regularizer(metaclass=_BindingType):
    """The base class of regularizers."""

    def __init__(self, *args: object, **kwargs: object) -> None:
        """Not callable: Regularizer is abstract.

        Raises:
            TypeError: always, "vornix_core.Regularizer: No constructor defined!".
        """

class L2Regularizer(Regularizer):
    """Weight decay over every parameter of the model, biases included.

    Each mini-batch adds 0.5 * l2 * sum(w**2) to the loss it reports and
    l2 * w to every parameter's gradient; the penalty is not divided by the
    batch size.
    """

    def __init__(self, l2: float = 9.999999747378752e-05) -> None:
        """Make an L2 regularizer.

        Args:
            l2: the decay factor, rounded to single precision (default 1e-4).
        """

class Optimizer(metaclass=_BindingType):
    """The base class of optimizers.

    An optimizer works for one model at a time: the one that last compiled it
    (or last called add after compiling it). Fitting another model compiled
    with it earlier raises RuntimeError ("Optimizer is bound to another model;
    compile this model again.").
    """

    def __init__(self, *args: object, **kwargs: object) -> None:
        """Not callable: Optimizer is abstract.

        Raises:
            TypeError: always, "vornix_core.Optimizer: No constructor defined!".
        """

class SGD(Optimizer):
    """Plain gradient descent: w -= learning_rate * grad once per mini-batch."""

    def __init__(self, learning_rate: float = 0.009999999776482582) -> None:
        """Make an SGD optimizer.

        Args:
            learning_rate: the step factor, rounded to single precision
                (default 0.01); any rate is used as given.
        """

class Adam(Optimizer):
    """Adam with beta1 = 0.9, beta2 = 0.999 and eps = 1e-8.

    eps is added after the square root of the bias-corrected second moment.
    The moments and step count start afresh whenever a model hands the
    optimizer its parameters: at Model.compile, and at every Model.add on a
    compiled model.
    """

    def __init__(self, learning_rate: float = 0.0010000000474974513) -> None:
        """Make an Adam optimizer.

        Args:
            learning_rate: the step size, rounded to single precision
                (default 0.001); the only setting that can be chosen.
        """

class Model(metaclass=_BindingType):
    """Builds, trains and runs a network; its layers go into an internal root Sequential."""

    def __init__(self) -> None:
        """Make a model with no layers, not compiled."""
    def add(self, layer: Layer) -> None:
        """Append a layer.

        On a compiled model it also hands the new parameter list to the
        optimizer, which restarts its state (Adam's moments), so the next fit
        trains the new layer too. A layer added to a Sequential already inside
        a compiled model takes part in fit and predict but is not trained
        until the model is compiled again.

        Args:
            layer: the layer to append.

        Raises:
            ValueError: layer is None ("Model.add expects a layer, got None.").
            RuntimeError: another call on this model is running in another
                thread.
        """
    def compile(self, optimizer: Optimizer, loss_fn: Loss, regularizer: Regularizer | None = None) -> None:
        """Attach the optimizer, the loss and an optional regularizer.

        Hands the model's parameter list to the optimizer. May be called again
        at any time; each call replaces all three, so a call without
        regularizer removes an earlier one.

        Args:
            optimizer: SGD or Adam; it is bound to this model from now on.
            loss_fn: MSELoss or SoftmaxCrossEntropyLoss.
            regularizer: an L2Regularizer, or None (the default) for none.

        Raises:
            ValueError: optimizer or loss_fn is None ("Optimizer and loss
                function must be provided."); the model keeps what it had.
            RuntimeError: another call on this model is running in another
                thread.
        """
    def fit(
        self,
        X: ArrayLike,
        y: ArrayLike,
        epochs: int,
        batch_size: int = 32,
        tol: float = 9.999999747378752e-05,
        n_iter_no_change: int = 10,
        verbose: bool = True,
    ) -> None:
        """Mini-batch training, reshuffling the samples each epoch with the shared generator.

        Arrays are anything NumPy can turn into a 1-D or 2-D array: a
        C-contiguous float32 array is read in place (do not write to it from
        another thread meanwhile), anything else is first converted to
        float32; a 1-D array of length n is n rows of one column. The
        interpreter lock is released for the whole training. The losses are
        only printed; nothing is returned.

        Args:
            X: inputs, shape (n, features).
            y: targets, shape (n, outputs).
            epochs: the most passes over the data; no default. epochs <= 0
                checks the arguments and returns without training.
            batch_size: rows per mini-batch (default 32); the last one of an
                epoch is shorter when it does not divide n.
            tol: early stopping: an epoch loss (the mean of its mini-batch
                losses, penalties included) improves when it is lower than the
                best so far by more than tol (default 1e-4).
            n_iter_no_change: training stops after this many epochs in a row
                without an improvement (default 10); the parameters keep the
                values of the last step. Pass epochs to train for all epochs.
            verbose: print progress lines "Epoch 3 | Loss: 0.693147" (default
                True): every epoch when epochs < 20, otherwise every
                epochs // 10-th epoch and the last. Epochs count from 0.

        Raises:
            RuntimeError: another call on this model is running in another
                thread ("fit refused: another call on this Model is running in
                another thread."); the model is not compiled ("Model must be
                compiled before fitting."); the optimizer was compiled into
                another model since ("Optimizer is bound to another model;
                compile this model again.").
            ValueError: X and y have different row counts ("Number of samples
                in X and y must match."); batch_size < 1 ("batch_size must be
                at least 1, got 0."); X's width does not fit the first dense
                layer ("DenseLayer expects 4 input columns, got 3."); the
                output width differs from y's ("Model output has 2 columns for
                X of shape (5, 4), but y has shape (5, 3).").
            TypeError: an argument of the wrong type, or an array with 0 or
                more than 2 dimensions.
            MemoryError: a matrix larger than 2**31 - 1 elements, or memory
                exhausted.

        Every exception above is raised, in the order listed for RuntimeError
        and ValueError, before anything changes.
        """
    def predict(self, X: ArrayLike) -> NDArray[numpy.float32]:
        """One forward pass; touches no parameter, gradient or generator state.

        Needs no compile; a model without layers returns a copy of X as
        float32. With a SoftmaxCrossEntropyLoss model the outputs are logits.
        The interpreter lock is released during the pass, and calls of
        predict may overlap each other.

        Args:
            X: inputs, shape (rows, features); array-like as for fit.

        Returns:
            A new, writable, C-ordered float32 array of shape (rows, outputs).

        Raises:
            ValueError: X's width does not fit the first dense layer
                ("DenseLayer expects 4 input columns, got 3.").
            RuntimeError: fit, add or compile runs on this model in another
                thread ("predict refused: another call on this Model is
                running in another thread.").
            TypeError: X is not array-like, or has 0 or more than 2 dimensions.
            MemoryError: memory exhausted.
        """
