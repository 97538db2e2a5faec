"""Fit a noisy sine wave with vornix_core, using MSELoss and plain SGD.

The test error can approach, but not beat, the variance of the added noise.
"""
import sys

import numpy as np

import vornix_core as vc

NOISE = 0.1  # standard deviation of the noise added to sin(x)

data = np.random.default_rng(0)
x = data.uniform(-np.pi, np.pi, size=(1000, 1)).astype(np.float32)  # (samples, 1 feature)
y = (np.sin(x) + data.normal(scale=NOISE, size=x.shape)).astype(np.float32)  # (samples, 1 output)
x_train, y_train, x_test, y_test = x[:800], y[:800], x[800:], y[800:]

vc.set_seed(0)
model = vc.Model()
model.add(vc.DenseLayer(1, 32))
model.add(vc.ReLULayer())
model.add(vc.DenseLayer(32, 32))
model.add(vc.ReLULayer())
model.add(vc.DenseLayer(32, 1))
model.compile(vc.SGD(0.05), vc.MSELoss())

sys.stdout.flush()  # the engine writes its progress lines straight to the process's standard output
# Stops early once the epoch loss has not improved by more than tol (1e-4) for 10 epochs.
model.fit(x_train, y_train, 200, batch_size=16)

test_mse = float(np.mean((model.predict(x_test) - y_test) ** 2))
print(f"Test MSE: {test_mse:.4f} (noise floor: {NOISE ** 2:.4f})")
