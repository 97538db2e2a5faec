"""Heap allocations of training, fitted as a + b * epochs + c * batches.

    LD_PRELOAD=build/alloc_hooks/libvornix_alloc_hooks.so python count_fit_allocations.py [--torch]

Counts every allocation between the start and the end of a fit call, over a
grid of epoch counts and batch sizes (all dividing the sample count, so no
epoch has a short last batch), and fits the three coefficients by least
squares. c is what one more mini-batch costs in the steady state. With
--torch, the same steps (forward, loss, backward, Adam step, zeroing the
gradients) are counted for PyTorch's float32 CPU training loop too.
"""
import argparse
import ctypes
import itertools

import numpy as np

import vornix_core as vc

SAMPLES = 256
EPOCHS = [1, 2, 4]
BATCH_SIZES = [256, 64, 32, 16]
WIDTHS = {"small": 16, "large": 512}

hooks = ctypes.CDLL(None)
hooks.alloc_hooks_disarm.restype = ctypes.c_long


def counted(call):
    hooks.alloc_hooks_arm(0)
    call()
    return hooks.alloc_hooks_disarm()


def data(width, loss):
    rng = np.random.default_rng(0)
    x = rng.standard_normal((SAMPLES, width)).astype(np.float32)
    if loss == "mse":
        y = rng.standard_normal((SAMPLES, width)).astype(np.float32)
    else:
        y = np.eye(width, dtype=np.float32)[rng.integers(0, width, size=SAMPLES)]
    return x, y


def engine_counts(width, loss):
    x, y = data(width, loss)
    vc.set_seed(0)
    model = vc.Model()
    for layer in (vc.DenseLayer(width, width), vc.ReLULayer(), vc.DenseLayer(width, width)):
        model.add(layer)
    model.compile(vc.Adam(1e-3), vc.MSELoss() if loss == "mse" else vc.SoftmaxCrossEntropyLoss())

    def fit(epochs, batch_size):
        return lambda: model.fit(x, y, epochs=epochs, batch_size=batch_size, tol=-np.inf, verbose=False)

    def counted_fit(epochs, batch_size):
        # A model keeps its last fit's tensors, shaped for that fit's batches:
        # an uncounted fit at this batch size first, so that the count is of
        # the steady state and not of reshaping them.
        fit(1, batch_size)()
        return counted(fit(epochs, batch_size))

    return [(e, e * SAMPLES // b, counted_fit(e, b)) for e, b in itertools.product(EPOCHS, BATCH_SIZES)]


def torch_counts(width, loss):
    import torch

    x, y = (torch.from_numpy(a) for a in data(width, loss))
    torch.manual_seed(0)
    net = torch.nn.Sequential(torch.nn.Linear(width, width), torch.nn.ReLU(), torch.nn.Linear(width, width))
    optimizer = torch.optim.Adam(net.parameters(), lr=1e-3)

    def objective(out, target):
        if loss == "mse":
            return ((out - target) ** 2).sum(dim=1).mean()
        return -(target * torch.log_softmax(out, dim=1)).sum(dim=1).mean()

    def train(epochs, batch_size):
        def run():
            for _ in range(epochs):
                order = torch.randperm(SAMPLES)
                xs, ys = x[order], y[order]
                for start in range(0, SAMPLES, batch_size):
                    optimizer.zero_grad()
                    objective(net(xs[start : start + batch_size]), ys[start : start + batch_size]).backward()
                    optimizer.step()

        return run

    train(1, SAMPLES)()
    return [(e, e * SAMPLES // b, counted(train(e, b))) for e, b in itertools.product(EPOCHS, BATCH_SIZES)]


def per_batch(rows):
    """Allocations per mini-batch at each batch size, from the 1- and 4-epoch runs."""
    n = {(e, batches // e): count for e, batches, count in rows}
    return [(n[4, SAMPLES // b] - n[1, SAMPLES // b]) / (3 * SAMPLES // b) for b in BATCH_SIZES]


def fit_coefficients(rows):
    design = np.array([[1.0, e, b] for e, b, _ in rows])
    counts = np.array([n for _, _, n in rows], dtype=np.float64)
    coefficients, *_ = np.linalg.lstsq(design, counts, rcond=None)
    residual = np.abs(design @ coefficients - counts).max()
    return coefficients, residual


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--torch", action="store_true", help="count PyTorch's training loop too")
    args = parser.parse_args()
    counters = [("engine", engine_counts)] + ([("torch", torch_counts)] if args.torch else [])
    sizes = " ".join(f"{b:>6}" for b in BATCH_SIZES)
    print(f"{'library':8} {'loss':8} {'width':>9} {'a':>8} {'b':>7} {'c':>7} {'residual':>8}"
          f"   per batch at batch size {sizes}")
    for (library, count), loss, (size, width) in itertools.product(counters, ["mse", "softmax"], WIDTHS.items()):
        rows = count(width, loss)
        (a, b, c), residual = fit_coefficients(rows)
        steady = " ".join(f"{v:6.2f}" for v in per_batch(rows))
        print(f"{library:8} {loss:8} {size + ' ' + str(width):>9} {a:8.1f} {b:7.2f} {c:7.2f} {residual:8.2f}"
              f"   {' ' * 24}{steady}")


if __name__ == "__main__":
    main()
