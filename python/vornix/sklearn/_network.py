"""The core network behind an estimator: its layers, its training set-up and its weights."""
from typing import List, Sequence, Tuple

import numpy as np
import vornix_core as vx

ACTIVATIONS = ("relu", "identity", "leaky_relu")


class Network:
    """A `vornix_core.Model` of dense layers with an activation between each two.

    `dense` holds the model's `DenseLayer` objects in order, so the weights can
    be read and written without walking the model's state. Pickling the
    network pickles the model and the list together, which keeps them shared.

    Parameters
    ----------
    layer_units : sequence of int
        Widths from the input to the output: ``[n_features, *hidden, n_outputs]``.
    activation : {"relu", "identity", "leaky_relu"}
        The layer between two dense layers; "identity" puts none.
    """

    def __init__(self, layer_units: Sequence[int], activation: str) -> None:
        self.model = vx.Model()
        self.dense: List[vx.DenseLayer] = []
        for index, (fan_in, fan_out) in enumerate(zip(layer_units[:-1], layer_units[1:])):
            # Each DenseLayer draws its Glorot-uniform weights from the shared generator.
            layer = vx.DenseLayer(int(fan_in), int(fan_out))
            self.model.add(layer)
            self.dense.append(layer)
            if index < len(layer_units) - 2:
                if activation == "relu":
                    self.model.add(vx.ReLULayer())
                elif activation == "leaky_relu":
                    self.model.add(vx.LeakyReLULayer())

    def compile(self, solver: str, learning_rate: float, squared_error: bool, l2: float) -> None:
        """Attaches the optimizer, the loss and, for a positive `l2`, the L2 penalty."""
        optimizer = vx.Adam(learning_rate) if solver == "adam" else vx.SGD(learning_rate)
        loss = vx.MSELoss() if squared_error else vx.SoftmaxCrossEntropyLoss()
        self.model.compile(optimizer, loss, vx.L2Regularizer(l2) if l2 > 0 else None)

    def weights(self) -> Tuple[List[np.ndarray], List[np.ndarray]]:
        """Copies of the weight matrices, (fan_in, fan_out), and of the biases, (fan_out,)."""
        return [layer.get_weights() for layer in self.dense], [layer.get_bias()[0] for layer in self.dense]

    def set_weights(self, coefs: Sequence[np.ndarray], intercepts: Sequence[np.ndarray]) -> None:
        """Copies weights into the layers; the optimizer keeps stepping the same storage."""
        for layer, coef, intercept in zip(self.dense, coefs, intercepts):
            layer.set_weights(coef)
            layer.set_bias(np.asarray(intercept, dtype=np.float32).reshape(1, -1))

    def squared_weight_sum(self) -> float:
        """The sum of the squared weights, biases left out, as scikit-learn's penalty counts them."""
        return sum(float(np.vdot(w, w)) for w in (layer.get_weights() for layer in self.dense))
