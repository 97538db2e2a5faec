"""The systems under comparison, each training the same network the same way.

Every system trains a feed-forward stack of dense layers with ReLU between
them, Adam (learning rate 0.001) and softmax cross-entropy on float32 data, and
reshuffles the samples every epoch. Each one exposes the same three calls:
``build`` (a fresh, untrained network), ``fit`` (whole epochs, timed from the
outside) and ``predict`` (class scores for a float32 matrix).
"""

import importlib.util
import math
import warnings
from dataclasses import dataclass

import numpy as np

# The suite runs without PyTorch and says so. It is imported only by the
# processes that measure it, so that the others' imports and memory stay their own.
TORCH_INSTALLED = importlib.util.find_spec("torch") is not None

SEED = 20240501
LEARNING_RATE = 1e-3


@dataclass(frozen=True)
class Config:
    name: str
    sizes: tuple  # layer widths, input first: (64, 128, 10) is 64-128-10
    batch_size: int
    samples: int

    @property
    def label(self):
        return "-".join(map(str, self.sizes)) + f", batch {self.batch_size}"

    def training_flops_per_sample(self):
        """Multiply-adds (2 flops each) of one sample's forward and backward pass.

        Each dense layer costs one product forward and one for its weight
        gradient; every layer but the first also propagates a gradient to its
        input, which the first layer's input (the data) never needs.
        """
        products = [n_in * n_out for n_in, n_out in zip(self.sizes, self.sizes[1:])]
        return 2 * (2 * sum(products) + sum(products[1:]))


CONFIGS = (
    Config("a", (64, 128, 10), 32, 8192),
    Config("b", (784, 256, 128, 10), 64, 8192),
    Config("c", (784, 1024, 1024, 10), 256, 2048),
)


@dataclass
class Dataset:
    X: np.ndarray  # (samples, inputs) float32
    labels: np.ndarray  # (samples,) int64 class indices
    one_hot: np.ndarray  # (samples, classes) float32


def make_dataset(sizes, samples):
    """Gaussian inputs labelled by a fixed random linear teacher, so the task is learnable."""
    rng = np.random.default_rng(SEED)
    X = rng.standard_normal((samples, sizes[0]), dtype=np.float32)
    teacher = rng.standard_normal((sizes[0], sizes[-1]), dtype=np.float32)
    labels = np.argmax(X @ teacher, axis=1).astype(np.int64)
    one_hot = np.zeros((samples, sizes[-1]), dtype=np.float32)
    one_hot[np.arange(samples), labels] = 1.0
    return Dataset(X, labels, one_hot)


class Engine:
    name = "engine"

    def __init__(self):
        import vornix_core

        self.vc = vornix_core

    def build(self, sizes, batch_size):
        vc = self.vc
        vc.set_seed(SEED)
        self.batch_size = batch_size
        self.model = vc.Model()
        self.dense = []
        for k, (n_in, n_out) in enumerate(zip(sizes, sizes[1:])):
            if k:
                self.model.add(vc.ReLULayer())
            self.dense.append(vc.DenseLayer(n_in, n_out))
            self.model.add(self.dense[-1])
        self.model.compile(vc.Adam(LEARNING_RATE), vc.SoftmaxCrossEntropyLoss())

    def fit(self, data, epochs):
        # A tolerance of -inf never stops early: every finite loss "improves" on it.
        self.model.fit(data.X, data.one_hot, epochs, batch_size=self.batch_size,
                       tol=-math.inf, n_iter_no_change=epochs + 1, verbose=False)

    def predict(self, X):
        return self.model.predict(X)


class Torch:
    name = "PyTorch"

    def __init__(self):
        import torch

        self.torch = torch

    def build(self, sizes, batch_size):
        torch = self.torch
        nn = torch.nn
        torch.manual_seed(SEED)
        self.batch_size = batch_size
        layers = []
        for k, (n_in, n_out) in enumerate(zip(sizes, sizes[1:])):
            if k:
                layers.append(nn.ReLU())
            layers.append(nn.Linear(n_in, n_out))
        self.model = nn.Sequential(*layers)
        self.optimizer = torch.optim.Adam(self.model.parameters(), lr=LEARNING_RATE)
        self.loss_fn = nn.CrossEntropyLoss()

    def fit(self, data, epochs):
        torch = self.torch
        X = torch.from_numpy(data.X)
        labels = torch.from_numpy(data.labels)
        n = X.shape[0]
        for _ in range(epochs):
            order = torch.randperm(n)
            shuffled_x, shuffled_labels = X[order], labels[order]
            for start in range(0, n, self.batch_size):
                stop = start + self.batch_size
                self.optimizer.zero_grad()
                loss = self.loss_fn(self.model(shuffled_x[start:stop]), shuffled_labels[start:stop])
                loss.backward()
                self.optimizer.step()

    def predict(self, X):
        with self.torch.inference_mode():
            return self.model(self.torch.from_numpy(X)).numpy()


class ScikitLearn:
    name = "scikit-learn"

    def build(self, sizes, batch_size):
        from sklearn.neural_network import MLPClassifier

        self.make = lambda epochs: MLPClassifier(
            hidden_layer_sizes=sizes[1:-1], activation="relu", solver="adam", alpha=0.0,
            batch_size=batch_size, learning_rate_init=LEARNING_RATE, max_iter=epochs,
            shuffle=True, random_state=SEED, tol=0.0, n_iter_no_change=epochs + 1)
        self.model = None

    def fit(self, data, epochs):
        from sklearn.exceptions import ConvergenceWarning

        # max_iter is the epoch count here, so reaching it is the point, not a warning.
        self.model = self.make(epochs)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            self.model.fit(data.X, data.labels)

    def predict(self, X):
        return self.model.predict_proba(X)


class NumPy:
    """The same step written directly in NumPy float32: the floor to clear."""

    name = "NumPy"

    def build(self, sizes, batch_size):
        rng = np.random.default_rng(SEED)
        self.rng = rng
        self.batch_size = batch_size
        self.weights = []  # (in, out) each
        self.biases = []  # (out,) each
        for n_in, n_out in zip(sizes, sizes[1:]):
            limit = np.float32(math.sqrt(6.0 / (n_in + n_out)))
            self.weights.append(rng.uniform(-limit, limit, (n_in, n_out)).astype(np.float32))
            self.biases.append(np.zeros(n_out, dtype=np.float32))
        self.params = self.weights + self.biases
        self.m = [np.zeros_like(p) for p in self.params]
        self.v = [np.zeros_like(p) for p in self.params]
        self.t = 0

    def forward(self, X):
        """Returns the logits and the input of every layer."""
        inputs = []
        h = X
        for k, (W, b) in enumerate(zip(self.weights, self.biases)):
            if k:
                h = np.maximum(h, 0.0)
            inputs.append(h)
            h = h @ W + b
        return h, inputs

    def step(self, x, y):
        logits, inputs = self.forward(x)  # (batch, classes)
        shifted = logits - logits.max(axis=1, keepdims=True)
        probabilities = np.exp(shifted)
        probabilities /= probabilities.sum(axis=1, keepdims=True)
        dz = (probabilities - y) / np.float32(x.shape[0])
        dweights, dbiases = [], []
        for k in reversed(range(len(self.weights))):
            dweights.append(inputs[k].T @ dz)
            dbiases.append(dz.sum(axis=0))
            if k:
                dz = (dz @ self.weights[k].T) * (inputs[k] > 0)
        self.adam(dweights[::-1] + dbiases[::-1])

    def adam(self, grads, beta1=0.9, beta2=0.999, epsilon=1e-8):
        self.t += 1
        c1 = np.float32(1.0 - beta1**self.t)
        c2 = np.float32(1.0 - beta2**self.t)
        for p, g, m, v in zip(self.params, grads, self.m, self.v):
            m *= beta1
            m += (1.0 - beta1) * g
            v *= beta2
            v += (1.0 - beta2) * (g * g)
            p -= LEARNING_RATE * (m / c1) / (np.sqrt(v / c2) + epsilon)

    def fit(self, data, epochs):
        n = data.X.shape[0]
        for _ in range(epochs):
            order = self.rng.permutation(n)
            shuffled_x, shuffled_y = data.X[order], data.one_hot[order]
            for start in range(0, n, self.batch_size):
                stop = start + self.batch_size
                self.step(shuffled_x[start:stop], shuffled_y[start:stop])

    def predict(self, X):
        return self.forward(X)[0]


class OnnxRuntime:
    """ONNX Runtime predicting with the engine's weights, exported as a graph
    of Gemm and Relu nodes. It trains nothing itself: fit trains the engine's
    model and exports what that learned."""

    name = "ONNX Runtime"

    def __init__(self, threads="default"):
        import onnxruntime

        self.ort = onnxruntime
        self.options = onnxruntime.SessionOptions()
        # Its own thread pool ignores OMP_NUM_THREADS; left alone, it takes one thread per physical core.
        if threads == "1":
            self.options.intra_op_num_threads = 1
            self.options.inter_op_num_threads = 1
        self.engine = Engine()

    def build(self, sizes, batch_size):
        self.engine.build(sizes, batch_size)
        self.export()

    def fit(self, data, epochs):
        self.engine.fit(data, epochs)
        self.export()

    def export(self):
        from onnx import TensorProto, helper, numpy_helper

        nodes, weights = [], []
        h = "X"
        for k, layer in enumerate(self.engine.dense):
            if k:
                nodes.append(helper.make_node("Relu", [h], [f"relu{k}"]))
                h = f"relu{k}"
            weights += [numpy_helper.from_array(layer.get_weights(), f"W{k}"),
                        numpy_helper.from_array(layer.get_bias().reshape(-1), f"b{k}")]
            out = "Y" if k == len(self.engine.dense) - 1 else f"dense{k}"
            nodes.append(helper.make_node("Gemm", [h, f"W{k}", f"b{k}"], [out]))
            h = out
        n_in = self.engine.dense[0].get_weights().shape[0]
        n_out = self.engine.dense[-1].get_bias().shape[1]
        graph = helper.make_graph(nodes, "mlp", [helper.make_tensor_value_info("X", TensorProto.FLOAT, [None, n_in])],
                                  [helper.make_tensor_value_info("Y", TensorProto.FLOAT, [None, n_out])], weights)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
        self.session = self.ort.InferenceSession(model.SerializeToString(), self.options,
                                                 providers=["CPUExecutionProvider"])

    def predict(self, X):
        return self.session.run(["Y"], {"X": X})[0]


def _jax_peer(name):
    def make():
        import jax_peers

        return getattr(jax_peers, name)()

    return make


# The systems whose training is timed, and those whose predictions are (ONNX Runtime only predicts).
TRAINER_NAMES = ("engine", "PyTorch", "scikit-learn", "NumPy", "JAX (jit step)", "JAX (scan)")
PREDICTOR_NAMES = ("engine", "PyTorch", "scikit-learn", "NumPy", "ONNX Runtime")
SYSTEMS = {"engine": Engine, "PyTorch": Torch, "scikit-learn": ScikitLearn, "NumPy": NumPy,
           "JAX (jit step)": _jax_peer("JaxStep"), "JAX (scan)": _jax_peer("JaxScan"), "ONNX Runtime": OnnxRuntime}
# Only PyTorch is optional: the others are in every venv that runs the suite.
TRAINERS = tuple(name for name in TRAINER_NAMES if name != "PyTorch" or TORCH_INSTALLED)
PREDICTORS = tuple(name for name in PREDICTOR_NAMES if name != "PyTorch" or TORCH_INSTALLED)


def make_systems(names, threads="default"):
    """Fresh instances of the named systems; ONNX Runtime takes its thread count at construction."""
    return [SYSTEMS[name](threads) if name == "ONNX Runtime" else SYSTEMS[name]() for name in names]
