"""200 training steps of the engine against PyTorch on the CPU, the independent oracle.

Both start from the engine's initial weights (get_weights) and see the same
mini-batches in the same order: the engine shuffles with MT19937, and the
NumPy reference's Stream (numpy_reference.py) rebuilds the sample orders from
the same draws. PyTorch runs each configuration in
float64 (the reference) and in float32; the engine's distance from float64 is
held against float32 PyTorch's own distance from it.

Run as a script, this prints the worst distances over all configurations.
"""
import importlib.util
import itertools

import numpy as np
import pytest

import numpy_reference as ref
import vornix_core as vc

# PyTorch's CPU build exists only for some interpreters; `make test` runs this
# file again in .venv311, where it does.
if importlib.util.find_spec("torch") is None:
    pytest.skip("runs in .venv311 (make test-torch-agreement): no torch for this interpreter",
                allow_module_level=True)
import torch  # noqa: E402
torch.set_num_threads(1)  # tiny operands: a thread team only adds waiting

STEPS = 200
SEED = 2024
# (samples, batch_size): the batches per epoch divide 200; the last two have a short last batch.
SPLITS = [(64, 16), (64, 64), (50, 12), (30, 8)]
NETWORKS = [(6, 16, 3), (6, 24, 12, 4)]
CONFIGURATIONS = list(itertools.product(["sgd", "adam"], ["mse", "softmax"], [0.0, 1e-3], ["relu", "leaky"],
                                        NETWORKS, SPLITS[:2])) + \
    list(itertools.product(["sgd", "adam"], ["mse", "softmax"], [1e-3], ["relu"], NETWORKS[:1], SPLITS[2:]))
LEAKY_SLOPE = 0.1
LEARNING_RATES = {"sgd": 0.05, "adam": 0.01}
# The engine is a float32 implementation: its distance from float64 should be
# of the order of float32 PyTorch's, never far beyond it.
DRIFT_FACTOR = 20.0
DRIFT_FLOOR = 1e-6
# Where a sample's pre-activation passes close to a ReLU's kink, float32
# rounding decides on which side it falls, and training goes on along one of a
# few paths from there; the last bits of a product (which differ between
# instruction sets) are enough to switch. So float32's own distance is the
# worst over PyTorch float32 runs from the engine's initial weights and from
# copies of them one ulp apart.
PERTURBED_RUNS = 2


def batch_orders(stream, n, epochs):
    """For each epoch, the sample order the engine's shuffle leaves."""
    order = list(range(n))
    for _ in range(epochs):
        stream.shuffle(order)
        yield list(order)


def problem(loss, widths, n):
    rng = np.random.default_rng(7)
    x = rng.standard_normal((n, widths[0])).astype(np.float32)
    if loss == "mse":
        y = np.tanh(x[:, : widths[-1]] * 1.5).astype(np.float32)
    else:
        y = rng.dirichlet(np.ones(widths[-1]), size=n).astype(np.float32)  # probability targets
    return x, y


def train_engine(optimizer, loss, l2, activation, widths, n, batch_size):
    x, y = problem(loss, widths, n)
    vc.set_seed(SEED)
    model = vc.Model()
    dense = []
    for i, (k, c) in enumerate(zip(widths, widths[1:])):
        if i:
            model.add(vc.ReLULayer() if activation == "relu" else vc.LeakyReLULayer(LEAKY_SLOPE))
        dense.append(vc.DenseLayer(k, c))
        model.add(dense[-1])
    initial = [(layer.get_weights(), layer.get_bias()) for layer in dense]
    make = vc.SGD if optimizer == "sgd" else vc.Adam
    model.compile(make(LEARNING_RATES[optimizer]), vc.MSELoss() if loss == "mse" else vc.SoftmaxCrossEntropyLoss(),
                  vc.L2Regularizer(l2) if l2 else None)
    epochs = STEPS // -(-n // batch_size)
    model.fit(x, y, epochs=epochs, batch_size=batch_size, tol=-np.inf, n_iter_no_change=2**31 - 1, verbose=False)
    final = [(layer.get_weights(), layer.get_bias()) for layer in dense]
    return initial, final, epochs


def one_ulp_apart(params, rng):
    """Copies of the weights, each element moved by one ulp up, down or not at all."""
    moved = []
    for w, b in params:
        step = rng.integers(-1, 2, size=w.shape)
        w = np.where(step > 0, np.nextafter(w, np.float32(np.inf)),
                     np.where(step < 0, np.nextafter(w, np.float32(-np.inf)), w)).astype(np.float32)
        moved.append((w, b))
    return moved


def train_torch(dtype, initial, optimizer, loss, l2, activation, n, batch_size, epochs, x, y, start=None):
    """PyTorch's training from `start` (by default the engine's initial weights)."""
    layers = []
    for i, (w, b) in enumerate(initial if start is None else start):
        if i:
            layers.append(torch.nn.ReLU() if activation == "relu" else torch.nn.LeakyReLU(LEAKY_SLOPE))
        linear = torch.nn.Linear(*w.shape).to(dtype)
        with torch.no_grad():
            linear.weight.copy_(torch.from_numpy(w.T.copy()))
            linear.bias.copy_(torch.from_numpy(b[0].copy()))
        layers.append(linear)
    net = torch.nn.Sequential(*layers)
    rate = LEARNING_RATES[optimizer]
    if optimizer == "sgd":
        step = torch.optim.SGD(net.parameters(), lr=rate, weight_decay=l2)
    else:
        step = torch.optim.Adam(net.parameters(), lr=rate, betas=(0.9, 0.999), eps=1e-8, weight_decay=l2)
    x_t, y_t = torch.from_numpy(x).to(dtype), torch.from_numpy(y).to(dtype)

    stream = ref.Stream(SEED)
    for w, _ in initial:  # the layers' initialisation comes first in the stream
        assert np.array_equal(ref.glorot_weights(stream, *w.shape), w)
    for order in batch_orders(stream, n, epochs):
        # Scatter: sample i goes to row order[i].
        destination = torch.tensor(order)
        xs, ys = torch.empty_like(x_t), torch.empty_like(y_t)
        xs[destination], ys[destination] = x_t, y_t
        for start in range(0, n, batch_size):
            out = net(xs[start : start + batch_size])
            target = ys[start : start + batch_size]
            if loss == "mse":
                value = ((out - target) ** 2).sum(dim=1).mean()
            else:
                value = -(target * torch.log_softmax(out, dim=1)).sum(dim=1).mean()
            step.zero_grad()
            value.backward()
            step.step()
    linears = [m for m in net if isinstance(m, torch.nn.Linear)]
    return [(m.weight.detach().double().numpy().T, m.bias.detach().double().numpy()[None]) for m in linears]


def flat(params):
    return np.concatenate([np.asarray(p, np.float64).ravel() for pair in params for p in pair])


def distances(configuration):
    """(engine, worst float32 torch) relative distances from float64 torch after STEPS steps."""
    optimizer, loss, l2, activation, widths, (n, batch_size) = configuration
    initial, engine, epochs = train_engine(optimizer, loss, l2, activation, widths, n, batch_size)
    x, y = problem(loss, widths, n)
    run = dict(optimizer=optimizer, loss=loss, l2=l2, activation=activation, n=n, batch_size=batch_size,
               epochs=epochs, x=x, y=y)
    reference = flat(train_torch(torch.float64, initial, **run))
    scale = np.linalg.norm(reference)
    rng = np.random.default_rng(SEED)
    starts = [None] + [one_ulp_apart(initial, rng) for _ in range(PERTURBED_RUNS)]
    single = max(np.linalg.norm(flat(train_torch(torch.float32, initial, **run, start=start)) - reference)
                 for start in starts) / scale
    return np.linalg.norm(flat(engine) - reference) / scale, single


def configuration_id(configuration):
    optimizer, loss, l2, activation, widths, (n, batch_size) = configuration
    return f"{optimizer}-{loss}-l2={l2}-{activation}-{'x'.join(map(str, widths))}-n{n}b{batch_size}"


@pytest.mark.parametrize("configuration", CONFIGURATIONS, ids=configuration_id)
def test_engine_tracks_torch_float64_like_torch_float32(configuration):
    engine, single = distances(configuration)
    assert engine <= DRIFT_FACTOR * max(single, DRIFT_FLOOR), (engine, single)


if __name__ == "__main__":
    results = [(distances(c), c) for c in CONFIGURATIONS]
    (engine, _), worst = max(results, key=lambda r: r[0][0])
    single_worst = max(single for (_, single), _ in results)
    print(f"PyTorch agreement after {STEPS} steps over {len(CONFIGURATIONS)} configurations: "
          f"worst engine distance from torch float64 {engine:.3g} ({configuration_id(worst)}); "
          f"worst torch float32 distance from torch float64 {single_worst:.3g}")
