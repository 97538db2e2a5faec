"""Every refusal of __setstate__, with its exact message, and what it leaves behind.

Each row gives a state to an instance whose __init__ never ran. Refused, the
instance stays unbuilt: a valid state still builds it. (That a refused Model
state hands its optimizer no list is a C++ test: the list is not visible here.)
"""
import copy

import numpy as np
import pytest

import vornix_core as vc


def compiled_state(optimizer=None, **changes):
    """The state of a compiled, trained Model of one DenseLayer(3, 2), with items changed."""
    model = vc.Model()
    model.add(vc.DenseLayer(3, 2))
    model.compile(optimizer or vc.Adam(), vc.MSELoss())
    X = np.ones((4, 3), np.float32)
    model.fit(X, X[:, :2], epochs=1, verbose=False)
    version, layers, (opt, loss, regularizer, training) = copy.deepcopy(model.__getstate__())
    compiled = dict(optimizer=opt, loss_fn=loss, regularizer=regularizer, training=training)
    step_count, positions, moments = training
    parts = dict(step_count=step_count, positions=positions, moments=moments)
    for name, value in changes.items():
        if name in parts:
            parts[name] = value
        else:
            compiled[name] = value
    if "training" not in changes:
        compiled["training"] = (parts["step_count"], parts["positions"], parts["moments"])
    return version, layers, tuple(compiled.values())


DENSE = vc.DenseLayer(3, 4).__getstate__()
W, B = DENSE[3], DENSE[4]
TRAINING = compiled_state()[2][3]
DENSE_ITEMS = "(version, input_size, output_size, weights, bias)"

REFUSALS = [
    # id, class, state, exception, message
    ("not-a-tuple", vc.DenseLayer, list(DENSE), TypeError, "DenseLayer state must be a tuple, got list."),
    ("empty", vc.DenseLayer, (), ValueError, f"DenseLayer state is empty; expected {DENSE_ITEMS}."),
    ("version-str", vc.DenseLayer, ("1",) + DENSE[1:], TypeError,
     "DenseLayer state version must be an int, got str."),
    ("version-bool", vc.ReLULayer, (True,), TypeError, "ReLULayer state version must be an int, got bool."),
    ("version-2", vc.DenseLayer, (2,) + DENSE[1:], ValueError,
     "DenseLayer state has version 2; this vornix_core reads version 1."),
    ("version-huge", vc.MSELoss, (2**70,), ValueError,
     "MSELoss state has version 1180591620717411303424; this vornix_core reads version 1."),
    ("items-missing", vc.DenseLayer, DENSE[:3], ValueError,
     f"DenseLayer state has 3 items; expected 5: {DENSE_ITEMS}."),
    ("items-extra", vc.SoftmaxCrossEntropyLoss, (1, None), ValueError,
     "SoftmaxCrossEntropyLoss state has 2 items; expected 1: (version)."),
    ("size-float", vc.DenseLayer, (1, 3.0, 4, W, B), TypeError,
     "DenseLayer state item input_size must be an int, got float."),
    ("size-bool", vc.DenseLayer, (1, 3, True, W, B), TypeError,
     "DenseLayer state item output_size must be an int, got bool."),
    ("size-negative", vc.DenseLayer, (1, -1, 4, W, B), ValueError,
     "DenseLayer state item input_size must be between 0 and 2147483647, got -1."),
    ("size-2^31", vc.DenseLayer, (1, 3, 2**31, W, B), ValueError,
     "DenseLayer state item output_size must be between 0 and 2147483647, got 2147483648."),
    ("size-2^64", vc.DenseLayer, (1, 2**64, 4, W, B), ValueError,
     "DenseLayer state item input_size must be between 0 and 2147483647, got 18446744073709551616."),
    ("weights-bytearray", vc.DenseLayer, (1, 3, 4, bytearray(W), B), TypeError,
     "DenseLayer state item weights must be bytes, got bytearray."),
    ("weights-array", vc.DenseLayer, (1, 3, 4, np.zeros((3, 4), np.float32), B), TypeError,
     "DenseLayer state item weights must be bytes, got ndarray."),
    ("weights-short", vc.DenseLayer, (1, 3, 4, W[:24], B), ValueError,
     "DenseLayer state item weights holds 24 bytes; (3, 4) float32 values take 48."),
    ("bias-long", vc.DenseLayer, (1, 3, 4, W, B + b"\0"), ValueError,
     "DenseLayer state item bias holds 17 bytes; (1, 4) float32 values take 16."),
    ("alpha-int", vc.LeakyReLULayer, (1, 1), TypeError, "LeakyReLULayer state item alpha must be a float, got int."),
    ("alpha-beyond-float32", vc.LeakyReLULayer, (1, 1e300), ValueError,
     "LeakyReLULayer state item alpha is 1e+300, beyond the float32 range."),
    ("l2-str", vc.L2Regularizer, (1, "0.1"), TypeError, "L2Regularizer state item l2 must be a float, got str."),
    ("rate-none", vc.Adam, (1, None), TypeError, "Adam state item learning_rate must be a float, got NoneType."),
    ("rate-beyond-float32", vc.SGD, (1, -1e39), ValueError,
     "SGD state item learning_rate is -1e+39, beyond the float32 range."),
    ("layers-tuple", vc.Sequential, (1, (vc.ReLULayer(),)), TypeError,
     "Sequential state item layers must be a list, got tuple."),
    ("layer-of-another-class", vc.Sequential, (1, [vc.ReLULayer(), vc.ReLULayer(), vc.MSELoss()]), TypeError,
     "Sequential state item layers[2] must be a Layer, got MSELoss."),
    ("layer-not-built", vc.Sequential, (1, [vc.Sequential.__new__(vc.Sequential)]), ValueError,
     "Sequential state item layers[0] (Sequential) is not built: its state was never set, as happens in a "
     "state that holds itself."),
    ("model-layer-none", vc.Model, (1, [None], None), TypeError,
     "Model state item layers[0] must be a Layer, got NoneType."),
    ("compiled-list", vc.Model, (1, [], [vc.SGD(), vc.MSELoss(), None, None]), TypeError,
     "Model state item compiled must be None or a tuple, got list."),
    ("compiled-short", vc.Model, (1, [], (vc.SGD(), vc.MSELoss(), None)), ValueError,
     "Model state item compiled has 3 items; expected 4: (optimizer, loss_fn, regularizer, training)."),
    ("optimizer-a-loss", vc.Model, (1, [], (vc.MSELoss(), vc.MSELoss(), None, None)), TypeError,
     "Model state item optimizer must be an Optimizer, got MSELoss."),
    ("optimizer-none", vc.Model, (1, [], (None, vc.MSELoss(), None, None)), TypeError,
     "Model state item optimizer must be an Optimizer, got NoneType."),
    ("loss-a-regularizer", vc.Model, (1, [], (vc.SGD(), vc.L2Regularizer(), None, None)), TypeError,
     "Model state item loss_fn must be a Loss, got L2Regularizer."),
    ("regularizer-a-loss", vc.Model, (1, [], (vc.SGD(), vc.MSELoss(), vc.MSELoss(), None)), TypeError,
     "Model state item regularizer must be a Regularizer or None, got MSELoss."),
    ("optimizer-not-built", vc.Model, (1, [], (vc.Adam.__new__(vc.Adam), vc.MSELoss(), None, None)), ValueError,
     "Model state item optimizer (Adam) is not built: its state was never set, as happens in a state that "
     "holds itself."),
    ("training-list", vc.Model, compiled_state(training=list(TRAINING)), TypeError,
     "Model state item training must be None or a tuple, got list."),
    ("training-short", vc.Model, compiled_state(training=TRAINING[:2]), ValueError,
     "Model state item training has 2 items; expected 3: (step_count, positions, moments)."),
    ("step-count-negative", vc.Model, compiled_state(step_count=-1), ValueError,
     "Model state item step_count must be between 0 and 9223372036854775807, got -1."),
    ("step-count-for-sgd", vc.Model, compiled_state(vc.SGD(), step_count=3), ValueError,
     "Optimizer state step count must be 0 for an optimizer that keeps no state, got 3."),
    ("positions-tuple", vc.Model, compiled_state(positions=(0, 1)), TypeError,
     "Model state item positions must be a list, got tuple."),
    ("position-float", vc.Model, compiled_state(positions=[0, 1.0]), TypeError,
     "Model state item positions[1] must be an int, got float."),
    ("positions-repeated", vc.Model, compiled_state(positions=[1, 1]), ValueError,
     "Model state lists parameter position 1 at entry 1; positions must increase and lie below the model's 2 "
     "parameters."),
    ("position-beyond", vc.Model, compiled_state(positions=[0, 2]), ValueError,
     "Model state lists parameter position 2 at entry 1; positions must increase and lie below the model's 2 "
     "parameters."),
    ("moments-one-kind", vc.Model, compiled_state(moments=TRAINING[2][:1]), ValueError,
     "Optimizer state holds 1 kinds of moment; this optimizer keeps 2."),
    ("moments-for-sgd", vc.Model, compiled_state(vc.SGD(), moments=TRAINING[2]), ValueError,
     "Optimizer state holds 2 kinds of moment; this optimizer keeps 0."),
    ("moments-kind-tuple", vc.Model, compiled_state(moments=[tuple(TRAINING[2][0]), TRAINING[2][1]]), TypeError,
     "Model state item moments[0] must be a list, got tuple."),
    ("moment-str", vc.Model, compiled_state(moments=[TRAINING[2][0], ["", TRAINING[2][1][1]]]), TypeError,
     "Model state item moments[1][0] must be bytes, got str."),
    ("moment-partial-value", vc.Model, compiled_state(moments=[[TRAINING[2][0][0], b"\0" * 13], TRAINING[2][1]]),
     ValueError, "Model state item moments[0][1] holds 13 bytes, not a whole number of float32 values "
     "(at most 2147483647)."),
    ("moments-too-few", vc.Model, compiled_state(moments=[TRAINING[2][0][:1], TRAINING[2][1]]), ValueError,
     "Optimizer state holds 1 matrices of moment 0 for a list of 2 parameters."),
    ("moment-of-another-size", vc.Model, compiled_state(moments=[TRAINING[2][0], [b"\0" * 16, TRAINING[2][1][1]]]),
     ValueError, "Optimizer state moment 1 of parameter 0 holds 4 values; the parameter has shape (3, 2)."),
]


VALID = {vc.DenseLayer: DENSE, vc.Model: (1, [], None)}


@pytest.mark.parametrize("cls, state, error, message", [row[1:] for row in REFUSALS], ids=[row[0] for row in REFUSALS])
def test_setstate_refuses_with_its_message_and_leaves_the_instance_unbuilt(cls, state, error, message):
    blank = cls.__new__(cls)
    with pytest.raises(error) as refused:
        blank.__setstate__(state)
    assert str(refused.value) == message
    valid = VALID.get(cls) or cls().__getstate__()
    blank.__setstate__(valid)
    assert blank.__getstate__() == valid
