"""JAX on CPU training the suite's networks, timed two ways.

Both train the same network as the other systems (dense layers with ReLU
between them, Glorot-uniform weights and zero biases, Adam with PyTorch's
defaults at the suite's learning rate, mean softmax cross-entropy, a new
shuffle every epoch) with one jitted Adam step:

- ``JaxStep`` calls the jitted step once per mini-batch from a Python loop
  over each epoch's shuffled NumPy batches, as a training script usually does;
- ``JaxScan`` compiles a whole epoch, the shuffle included, as one
  ``jax.lax.scan`` over the mini-batches inside ``jax.jit``, so that Python
  and the dispatch of every step leave the loop: JAX at its best.

XLA's CPU client sizes its thread pool by the cores the process may run on
and ignores OMP_NUM_THREADS, so its one-thread figures come from a process
pinned to one core (run.py starts that process under taskset).
"""

import math

import jax
import jax.numpy as jnp
import numpy as np

from peers import LEARNING_RATE, SEED

# torch.optim.Adam's defaults, as the other systems use.
BETA1, BETA2, EPSILON = 0.9, 0.999, 1e-8


def forward(params, x):
    h = x
    for k, (W, b) in enumerate(params):
        if k:
            h = jax.nn.relu(h)
        h = h @ W + b
    return h


def loss(params, x, labels):
    log_probabilities = jax.nn.log_softmax(forward(params, x))
    return -jnp.mean(jnp.take_along_axis(log_probabilities, labels[:, None], axis=1))


def adam_step(state, x, labels):
    params, m, v, t = state
    grads = jax.grad(loss)(params, x, labels)
    t = t + 1.0
    m = jax.tree_util.tree_map(lambda m, g: BETA1 * m + (1.0 - BETA1) * g, m, grads)
    v = jax.tree_util.tree_map(lambda v, g: BETA2 * v + (1.0 - BETA2) * (g * g), v, grads)
    c1 = 1.0 - BETA1**t
    c2 = 1.0 - BETA2**t
    params = jax.tree_util.tree_map(lambda p, m, v: p - LEARNING_RATE * (m / c1) / (jnp.sqrt(v / c2) + EPSILON),
                                    params, m, v)
    return params, m, v, t


def epoch(state, key, X, labels, batch_size):
    """One shuffled epoch: a scan over the whole batches, then the short last one."""
    n = X.shape[0]
    order = jax.random.permutation(key, n)
    X, labels = X[order], labels[order]
    whole = n // batch_size * batch_size
    batches = (X[:whole].reshape(-1, batch_size, X.shape[1]), labels[:whole].reshape(-1, batch_size))
    state, _ = jax.lax.scan(lambda s, batch: (adam_step(s, *batch), None), state, batches)
    if whole < n:
        state = adam_step(state, X[whole:], labels[whole:])
    return state


# The state is donated: each step's new parameters and moments reuse the old ones' buffers.
jitted_step = jax.jit(adam_step, donate_argnums=0)
jitted_epoch = jax.jit(epoch, static_argnames="batch_size", donate_argnums=0)
jitted_forward = jax.jit(forward)


class JaxStep:
    name = "JAX (jit step)"
    # The first call of a shape compiles it: the suite warms such systems up once more before timing.
    compiles = True

    def build(self, sizes, batch_size):
        self.batch_size = batch_size
        # Drawn by NumPy: jax.random would compile a kernel for every new shape.
        self.rng = np.random.default_rng(SEED)
        params = []
        for n_in, n_out in zip(sizes, sizes[1:]):
            limit = math.sqrt(6.0 / (n_in + n_out))
            params.append((self.rng.uniform(-limit, limit, (n_in, n_out)).astype(np.float32),
                           np.zeros(n_out, np.float32)))
        moments = [[(np.zeros_like(W), np.zeros_like(b)) for W, b in params] for _ in range(2)]
        self.state = jax.device_put((params, *moments, np.float32(0.0)))
        self.key = jax.random.PRNGKey(SEED)

    def fit(self, data, epochs):
        n = data.X.shape[0]
        labels = data.labels.astype(np.int32)
        state = self.state
        for _ in range(epochs):
            order = self.rng.permutation(n)
            shuffled_x, shuffled_labels = data.X[order], labels[order]
            for start in range(0, n, self.batch_size):
                stop = start + self.batch_size
                state = jitted_step(state, shuffled_x[start:stop], shuffled_labels[start:stop])
        self.state = jax.block_until_ready(state)

    def predict(self, X):
        return np.asarray(jitted_forward(self.state[0], X))


class JaxScan(JaxStep):
    name = "JAX (scan)"

    def fit(self, data, epochs):
        # The data goes to the device once per fit, not once per epoch.
        X = jax.device_put(data.X)
        labels = jax.device_put(data.labels.astype(np.int32))
        state, key = self.state, self.key
        for _ in range(epochs):
            key, draw = jax.random.split(key)
            state = jitted_epoch(state, draw, X, labels, batch_size=self.batch_size)
        self.state, self.key = jax.block_until_ready(state), key
