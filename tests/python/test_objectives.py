"""Losses and the L2 penalty, seen through fit: the epoch loss it prints and the step it causes.

Losses are not callable from Python. A model without layers reports the loss of
its input against the target. A dense layer fed zeros has logits equal to its
bias (zero at first), and its bias gradient is the column sum of the loss
gradient, so one SGD step with learning rate 1 exposes that gradient exactly.
"""
import numpy as np
import pytest

import numpy_reference as ref
import vornix_core as vc

SCE = vc.SoftmaxCrossEntropyLoss


def f32(rows):
    return np.array(rows, np.float32)


@pytest.mark.parametrize("loss, prediction, target, printed", [
    (vc.MSELoss, [[1, 2], [3, 4]], [[0, 0], [0, 0]], "15"),  # (1 + 4 + 9 + 16) / 2 rows, not / 4 elements
    (vc.MSELoss, [[1, 2], [3, 4]], [[1, 2], [3, 4]], "0"),
    (vc.MSELoss, [[1, -2, 3]], [[0, 0, 0]], "14"),  # one row: the plain sum of squares
    (vc.MSELoss, [[2.5, 2.5]], [[0, 0]], "12.5"),  # printed in general notation, 6 significant digits
    (vc.MSELoss, [[2 ** -8]], [[0]], "1.52588e-05"),  # 2^-16
    (SCE, [[0, 0]], [[1, 0]], "0.693147"),  # ln 2
    (SCE, [[1000, 0]], [[0, 1]], "1000"),  # shifted by the row maximum, so exp cannot overflow
    (SCE, [[1001, 1]], [[0, 1]], "1000"),  # a constant added to a row changes nothing
    (SCE, [[0, 0], [1000, 0]], [[1, 0], [0, 1]], "500.347"),  # (ln 2 + 1000) / 2: the mean over rows
    (SCE, [[0, 0, 0, 0]], [[0.25, 0.25, 0.25, 0.25]], "1.38629"),  # soft labels: ln 4
    (SCE, [[3, -1]], [[0, 0]], "0"),  # a zero target row adds nothing
])
def test_loss_of_a_model_without_layers(progress, loss, prediction, target, printed):
    model = vc.Model()
    model.compile(vc.SGD(), loss())
    model.fit(f32(prediction), f32(target), 1, batch_size=len(prediction))
    assert progress() == [(0, printed)]


@pytest.mark.parametrize("loss, target, printed, bias_gradient", [
    (vc.MSELoss, [[1, 2], [3, 4]], "15", [[-4, -6]]),  # column sums of 2 (0 - T) / 2
    (vc.MSELoss, [[1, -2, 3]], "14", [[-2, 4, -6]]),
    (SCE, [[1, 0]], "0.693147", [[-0.5, 0.5]]),  # softmax (0.5, 0.5) - target
    (SCE, [[0.25, 0.75]], "0.693147", [[0.25, -0.25]]),
    (SCE, [[0, 0]], "0", [[0.5, 0.5]]),  # a zero target row: its softmax / rows
    (SCE, [[1, 0], [1, 0]], "0.693147", [[-0.5, 0.5]]),  # two rows of (-0.5, 0.5) / 2
])
def test_loss_gradient_reaches_the_bias_exactly(progress, loss, target, printed, bias_gradient):
    target = f32(target)
    vc.set_seed(3)
    layer = vc.DenseLayer(3, target.shape[1])
    weights = layer.get_weights()
    model = vc.Model()
    model.add(layer)
    model.compile(vc.SGD(1.0), loss())
    model.fit(np.zeros((len(target), 3), np.float32), target, 1, batch_size=len(target))
    assert progress() == [(0, printed)]
    np.testing.assert_array_equal(layer.get_bias(), -f32(bias_gradient))
    np.testing.assert_array_equal(layer.get_weights(), weights)  # zero inputs give zero weight gradients


@pytest.mark.parametrize("l2", [0.5, 1e-4, 0.0, -0.25])
def test_l2_penalty_and_gradient_on_known_weights(progress, l2):
    # Zero inputs and targets leave the loss and its gradients at zero, so the
    # epoch loss is the penalty alone and the step is the penalty's gradient alone.
    vc.set_seed(8)
    layer = vc.DenseLayer(3, 2)
    weights = layer.get_weights()
    model = vc.Model()
    model.add(layer)
    model.compile(vc.SGD(0.1), vc.MSELoss(), vc.L2Regularizer(l2))
    zeros = np.zeros((4, 3), np.float32)
    model.fit(zeros, zeros[:, :2], 1, batch_size=4)
    l2 = np.float32(l2)
    penalty = l2 * np.float32(0.5) * np.sum(weights * weights, dtype=np.float32)
    [(epoch, printed)] = progress()
    assert float(printed) == pytest.approx(float(penalty), rel=1e-5, abs=1e-30)
    np.testing.assert_array_equal(layer.get_weights(), weights - (weights * l2) * np.float32(0.1))
    np.testing.assert_array_equal(layer.get_bias(), np.zeros((1, 2), np.float32))


def test_l2_penalises_biases_like_weights(progress):
    # Zero inputs keep every product exact, so the reference agrees bit for bit;
    # the targets move the bias off zero, where its penalty then shows.
    target = f32([[1, -2], [3, 0.5]])
    inputs = np.zeros((2, 3), np.float32)
    vc.set_seed(4)
    layer = vc.DenseLayer(3, 2)
    model = vc.Model()
    model.add(layer)
    model.compile(vc.SGD(0.1), vc.MSELoss(), vc.L2Regularizer(0.5))
    model.fit(inputs, target, 4, batch_size=2, tol=-1.0)

    stream = ref.Stream(4)
    dense = ref.Dense(stream, 3, 2)
    expected = ref.Model([dense], ref.SGD(0.1), ref.mse, ref.L2(0.5)).fit(stream, inputs, target, 4, batch_size=2,
                                                                         tol=-1.0)
    np.testing.assert_array_equal(layer.get_weights(), dense.weights.value)
    np.testing.assert_array_equal(layer.get_bias(), dense.bias.value)
    assert [float(loss) for _, loss in progress()] == pytest.approx([float(v) for v in expected], rel=1e-5)
