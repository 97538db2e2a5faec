"""Objects whose __init__ never ran (cls.__new__(cls)) hold no engine object.

Every method called on one, and every call given one as an argument, raises
TypeError naming its type; nothing is read or written through it. Each class
runs in a fresh interpreter, so that a call reaching garbage memory fails its
test instead of the run. Methods are found by name, so a method added later is
covered without a new row here.
"""
import pytest

CLASSES = ["Model", "DenseLayer", "ReLULayer", "LeakyReLULayer", "Sequential", "SGD", "Adam", "MSELoss",
           "SoftmaxCrossEntropyLoss", "L2Regularizer"]

SCENE = """
import sys
import numpy as np
import vornix_core as vc

name = sys.argv[1]
cls = getattr(vc, name)
message = f"vornix_core.{name} object is uninitialised: its __init__ was never called"
X = np.ones((4, 3), np.float32)


def refused(call, *args):
    try:
        call(*args)
    except TypeError as error:
        return str(error) == message
    return False


# Methods: whatever the arity, the call that gets its argument count right is
# refused for self before any argument is looked at.
methods = [m for m in vars(cls) if not m.startswith("_") or m == "__getstate__"]
for method in methods:
    outcomes = [refused(getattr(cls.__new__(cls), method), *[None] * count) for count in range(6)]
    assert any(outcomes), (method, outcomes)

# Arguments: every place that takes an object of this kind.
def uses(blank):
    if isinstance(blank, vc.Layer):
        yield vc.Model().add, blank
        yield vc.Sequential().add, blank
    if isinstance(blank, vc.Optimizer):
        yield vc.Model().compile, blank, vc.MSELoss()
    if isinstance(blank, vc.Loss):
        yield vc.Model().compile, vc.SGD(), blank
    if isinstance(blank, vc.Regularizer):
        yield vc.Model().compile, vc.SGD(), vc.MSELoss(), blank

for call, *args in uses(cls.__new__(cls)):
    assert refused(call, *args), call

# A refused object can still be initialised, and then works.
blank = cls.__new__(cls)
for method in methods:
    for count in range(6):
        refused(getattr(blank, method), *[None] * count)
blank.__init__(*{"DenseLayer": (3, 2)}.get(name, ()))
if name == "Model":
    blank.add(vc.DenseLayer(3, 2))
    assert blank.predict(X).shape == (4, 2)
elif isinstance(blank, vc.Layer):
    model = vc.Model()
    model.add(blank)
    assert model.predict(X).shape[0] == 4
else:
    model = vc.Model()
    model.add(vc.DenseLayer(3, 2))
    slot = {vc.Optimizer: 0, vc.Loss: 1, vc.Regularizer: 2}
    components = [vc.SGD(), vc.MSELoss(), None]
    components[next(i for base, i in slot.items() if isinstance(blank, base))] = blank
    model.compile(*components)
    model.fit(X, np.zeros((4, 2), np.float32), 2, verbose=False)
print(len(methods), "methods")
"""


@pytest.mark.parametrize("name", CLASSES)
def test_uninitialised_instance_is_refused_with_type_error_everywhere(run_python, name):
    assert run_python(SCENE, name).endswith(" methods\n")


def test_every_class_is_covered():
    import vornix_core as vc

    concrete = {name for name, value in vars(vc).items()
                if isinstance(value, type) and name not in ("Layer", "Loss", "Regularizer", "Optimizer")}
    assert concrete == set(CLASSES)
