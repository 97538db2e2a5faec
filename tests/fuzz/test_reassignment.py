"""Hypothesis over __class__ and __bases__ reassignment and re-initialisation of live objects.

A drawn sequence of steps builds, compiles, trains and runs a model; between
them, any object of the run (a layer in the model, the optimizer, the loss,
the model itself, or a Python subclass instance) may be given another class,
engine or Python subclass of one, its class may be given another base, or it
may have its __init__ or __setstate__ called again with drawn arguments. The oracle: every such step between different
engine classes, and every second build, raises TypeError and changes nothing;
the other steps give exactly what a twin run without those steps gives.
"""
import numpy as np
from hypothesis import given
from hypothesis import strategies as st

import vornix_core as vc
from conftest import count_case, examples, fit_outcome

X = np.random.default_rng(5).normal(size=(6, 3)).astype(np.float32)
T = np.random.default_rng(6).normal(size=(6, 3)).astype(np.float32)
ENGINE = [vc.DenseLayer, vc.ReLULayer, vc.LeakyReLULayer, vc.Sequential, vc.Model, vc.SGD, vc.Adam, vc.MSELoss,
          vc.SoftmaxCrossEntropyLoss, vc.L2Regularizer]
SUBCLASSES = {cls: [type(f"{cls.__name__}Sub{k}", (cls,), {}) for k in range(2)] for cls in ENGINE}
TARGETS = ENGINE + [sub for subs in SUBCLASSES.values() for sub in subs]
ARGUMENTS = [(), (3, 3), (0.5,), (2, 5), (None,), ("x",), ((1,),)]


def engine_class(cls):
    return next(base for base in cls.__mro__ if base in ENGINE)


def meddle(obj, kind, target, arguments):
    """Reassigns or rebuilds `obj`; True when the step was allowed."""
    if kind == "reassign":
        allowed = engine_class(type(obj)) is engine_class(target) and type(obj) is not engine_class(type(obj))
        allowed = (allowed and target is not engine_class(target)) or target is type(obj)
        try:
            obj.__class__ = target
        except TypeError:
            assert not allowed, (type(obj), target)
            return False
        assert allowed, (type(obj), target)
        return True
    if kind == "rebase":
        # Only a Python subclass may take bases, and only its engine class's:
        # every other base would move all its instances to another class.
        cls = type(obj)
        allowed = cls is not engine_class(cls) and target is engine_class(cls)
        bases = cls.__bases__
        try:
            cls.__bases__ = (target,)
        except TypeError:
            assert not allowed and cls.__bases__ == bases, (cls, target)
            return False
        assert allowed and cls.__bases__ == bases, (cls, target)
        return False  # the same bases: nothing changed
    method = getattr(obj, kind)
    state = obj.__getstate__()
    try:
        method(*(arguments if kind == "__init__" else (state,)))
    except TypeError:
        assert obj.__getstate__().__repr__() == state.__repr__()
        return False
    raise AssertionError(f"{kind} rebuilt a live {type(obj).__name__}")


def run(sequence, with_meddling):
    vc.set_seed(13)
    dense = SUBCLASSES[vc.DenseLayer][0](3, 3)
    model = SUBCLASSES[vc.Model][0]()
    model.add(dense)
    model.add(vc.ReLULayer())
    optimizer, loss = vc.Adam(0.01), vc.MSELoss()
    outcome = []
    for step, which, target, arguments in sequence:
        objects = [dense, model, optimizer, loss]
        if step in ("reassign", "rebase", "__init__", "__setstate__"):
            if with_meddling and meddle(objects[which], step, TARGETS[target], ARGUMENTS[arguments]):
                # An allowed reassignment is between subclasses of one engine
                # class; the twin run does it too, so both go on alike.
                outcome.append(type(objects[which]).__name__)
            elif not with_meddling and step == "reassign":
                obj, new = objects[which], TARGETS[target]
                if new is type(obj) or (engine_class(type(obj)) is engine_class(new)
                                        and type(obj) is not engine_class(type(obj))
                                        and new is not engine_class(new)):
                    obj.__class__ = new
                    outcome.append(type(obj).__name__)
        elif step == "compile":
            model.compile(optimizer, loss)
        elif step == "fit":
            outcome.append(fit_outcome(model, X, T))
        else:
            outcome.append(model.predict(X).tobytes())
    outcome.append(model.predict(X).tobytes())
    outcome.append(dense.get_weights().tobytes())
    return outcome


steps = st.lists(st.tuples(st.sampled_from(["reassign", "rebase", "__init__", "__setstate__", "compile", "fit",
                                            "predict"]),
                           st.integers(0, 3), st.integers(0, len(TARGETS) - 1),
                           st.integers(0, len(ARGUMENTS) - 1)), min_size=1, max_size=10)


@examples(600)
@given(steps)
def test_reassignment_and_rebuilding_are_refused_and_change_nothing(sequence):
    count_case("reassignment")
    assert run(sequence, with_meddling=True) == run(sequence, with_meddling=False)
