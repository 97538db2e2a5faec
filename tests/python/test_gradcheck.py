"""Central finite differences in float64 against the engine's gradients.

The engine's gradient is read through one full-batch SGD step. With a learning
rate that is a power of two, (W0 - W1) / lr is computed exactly in float64, so
the only error it adds to the engine's float32 gradient is the rounding of the
engine's own subtraction W0 - lr * g, which a large rate makes relatively small.

Each network is random: 1 to 4 dense layers of widths 1 to 32, ReLU and
LeakyReLU between them (and sometimes after the last), MSE or softmax
cross-entropy with one-hot or soft targets, a batch of 1 to 64 rows, with and
without L2. Rows whose pre-activations come within KINK_MARGIN of an
activation's kink are drawn again, since the gradient is not defined there.

Run as a script, this prints the worst normwise relative error.
"""
import numpy as np
import pytest

import vornix_core as vc

NETWORKS_PER_GROUP = 84  # 504 networks in all
LEARNING_RATE = 2.0**10
STEP = 1e-6
KINK_MARGIN = 1e-3
TOLERANCE = 1e-4  # float32 gradients of float32 forward passes; the worst seen is ~3e-7
GROUPS = [(loss, l2) for loss in ("mse", "softmax_one_hot", "softmax_soft") for l2 in (0.0, 0.01)]


def random_network(rng, loss):
    """Layer descriptions: ("dense", k, c), ("relu",) or ("leaky", alpha)."""
    depth = int(rng.integers(1, 5))
    widths = rng.integers(1, 33, size=depth + 1)
    if loss != "mse":
        widths[-1] = max(widths[-1], 2)  # one class has a softmax of 1 and no gradient
    architecture = []
    for i in range(depth):
        architecture.append(("dense", int(widths[i]), int(widths[i + 1])))
        if i < depth - 1 or rng.random() < 0.25:
            leaky = rng.random() >= 0.5
            architecture.append(("leaky", float(np.float32(rng.uniform(0.01, 0.5)))) if leaky else ("relu",))
    return architecture


def build_layers(architecture, seed):
    vc.set_seed(seed)
    layers = []
    for kind, *args in architecture:
        if kind == "dense":
            layers.append(vc.DenseLayer(*args))
        elif kind == "relu":
            layers.append(vc.ReLULayer())
        else:
            layers.append(vc.LeakyReLULayer(args[0]))
    return layers


def activate(spec_entry, z):
    if spec_entry[0] == "relu":
        return np.maximum(z, 0.0)
    return np.maximum(z, spec_entry[1] * z)  # the slopes drawn are below 1


def preactivations(architecture, params, x):
    """Every activation's float64 input for the batch x, in order."""
    found, a, p = [], x, iter(params)
    for entry in architecture:
        if entry[0] == "dense":
            w, b = next(p), next(p)
            a = a @ w + b
        else:
            found.append(a)
            a = activate(entry, a)
    return found, a


def batch_loss(loss, output, target):
    """Per-row sum averaged over rows; output may carry leading perturbation axes."""
    n = target.shape[0]
    if loss == "mse":
        return ((output - target) ** 2).sum(axis=(-2, -1)) / n
    shifted = output - output.max(axis=-1, keepdims=True)
    log_softmax = shifted - np.log(np.exp(shifted).sum(axis=-1, keepdims=True))
    return -(target * log_softmax).sum(axis=(-2, -1)) / n


def finite_difference_gradient(architecture, params, x, target, loss, l2):
    """Central differences of every parameter, all perturbations of one layer at once.

    Perturbing W[i, j] of a dense layer moves column j of its output by
    +-STEP * input[:, i]; perturbing b[j] moves it by +-STEP. The rest of the
    network then runs on a stack of perturbed outputs.
    """
    dense_positions = [i for i, entry in enumerate(architecture) if entry[0] == "dense"]
    grads, a = [], x
    for layer, position in enumerate(dense_positions):
        w, b = params[2 * layer], params[2 * layer + 1]
        k, c = w.shape
        z = a @ w + b  # (n, c)
        columns = np.concatenate([np.repeat(a.T, c, axis=0), np.ones((c, a.shape[0]))])  # (k*c + c, n)
        targets = np.concatenate([np.tile(np.arange(c), k), np.arange(c)])
        perturbations = np.arange(len(targets))
        losses = []
        for sign in (1.0, -1.0):
            out = np.repeat(z[None], len(targets), axis=0)  # (k*c + c, n, c)
            out[perturbations, :, targets] += sign * STEP * columns
            p = 2 * layer + 2
            for entry in architecture[position + 1 :]:
                if entry[0] == "dense":
                    w_next, b_next = params[p], params[p + 1]
                    out = (out.reshape(-1, w_next.shape[0]) @ w_next).reshape(out.shape[:2] + (-1,)) + b_next
                    p += 2
                else:
                    out = activate(entry, out)
            losses.append(batch_loss(loss, out, target))
        derivative = (losses[0] - losses[1]) / (2 * STEP)
        grads.append(derivative[: k * c].reshape(k, c) + l2 * w)
        grads.append(derivative[k * c :].reshape(1, c) + l2 * b)
        a = z
        for entry in architecture[position + 1 :]:
            if entry[0] == "dense":
                break
            a = activate(entry, a)
    return grads


def draw_inputs(rng, architecture, params, n):
    """A float32 batch none of whose pre-activations sits near a kink, or None.

    Rows near a kink are drawn again; a unit whose inputs are all zero for
    every row (a dead ReLU feeding it) never moves, and such a network is
    given up on.
    """
    k = architecture[0][1]
    x = rng.standard_normal((n, k)).astype(np.float32)
    for _ in range(100):
        found, _ = preactivations(architecture, params, x.astype(np.float64))
        near_kink = np.zeros(n, dtype=bool)
        for z in found:
            near_kink |= (np.abs(z) < KINK_MARGIN).any(axis=1)
        if not near_kink.any():
            return x
        x[near_kink] = rng.standard_normal((int(near_kink.sum()), k)).astype(np.float32)
    return None


def draw_targets(rng, loss, n, t):
    if loss == "mse":
        return rng.standard_normal((n, t)).astype(np.float32)
    if loss == "softmax_one_hot":
        return np.eye(t, dtype=np.float32)[rng.integers(0, t, size=n)]
    return rng.dirichlet(np.ones(t), size=n).astype(np.float32)


def check_network(seed, loss, l2):
    """Normwise relative error of one random network's engine gradient."""
    rng = np.random.default_rng(seed)
    architecture = random_network(rng, loss)
    layers = build_layers(architecture, seed)
    dense = [layer for layer in layers if isinstance(layer, vc.DenseLayer)]
    model = vc.Model()
    for layer in layers:
        model.add(layer)
    engine_loss = vc.MSELoss() if loss == "mse" else vc.SoftmaxCrossEntropyLoss()
    outputs = dense[-1].get_bias().shape[1]

    # Biases start at zero, which puts every unit fed only by dead ReLUs exactly
    # on a kink; one small step on unrelated data moves them off it.
    model.compile(vc.SGD(0.1), engine_loss)
    warm_up = rng.standard_normal((8, architecture[0][1])).astype(np.float32)
    model.fit(warm_up, draw_targets(rng, loss, 8, outputs), epochs=1, batch_size=8, verbose=False)

    params32 = [p for layer in dense for p in (layer.get_weights(), layer.get_bias())]
    params = [p.astype(np.float64) for p in params32]
    n = int(rng.integers(1, 65))
    x = draw_inputs(rng, architecture, params, n)
    if x is None:
        return None
    y = draw_targets(rng, loss, n, outputs)
    # The forward pass differentiated below is the engine's own.
    _, reference_output = preactivations(architecture, params, x.astype(np.float64))
    np.testing.assert_allclose(model.predict(x), reference_output, rtol=1e-4, atol=1e-5)

    model.compile(vc.SGD(LEARNING_RATE), engine_loss, vc.L2Regularizer(l2) if l2 else None)
    model.fit(x, y, epochs=1, batch_size=n, verbose=False)
    stepped = [p for layer in dense for p in (layer.get_weights(), layer.get_bias())]
    engine = np.concatenate([((p0.astype(np.float64) - p1) / LEARNING_RATE).ravel()
                             for p0, p1 in zip(params32, stepped)])
    numeric = np.concatenate([g.ravel() for g in
                              finite_difference_gradient(architecture, params, x.astype(np.float64),
                                                         y.astype(np.float64), loss, l2)])
    scale = np.linalg.norm(numeric)
    error = np.linalg.norm(engine - numeric) / scale if scale > 0 else np.linalg.norm(engine)
    return error, architecture, n


def worst_of_group(loss, l2, group_index):
    """(error, architecture, batch, seed) of the worst of NETWORKS_PER_GROUP networks."""
    results, seed = [], 10_000 * group_index
    while len(results) < NETWORKS_PER_GROUP:
        result = check_network(seed, loss, l2)
        if result is not None:
            results.append(result + (seed,))
        seed += 1
    return max(results, key=lambda r: r[0])


@pytest.mark.parametrize("loss, l2", GROUPS)
def test_engine_gradients_match_finite_differences(loss, l2):
    error, architecture, n, seed = worst_of_group(loss, l2, GROUPS.index((loss, l2)))
    assert error < TOLERANCE, f"seed {seed}: {architecture}, batch {n}: normwise relative error {error:.3g}"


if __name__ == "__main__":
    results = [worst_of_group(loss, l2, i) for i, (loss, l2) in enumerate(GROUPS)]
    error, architecture, n, seed = max(results, key=lambda r: r[0])
    print(f"gradient check: {NETWORKS_PER_GROUP * len(GROUPS)} networks, "
          f"worst normwise relative error {error:.3g} (seed {seed}, batch {n}, {architecture})")
