"""A small NumPy float32 model of what vornix_core computes, for the tests to compare against.

It follows the engine step by step: the MT19937 stream and the two ways it is
turned into values, Glorot initialisation, the layers' forward and backward
passes, both losses, the L2 penalty, SGD and Adam, and the epoch loop with its
scatter shuffle, mini-batches and early stopping. Elementwise arithmetic rounds
to single precision in the engine's order; matrix products and sums use NumPy's
own summation order, so results agree with the engine bit for bit only where
no sum has more than two terms, and up to a tolerance elsewhere.
"""
import numpy as np

F32 = np.float32
MAX_OUTPUT = 0xFFFFFFFF


class Stream:
    """The standard MT19937 output sequence for `seed`, with the engine's draws.

    RandomState seeds its MT19937 from an integer with the standard
    initialisation (multiplier 1812433253), and a draw of the full 32-bit range
    takes exactly one output, unmasked: so its draws are the standard outputs.
    """

    def __init__(self, seed):
        self._state = np.random.RandomState(seed)
        self.drawn = 0

    def outputs(self, count):
        self.drawn += count
        return self._state.randint(0, 2**32, size=count, dtype=np.uint64).astype(np.uint32)  # (count,)

    def uniform_floats(self, low, high, count):
        # u = top 24 bits * 2^-24 is exact; then the product and the sum each round once.
        u = (self.outputs(count) >> 8).astype(F32) * F32(2.0**-24)
        return u * (F32(high) - F32(low)) + F32(low)

    def uniform_below(self, bound):
        while True:
            r = int(self.outputs(1)[0])
            if r // bound < MAX_OUTPUT // bound or MAX_OUTPUT % bound == bound - 1:
                return r % bound

    def shuffle(self, order):
        for k in range(1, len(order)):
            j = self.uniform_below(k + 1)
            order[k], order[j] = order[j], order[k]


def glorot_weights(stream, input_size, output_size):
    """The weights DenseLayer(input_size, output_size) draws, in row-major order."""
    limit = np.sqrt(F32(6.0) / F32(input_size + output_size))
    return stream.uniform_floats(-limit, limit, input_size * output_size).reshape(input_size, output_size)


class Param:
    def __init__(self, value):
        self.value = value
        self.grad = np.zeros_like(value)


class Dense:
    def __init__(self, stream, input_size, output_size):
        self.weights = Param(glorot_weights(stream, input_size, output_size))  # (in, out)
        self.bias = Param(np.zeros((1, output_size), F32))  # (1, out)

    def parameters(self):
        return [self.weights, self.bias]

    def forward(self, x):
        return x @ self.weights.value + self.bias.value

    def backward(self, x, grad_out):
        self.weights.grad += x.T @ grad_out
        self.bias.grad += grad_out.sum(axis=0, keepdims=True)
        return grad_out @ self.weights.value.T


class Relu:
    def parameters(self):
        return []

    def forward(self, x):
        return np.where(x < 0, F32(0), x)

    def backward(self, x, grad_out):
        return np.where(x > 0, grad_out, F32(0))


class LeakyRelu:
    def __init__(self, alpha):
        self.alpha = F32(alpha)

    def parameters(self):
        return []

    def forward(self, x):
        return np.where(x > 0, x, self.alpha * x)

    def backward(self, x, grad_out):
        return np.where(x > 0, grad_out, self.alpha * grad_out)


def mse(prediction, target):
    """Returns (loss, d loss / d prediction); the mean is over rows only."""
    n = F32(len(prediction))
    diff = prediction - target
    return np.sum(diff * diff, dtype=F32) / n, (diff * F32(2)) / n


def softmax_cross_entropy(prediction, target):
    n = F32(len(prediction))
    shifted = prediction - prediction.max(axis=1, keepdims=True)
    sums = np.exp(shifted).sum(axis=1, keepdims=True)
    log_likelihood = np.sum((shifted - np.log(sums)) * target, dtype=F32)
    return -log_likelihood / n, (np.exp(shifted) / sums - target) / n


class L2:
    def __init__(self, l2):
        self.l2 = F32(l2)

    def apply(self, params):
        penalty = F32(0)
        for p in params:
            p.grad[...] = p.value * self.l2 + p.grad
            penalty = penalty + (self.l2 * F32(0.5)) * np.sum(p.value * p.value, dtype=F32)
        return penalty


class SGD:
    def __init__(self, learning_rate):
        self.learning_rate = F32(learning_rate)

    def bind(self, params):
        self.params = list(params)

    def step(self):
        for p in self.params:
            p.value[...] = p.value - p.grad * self.learning_rate


class Adam:
    beta1, beta2, epsilon = F32(0.9), F32(0.999), F32(1e-8)

    def __init__(self, learning_rate):
        self.learning_rate = F32(learning_rate)

    def bind(self, params):
        self.params = list(params)
        self.m = [np.zeros_like(p.value) for p in self.params]
        self.v = [np.zeros_like(p.value) for p in self.params]
        self.t = 0

    def step(self):
        self.t += 1
        # Bias corrections: powers in double, rounded to single once per step.
        c1 = F32(1.0 - float(self.beta1) ** self.t)
        c2 = F32(1.0 - float(self.beta2) ** self.t)
        for p, m, v in zip(self.params, self.m, self.v):
            g = p.grad
            m[...] = (F32(1) - self.beta1) * g + self.beta1 * m
            v[...] = (g * g) * (F32(1) - self.beta2) + self.beta2 * v
            m_hat = m / c1
            v_hat = v / c2
            root = np.sqrt(v_hat.astype(np.float64)).astype(F32)
            p.value[...] = p.value - (m_hat * self.learning_rate) / (root + self.epsilon)


class Model:
    """A flat list of layers (a layer may appear twice), compiled at construction."""

    def __init__(self, layers, optimizer, loss, regularizer=None):
        self.layers = layers
        self.optimizer = optimizer
        self.loss = loss
        self.regularizer = regularizer
        self.params = [p for layer in layers for p in layer.parameters()]
        optimizer.bind(self.params)

    def predict(self, x):
        for layer in self.layers:
            x = layer.forward(x)
        return x

    def _train_batch(self, x, target, loss_sum):
        """Trains on one mini-batch; returns loss_sum plus its loss and penalty, added as the engine adds them."""
        inputs = []
        for layer in self.layers:
            inputs.append(x)
            x = layer.forward(x)
        loss, grad = self.loss(x, target)
        loss_sum = loss_sum + loss
        for layer, layer_input in reversed(list(zip(self.layers, inputs))):
            grad = layer.backward(layer_input, grad)
        if self.regularizer is not None:
            loss_sum = loss_sum + self.regularizer.apply(self.params)
        self.optimizer.step()
        for p in self.optimizer.params:
            p.grad[...] = 0
        return loss_sum

    def fit(self, stream, X, y, epochs, batch_size=32, tol=1e-4, n_iter_no_change=10):
        """Trains on n >= 1 samples; returns the epoch losses."""
        n = len(X)
        order = list(range(n))
        best_loss, epochs_without_improvement = F32(np.inf), 0
        epoch_losses = []
        for _ in range(epochs):
            stream.shuffle(order)
            # Scatter: row order[i] of each shuffled copy is row i of the input.
            shuffled_x, shuffled_y = np.empty_like(X), np.empty_like(y)
            shuffled_x[order], shuffled_y[order] = X, y
            loss_sum, batches = F32(0), 0
            for start in range(0, n, batch_size):
                stop = start + batch_size
                loss_sum = self._train_batch(shuffled_x[start:stop], shuffled_y[start:stop], loss_sum)
                batches += 1
            epoch_loss = loss_sum / F32(batches)
            epoch_losses.append(epoch_loss)
            if best_loss - epoch_loss > F32(tol):
                best_loss, epochs_without_improvement = epoch_loss, 0
            else:
                epochs_without_improvement += 1
                if epochs_without_improvement >= n_iter_no_change:
                    break
        return epoch_losses
