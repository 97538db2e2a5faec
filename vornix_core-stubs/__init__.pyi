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
        TypeError: a negative or larger integer, or a Python float or
            np.float64; the generator is left as it was. NumPy's other floats
            are truncated toward zero first: set_seed(np.float32(1.5)) is
            set_seed(1).
    """

# Python cannot create the four abstract bases (Layer, Loss, Regularizer,
# Optimizer): their __init__ is the binding library's catch-all, which raises
# TypeError "...: No constructor defined!".
class Layer:
    """The base class of all layers, for isinstance checks and annotations.

    Every object of vornix_core refuses new attributes (AttributeError), and
    one whose __init__ never ran (made by cls.__new__(cls)) raises TypeError
    ("vornix_core.DenseLayer object is uninitialised: its __init__ was never
    called") wherever it is used, as self or as an argument. Every class
    Python can create can be pickled and copied (copy.copy, copy.deepcopy).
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
                non-negative, got (-1, 2)."); nothing is drawn then.
            MemoryError: input_size * output_size exceeds 2**31 - 1.
            TypeError: a Python float or np.float64, a size beyond 32 bits,
                or the sizes passed by keyword. NumPy's other floats are
                truncated toward zero: DenseLayer(np.float32(2.5), 3) is
                DenseLayer(2, 3).

        During Model.fit and Model.predict an input whose width is not
        input_size raises ValueError ("DenseLayer expects 4 input columns,
        got 3.").
        """
    def get_weights(self) -> NDArray[numpy.float32]:
        """A copy of the weights, a new float32 array of shape (input_size, output_size).

        Writing to it changes nothing in the layer.
        Raises:
            RuntimeError: a fit in another thread trains a model holding the
                layer ("get_weights refused: this DenseLayer is in use by another
                call in another thread.").
        """
    def get_bias(self) -> NDArray[numpy.float32]:
        """A copy of the bias, a new float32 array of shape (1, output_size).

        Writing to it changes nothing in the layer.
        Raises:
            RuntimeError: a fit in another thread trains a model holding the
                layer ("get_bias refused: this DenseLayer is in use by another
                call in another thread.").
        """
    def set_weights(self, W: ArrayLike) -> None:
        """Copy W into the weights.

        W is converted as fit converts its arrays. The values go into the
        layer's existing storage, so a compiled model's optimizer keeps
        stepping them: the next fit starts from them, with Adam's moments as
        they were.

        Args:
            W: the new weights, shape (input_size, output_size).
        Raises:
            ValueError: a wrong shape, naming both ("DenseLayer.set_weights
                expects shape (4, 16), got (3, 16)."); nothing changes.
            RuntimeError: a fit in another thread trains a model holding the
                layer, or a predict runs through it ("set_weights refused: this
                DenseLayer is in use by another call in another thread.").
            TypeError: an argument that is not array-like.
        """
    def set_bias(self, b: ArrayLike) -> None:
        """Copy b into the bias.

        b is converted as fit converts its arrays, so a 1-D array is one
        column: give the (1, output_size) shape get_bias returns, not
        (output_size,). The values go into the layer's existing storage, so a
        compiled model's optimizer keeps stepping them.

        Args:
            b: the new bias, shape (1, output_size).
        Raises:
            ValueError: a wrong shape, naming both ("DenseLayer.set_bias
                expects shape (4, 16), got (3, 16)."); nothing changes.
            RuntimeError: a fit in another thread trains a model holding the
                layer, or a predict runs through it ("set_bias refused: this
                DenseLayer is in use by another call in another thread.").
            TypeError: an argument that is not array-like.
        """
    def __getstate__(self) -> object:
        """The state pickle saves: the tuple (1, input_size, output_size, weights,
        bias), its first item the format version. Weights and bias as
        bytes: float32 values, row-major, little-endian.

        Raises:
            RuntimeError: another call uses the object in another thread
                (for example "__getstate__ refused: another call on this Model is
                running in another thread.").
        """
    def __setstate__(self, state: object, /) -> None:
        """Build the object from a state (1, input_size, output_size, weights,
        bias) that __getstate__ returned, as pickle does on an object
        cls.__new__(cls) made. The whole state is checked before
        anything is built; on an object already built it does nothing.

        Args:
            state: the state tuple.

        Raises:
            TypeError: an item of the wrong Python type, naming the class and the
                item (for example "DenseLayer state must be a tuple, got list.").
            ValueError: a wrong value, an unknown version or a wrong item count
                (for example "DenseLayer state has version 2; this vornix_core
                reads version 1."); the object is left unbuilt.
        """
    def __reduce__(self) -> tuple[object, ...]:
        """(copyreg.__newobj__, (type(self),), self.__getstate__()).

        What pickle does for protocols 2 and up, given to every protocol, so
        that pickle, copy and joblib make the object with cls.__new__(cls)
        and then call __setstate__.
        """

class ReLULayer(Layer):
    """max(x, 0) elementwise; no parameters."""

    def __init__(self) -> None:
        """Make a ReLU layer."""
    def __getstate__(self) -> object:
        """The state pickle saves: the tuple (1,), its first item the format
        version.
        """
    def __setstate__(self, state: object, /) -> None:
        """Build the object from a state (1,) that __getstate__ returned, as
        pickle does on an object cls.__new__(cls) made. The whole state
        is checked before anything is built; on an object already built
        it does nothing.

        Args:
            state: the state tuple.

        Raises:
            TypeError: an item of the wrong Python type, naming the class and the
                item (for example "ReLULayer state must be a tuple, got list.").
            ValueError: a wrong value, an unknown version or a wrong item count
                (for example "ReLULayer state has version 2; this vornix_core
                reads version 1."); the object is left unbuilt.
        """
    def __reduce__(self) -> tuple[object, ...]:
        """(copyreg.__newobj__, (type(self),), self.__getstate__()).

        What pickle does for protocols 2 and up, given to every protocol, so
        that pickle, copy and joblib make the object with cls.__new__(cls)
        and then call __setstate__.
        """

class LeakyReLULayer(Layer):
    """x where x > 0, alpha * x elsewhere; no parameters."""

    def __init__(self, alpha: float = 0.009999999776482582) -> None:
        """Make a leaky ReLU layer.

        Args:
            alpha: the slope for x <= 0, rounded to single precision (default
                0.01); used as given, negative or above 1 included. It cannot
                be read back.
        """
    def __getstate__(self) -> object:
        """The state pickle saves: the tuple (1, alpha), its first item the format
        version. Alpha as a Python float.
        """
    def __setstate__(self, state: object, /) -> None:
        """Build the object from a state (1, alpha) that __getstate__ returned, as
        pickle does on an object cls.__new__(cls) made. The whole state
        is checked before anything is built; on an object already built
        it does nothing.

        Args:
            state: the state tuple.

        Raises:
            TypeError: an item of the wrong Python type, naming the class and the
                item (for example "LeakyReLULayer state must be a tuple, got list.").
            ValueError: a wrong value, an unknown version or a wrong item count
                (for example "LeakyReLULayer state has version 2; this vornix_core
                reads version 1."); the object is left unbuilt.
        """
    def __reduce__(self) -> tuple[object, ...]:
        """(copyreg.__newobj__, (type(self),), self.__getstate__()).

        What pickle does for protocols 2 and up, given to every protocol, so
        that pickle, copy and joblib make the object with cls.__new__(cls)
        and then call __setstate__.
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
    def __getstate__(self) -> object:
        """The state pickle saves: the tuple (1, layers), its first item the
        format version. Layers: a list of the children in the order
        added, repeats included.

        Raises:
            RuntimeError: another call uses the object in another thread
                (for example "__getstate__ refused: another call on this Model is
                running in another thread.").
        """
    def __setstate__(self, state: object, /) -> None:
        """Build the object from a state (1, layers) that __getstate__ returned,
        as pickle does on an object cls.__new__(cls) made. The whole
        state is checked before anything is built; on an object already
        built it does nothing.

        Args:
            state: the state tuple.

        Raises:
            TypeError: an item of the wrong Python type, naming the class and the
                item (for example "Sequential state must be a tuple, got list.").
            ValueError: a wrong value, an unknown version or a wrong item count
                (for example "Sequential state has version 2; this vornix_core
                reads version 1."); the object is left unbuilt.
        """
    def __reduce__(self) -> tuple[object, ...]:
        """(copyreg.__newobj__, (type(self),), self.__getstate__()).

        What pickle does for protocols 2 and up, given to every protocol, so
        that pickle, copy and joblib make the object with cls.__new__(cls)
        and then call __setstate__.
        """

class Loss:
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
    def __getstate__(self) -> object:
        """The state pickle saves: the tuple (1,), its first item the format
        version.
        """
    def __setstate__(self, state: object, /) -> None:
        """Build the object from a state (1,) that __getstate__ returned, as
        pickle does on an object cls.__new__(cls) made. The whole state
        is checked before anything is built; on an object already built
        it does nothing.

        Args:
            state: the state tuple.

        Raises:
            TypeError: an item of the wrong Python type, naming the class and the
                item (for example "MSELoss state must be a tuple, got list.").
            ValueError: a wrong value, an unknown version or a wrong item count
                (for example "MSELoss state has version 2; this vornix_core
                reads version 1."); the object is left unbuilt.
        """
    def __reduce__(self) -> tuple[object, ...]:
        """(copyreg.__newobj__, (type(self),), self.__getstate__()).

        What pickle does for protocols 2 and up, given to every protocol, so
        that pickle, copy and joblib make the object with cls.__new__(cls)
        and then call __setstate__.
        """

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
    def __getstate__(self) -> object:
        """The state pickle saves: the tuple (1,), its first item the format
        version.
        """
    def __setstate__(self, state: object, /) -> None:
        """Build the object from a state (1,) that __getstate__ returned, as
        pickle does on an object cls.__new__(cls) made. The whole state
        is checked before anything is built; on an object already built
        it does nothing.

        Args:
            state: the state tuple.

        Raises:
            TypeError: an item of the wrong Python type, naming the class and the
                item (for example "SoftmaxCrossEntropyLoss state must be a tuple, got list.").
            ValueError: a wrong value, an unknown version or a wrong item count
                (for example "SoftmaxCrossEntropyLoss state has version 2; this vornix_core
                reads version 1."); the object is left unbuilt.
        """
    def __reduce__(self) -> tuple[object, ...]:
        """(copyreg.__newobj__, (type(self),), self.__getstate__()).

        What pickle does for protocols 2 and up, given to every protocol, so
        that pickle, copy and joblib make the object with cls.__new__(cls)
        and then call __setstate__.
        """

class Regularizer:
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
    def __getstate__(self) -> object:
        """The state pickle saves: the tuple (1, l2), its first item the format
        version. L2 as a Python float.
        """
    def __setstate__(self, state: object, /) -> None:
        """Build the object from a state (1, l2) that __getstate__ returned, as
        pickle does on an object cls.__new__(cls) made. The whole state
        is checked before anything is built; on an object already built
        it does nothing.

        Args:
            state: the state tuple.

        Raises:
            TypeError: an item of the wrong Python type, naming the class and the
                item (for example "L2Regularizer state must be a tuple, got list.").
            ValueError: a wrong value, an unknown version or a wrong item count
                (for example "L2Regularizer state has version 2; this vornix_core
                reads version 1."); the object is left unbuilt.
        """
    def __reduce__(self) -> tuple[object, ...]:
        """(copyreg.__newobj__, (type(self),), self.__getstate__()).

        What pickle does for protocols 2 and up, given to every protocol, so
        that pickle, copy and joblib make the object with cls.__new__(cls)
        and then call __setstate__.
        """

class Optimizer:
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
    def __getstate__(self) -> object:
        """The state pickle saves: the tuple (1, learning_rate), its first item
        the format version. Learning_rate as a Python float; a
        standalone optimizer keeps no moments.
        """
    def __setstate__(self, state: object, /) -> None:
        """Build the object from a state (1, learning_rate) that __getstate__
        returned, as pickle does on an object cls.__new__(cls) made.
        The whole state is checked before anything is built; on an
        object already built it does nothing.

        Args:
            state: the state tuple.

        Raises:
            TypeError: an item of the wrong Python type, naming the class and the
                item (for example "SGD state must be a tuple, got list.").
            ValueError: a wrong value, an unknown version or a wrong item count
                (for example "SGD state has version 2; this vornix_core
                reads version 1."); the object is left unbuilt.
        """
    def __reduce__(self) -> tuple[object, ...]:
        """(copyreg.__newobj__, (type(self),), self.__getstate__()).

        What pickle does for protocols 2 and up, given to every protocol, so
        that pickle, copy and joblib make the object with cls.__new__(cls)
        and then call __setstate__.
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
    def __getstate__(self) -> object:
        """The state pickle saves: the tuple (1, learning_rate), its first item
        the format version. Learning_rate as a Python float; the
        moments and step count travel with the model it is compiled
        into, not with the optimizer alone.
        """
    def __setstate__(self, state: object, /) -> None:
        """Build the object from a state (1, learning_rate) that __getstate__
        returned, as pickle does on an object cls.__new__(cls) made.
        The whole state is checked before anything is built; on an
        object already built it does nothing.

        Args:
            state: the state tuple.

        Raises:
            TypeError: an item of the wrong Python type, naming the class and the
                item (for example "Adam state must be a tuple, got list.").
            ValueError: a wrong value, an unknown version or a wrong item count
                (for example "Adam state has version 2; this vornix_core
                reads version 1."); the object is left unbuilt.
        """
    def __reduce__(self) -> tuple[object, ...]:
        """(copyreg.__newobj__, (type(self),), self.__getstate__()).

        What pickle does for protocols 2 and up, given to every protocol, so
        that pickle, copy and joblib make the object with cls.__new__(cls)
        and then call __setstate__.
        """

class Model:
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
    def __getstate__(self) -> object:
        """The state pickle saves: the tuple (1, layers, compiled), its first item
        the format version. compiled is None before compile, else
        (optimizer, loss_fn, regularizer, training), training holding the
        optimizer's step count, positions and moments.

        Raises:
            RuntimeError: another call uses the object in another thread
                (for example "__getstate__ refused: another call on this Model is
                running in another thread.").
        """
    def __setstate__(self, state: object, /) -> None:
        """Build the object from a state (1, layers, compiled) that __getstate__
        returned, as pickle does on an object cls.__new__(cls) made.
        The whole state is checked before anything is built; on an
        object already built it does nothing.

        Args:
            state: the state tuple.

        Raises:
            TypeError: an item of the wrong Python type, naming the class and the
                item (for example "Model state must be a tuple, got list.").
            ValueError: a wrong value, an unknown version or a wrong item count
                (for example "Model state has version 2; this vornix_core
                reads version 1."); the object is left unbuilt.
        """
    def __reduce__(self) -> tuple[object, ...]:
        """(copyreg.__newobj__, (type(self),), self.__getstate__()).

        What pickle does for protocols 2 and up, given to every protocol, so
        that pickle, copy and joblib make the object with cls.__new__(cls)
        and then call __setstate__.
        """

