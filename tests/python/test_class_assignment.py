"""__class__ assignment and a second __init__ or __setstate__ on engine objects.

CPython allows __class__ assignment between classes of the same layout, and
every engine class has the same one; the engine object inside would then be
read as another class's (a segmentation fault for a DenseLayer made a
Sequential). Assignment between different engine classes is refused with
TypeError, also between Python subclasses of them; between Python subclasses
of one engine class it stays allowed. A second __init__ or __setstate__ on a
built object is refused too, leaving it as it was. Each scene runs in a fresh
interpreter, so a crash fails its test, not the run.
"""
import pytest

MAKERS = {
    "DenseLayer": "vc.DenseLayer(3, 4)",
    "ReLULayer": "vc.ReLULayer()",
    "LeakyReLULayer": "vc.LeakyReLULayer(0.5)",
    "Sequential": "vc.Sequential()",
    "Model": "vc.Model()",
    "SGD": "vc.SGD(0.5)",
    "Adam": "vc.Adam(0.5)",
    "MSELoss": "vc.MSELoss()",
    "SoftmaxCrossEntropyLoss": "vc.SoftmaxCrossEntropyLoss()",
    "L2Regularizer": "vc.L2Regularizer(0.5)",
}

# What each class's object is used for once its class has been tried: a
# method of its own reaches the engine object.
USE = {
    "DenseLayer": "obj.get_weights()",
    "ReLULayer": "vc.Model().add(obj)",
    "LeakyReLULayer": "vc.Model().add(obj)",
    "Sequential": "obj.add(vc.ReLULayer())",
    "Model": "obj.add(vc.ReLULayer())",
    "SGD": "vc.Model().compile(obj, vc.MSELoss())",
    "Adam": "vc.Model().compile(obj, vc.MSELoss())",
    "MSELoss": "vc.Model().compile(vc.SGD(), obj)",
    "SoftmaxCrossEntropyLoss": "vc.Model().compile(vc.SGD(), obj)",
    "L2Regularizer": "vc.Model().compile(vc.SGD(), vc.MSELoss(), obj)",
}

ASSIGNMENT_SCENE = """
import sys
import vornix_core as vc

source, target = sys.argv[1], sys.argv[2]
makers, uses = eval(sys.argv[3]), eval(sys.argv[4])
obj = eval(makers[source])
before = obj.__getstate__()
for cls, name in ((getattr(vc, target), f"vornix_core.{target}"),
                  (type("Sub", (getattr(vc, target),), {}), "Sub")):
    try:
        obj.__class__ = cls
        raise AssertionError("assigned")
    except TypeError as refused:
        assert str(refused) == (f"__class__ assignment refused: an object of class vornix_core.{source} cannot "
                                f"become {name}; it may only change between Python subclasses of the same "
                                "vornix_core class."), str(refused)
assert type(obj) is getattr(vc, source) and obj.__class__ is getattr(vc, source)
assert obj.__getstate__() == before
exec(uses[source])
"""

PAIRS = [("DenseLayer", "Sequential"), ("ReLULayer", "DenseLayer"), ("Sequential", "DenseLayer"),
         ("LeakyReLULayer", "ReLULayer"), ("Model", "Sequential"), ("Sequential", "Model"), ("SGD", "Adam"),
         ("Adam", "SGD"), ("MSELoss", "SoftmaxCrossEntropyLoss"), ("L2Regularizer", "MSELoss"),
         ("DenseLayer", "Model")]


@pytest.mark.parametrize("source, target", PAIRS, ids=[f"{s}-to-{t}" for s, t in PAIRS])
def test_class_assignment_between_engine_classes_is_refused(run_python, source, target):
    run_python(ASSIGNMENT_SCENE, source, target, repr(MAKERS), repr(USE))


def test_python_subclasses_of_one_engine_class_may_trade_classes_and_others_may_not(run_python):
    run_python("""
        import numpy as np
        import vornix_core as vc

        class First(vc.DenseLayer):
            pass

        class Second(vc.DenseLayer):
            pass

        class Elsewhere(vc.Sequential):
            pass

        layer = First(3, 4)
        weights = layer.get_weights()
        layer.__class__ = Second
        assert type(layer) is Second and isinstance(layer, vc.DenseLayer)
        np.testing.assert_array_equal(layer.get_weights(), weights)
        for target in (Elsewhere, vc.Sequential, int):
            try:
                layer.__class__ = target
                raise AssertionError(target)
            except TypeError:
                pass
        assert type(layer) is Second
        try:
            layer.__class__ = 3
            raise AssertionError("a non-class assigned")
        except TypeError as refused:
            assert "must be set to a class" in str(refused)
        model = vc.Model()
        model.add(layer)
        np.testing.assert_array_equal(model.predict(np.ones((2, 3), np.float32)).shape, (2, 4))
    """)


ARGUMENTS = {"DenseLayer": "(3, 4)", "LeakyReLULayer": "(0.5,)", "SGD": "(0.5,)", "Adam": "(0.5,)",
             "L2Regularizer": "(0.5,)"}

REBUILD_SCENE = """
import pickle, sys
import vornix_core as vc

name, arguments = sys.argv[1], eval(sys.argv[2])
cls = getattr(vc, name)


class Sub(cls):
    def __init__(self, *args):
        super().__init__(*args)
        super().__init__(*args)


for obj in (cls(*arguments), ):
    before = obj.__getstate__()
    other = cls(*arguments).__getstate__()  # for a DenseLayer, other weights
    for method, args in (("__init__", arguments), ("__setstate__", (other,))):
        try:
            getattr(obj, method)(*args)
            raise AssertionError(method)
        except TypeError as refused:
            assert str(refused) == (f"vornix_core.{name} object is already initialised: {method} cannot build it "
                                    "again; create a new object"), str(refused)
        assert obj.__getstate__() == before, method
    # Through the class too, and for a subclass that builds twice.
    try:
        cls.__init__(obj, *arguments)
        raise AssertionError("class __init__")
    except TypeError:
        pass
    try:
        Sub(*arguments)
        raise AssertionError("subclass")
    except TypeError as refused:
        assert str(refused).startswith("Sub object is already initialised: __init__"), str(refused)
    # Building once is as before: pickling, copying, cls.__new__ then __setstate__.
    copy = pickle.loads(pickle.dumps(obj))
    assert type(copy) is cls and copy.__getstate__() == before
    blank = cls.__new__(cls)
    blank.__setstate__(other)
    assert blank.__getstate__() == other
"""


@pytest.mark.parametrize("name", MAKERS)
def test_a_second_init_or_setstate_is_refused_and_changes_nothing(run_python, name):
    run_python(REBUILD_SCENE, name, ARGUMENTS.get(name, "()"))


def test_a_subclass_whose_init_skips_the_engines_is_refused_at_its_first_use(run_python):
    # The engine classes' metaclass is Python's own type, so nothing checks at
    # construction that the engine's __init__ ran; the object holds no engine
    # object, and every use of it is refused as for cls.__new__(cls).
    run_python("""
        import vornix_core as vc

        class Skips(vc.DenseLayer):
            def __init__(self):
                pass

        layer = Skips()
        for use in (layer.get_weights, lambda: vc.Model().add(layer), lambda: vc.Sequential().add(layer)):
            try:
                use()
                raise AssertionError("used")
            except TypeError as refused:
                assert str(refused) == "Skips object is uninitialised: its __init__ was never called", refused
        vc.DenseLayer.__init__(layer, 2, 3)  # building it late works once
        assert layer.get_weights().shape == (2, 3)
    """)


# __bases__ of a Python subclass (or of an engine class) changes the class of
# all its instances at once. Refused towards every other engine class and
# towards a plain Python class, and a plain class may not take an engine class;
# a mixin beside the same engine class is allowed. After the refusals the
# instance still works as what it was built as.
BASES_SCENE = """
import sys
import vornix_core as vc

source = sys.argv[1]
makers, uses = eval(sys.argv[2]), eval(sys.argv[3])
engine = getattr(vc, source)
Sub = type("Sub", (engine,), {})
obj = eval(makers[source].replace(f"vc.{source}(", "Sub("))
before = obj.__getstate__()


class Plain:
    pass


def engine_classes(classes):
    return {c for base in classes for c in base.__mro__ if c.__module__ == "vornix_core"}


targets = [getattr(vc, name) for name in ["Layer", "Loss", "Regularizer", "Optimizer", *makers] if name != source]
engine_bases = engine.__bases__
for target in [*targets, type("EngineSub", (targets[0],), {}), Plain]:
    # The engine class itself is a heap type too.
    for cls, bases in ((Sub, (engine,)), (engine, engine_bases)):
        if (target,) == bases:
            continue  # DenseLayer's own base, Layer: nothing would change
        try:
            cls.__bases__ = (target,)
            raise AssertionError(f"{cls} took {target} as its base")
        except TypeError as refused:
            ours = (f"__bases__ assignment: the new bases of {'Sub' if cls is Sub else 'vornix_core.' + source} "
                    "derive from other vornix_core classes than its old ones; an object keeps the engine class it "
                    "was built as.")
            # Bases that keep the engine classes pass our check; CPython refuses
            # them in words of its own (layout, deallocator).
            theirs = engine_classes(bases) == engine_classes((target,))
            assert str(refused).startswith("__bases__ assignment: ") if theirs else str(refused) == ours, \
                str(refused)
        assert cls.__bases__ == bases
    assert type(obj) is Sub
assert obj.__getstate__() == before
exec(uses[source])

# Nor may a plain class take an engine class: its objects hold no engine object.
Bare = type("Bare", (Plain,), {})
bare = Bare()
try:
    Bare.__bases__ = (engine,)
    raise AssertionError("a plain class took an engine base")
except TypeError as refused:
    assert str(refused).startswith("__bases__ assignment: "), str(refused)
assert type(bare).__bases__ == (Plain,)


class Mixin:
    def kind(self):
        return "mixed"


Sub.__bases__ = (engine, Mixin)
assert obj.kind() == "mixed"
exec(uses[source])
"""


@pytest.mark.parametrize("source", MAKERS)
def test_bases_assignment_to_another_engine_class_is_refused(run_python, source):
    run_python(BASES_SCENE, source, repr(MAKERS), repr(USE))
