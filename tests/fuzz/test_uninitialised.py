"""Hypothesis over objects whose __init__ never ran, mixed with working ones.

A drawn sequence of steps builds, compiles, trains and runs a model; in any
step an object may be a blank made by cls.__new__(cls), as self or as an
argument. The oracle: a call that uses a blank raises TypeError naming the
blank's type, and changes nothing: the other steps give exactly what a twin
run that leaves out the blank steps gives.
"""
import numpy as np
from hypothesis import given
from hypothesis import strategies as st

import vornix_core as vc
from conftest import count_case, examples, fit_outcome

X = np.random.default_rng(3).normal(size=(6, 3)).astype(np.float32)
T = np.random.default_rng(4).normal(size=(6, 3)).astype(np.float32)
# Every layer keeps three columns, so any sequence of adds makes a network that fits X.
LAYERS = [(vc.DenseLayer, (3, 3)), (vc.ReLULayer, ()), (vc.LeakyReLULayer, (0.2,)), (vc.Sequential, ())]
COMPONENTS = [(vc.SGD, vc.Adam), (vc.MSELoss, vc.SoftmaxCrossEntropyLoss), (vc.L2Regularizer,)]


def made(cls, args, blank):
    return cls.__new__(cls) if blank else cls(*args)


def assert_refused(call, blank, *args):
    try:
        call(*args)
    except TypeError as error:
        assert str(error) == (
            f"vornix_core.{type(blank).__name__} object is uninitialised: its __init__ was never called"
        )
    else:
        raise AssertionError(f"{call} accepted a blank {type(blank).__name__}")


def run(sequence, with_blanks):
    """What the steps give; blank steps are refused, or left out of the twin run."""
    vc.set_seed(9)
    model = vc.Model()
    model.add(vc.DenseLayer(3, 3))
    dense = vc.DenseLayer(3, 3)
    model.add(dense)
    outcome = []
    for step, kind, choice, blank in sequence:
        blank = blank and step not in ("fit", "predict")
        if blank and not with_blanks:
            continue
        if step == "add":
            layer = made(*LAYERS[kind], blank)
            assert_refused(model.add, layer, layer) if blank else model.add(layer)
        elif step == "nest":
            # Either the container or the layer put in it is the blank.
            container = made(vc.Sequential, (), blank and choice == 0)
            layer = made(*LAYERS[1 + kind % 3], blank and choice == 1)
            if blank:
                assert_refused(vc.Sequential.add, container if choice == 0 else layer, container, layer)
            else:
                container.add(layer)
                model.add(container)
        elif step == "compile":
            picked = [made(kinds[choice % len(kinds)], (0.01,) if kinds[0] is vc.L2Regularizer else (),
                           blank and kind % 3 == slot) for slot, kinds in enumerate(COMPONENTS)]
            assert_refused(model.compile, picked[kind % 3], *picked) if blank else model.compile(*picked)
        elif step == "fit":
            outcome.append(fit_outcome(model, X, T))
        elif step == "predict":
            outcome.append(model.predict(X).tobytes())
        else:
            layer = made(vc.DenseLayer, (3, 3), True) if blank else dense
            for read in (vc.DenseLayer.get_weights, vc.DenseLayer.get_bias):
                assert_refused(read, layer, layer) if blank else outcome.append(read(layer).tobytes())
    blank_model = vc.Model.__new__(vc.Model)
    for method, args in (("add", (vc.ReLULayer(),)), ("compile", (vc.SGD(), vc.MSELoss())), ("fit", (X, T, 1)),
                         ("predict", (X,))):
        assert_refused(getattr(vc.Model, method), blank_model, blank_model, *args)
    outcome.append(model.predict(X).tobytes())
    return outcome


steps = st.lists(st.tuples(st.sampled_from(["add", "nest", "compile", "fit", "predict", "read"]),
                           st.integers(0, 3), st.integers(0, 1), st.booleans()), min_size=1, max_size=10)


@examples(600)
@given(steps)
def test_blanks_are_refused_and_change_nothing(sequence):
    count_case("uninitialised")
    assert run(sequence, with_blanks=True) == run(sequence, with_blanks=False)
