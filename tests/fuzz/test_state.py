"""Hypothesis over __setstate__: valid states of every class, mutated.

Each case takes the state of a generated object and changes one thing in it:
an item replaced by a value of another type or at a range edge, an item
dropped or added, bytes cut short or grown, a version changed, a part that
holds the object itself. The oracle: __setstate__ on an instance whose
__init__ never ran either builds an object that works (it pickles, predicts
and trains, or refuses with the engine's own errors) or raises TypeError or
ValueError and leaves the instance unbuilt, so that a valid state still builds
it afterwards.
"""
import copy
import copyreg
import functools
import math
import pickle

import numpy as np
from hypothesis import given
from hypothesis import strategies as st

import vornix_core as vc
from conftest import count_case, examples

ENGINE_TYPES = (vc.Layer, vc.Loss, vc.Regularizer, vc.Optimizer, vc.Model)
REFUSALS = (TypeError, ValueError)
WIDTH = 3  # the input width of every generated network


def blank_of(cls):
    return cls.__new__(cls)


# Values put in place of an item: other types, range edges, other engine
# objects built or not. SELF stands for the instance being set.
SELF = object()
REPLACEMENTS = [
    None, True, False, 0, 1, 2, -1, 2**31 - 1, 2**31, 2**63 - 1, 2**63, 2**64, -(2**63) - 1, 10**30,
    0.0, -0.0, 1.5, math.nan, math.inf, -math.inf, 1e300, -1e39, 3.4e38,
    "", "1", b"", b"\x00", b"\x00\x00\x80\x3f", b"\x00" * 7, b"\x00" * 64, bytearray(4), memoryview(b"\x00" * 4),
    (), (1,), [], [1], {}, {1: 2}, np.float32(1.0), np.int64(1), np.zeros((1, 3), np.float32), np.zeros(4, np.uint8),
    SELF,
]
ENGINE_REPLACEMENTS = [
    lambda: vc.DenseLayer(3, 3), lambda: vc.DenseLayer(0, 0), vc.ReLULayer, vc.Sequential, vc.MSELoss,
    vc.SoftmaxCrossEntropyLoss, vc.L2Regularizer, vc.SGD, vc.Adam, vc.Model,
    lambda: blank_of(vc.DenseLayer), lambda: blank_of(vc.Adam), lambda: blank_of(vc.Sequential),
]


@st.composite
def dense_layers(draw, inputs=None, outputs=None):
    inputs = draw(st.integers(0, 4)) if inputs is None else inputs
    outputs = draw(st.integers(0, 4)) if outputs is None else outputs
    layer = vc.DenseLayer(inputs, outputs)
    special = st.sampled_from([0.0, -0.0, 1.0, -2.5, 1e-45, 3e38, math.nan, math.inf, -math.inf])
    if draw(st.booleans()):
        layer.set_weights(np.array(draw(st.lists(special, min_size=inputs * outputs, max_size=inputs * outputs)),
                                   np.float32).reshape(inputs, outputs))
    return layer


@st.composite
def networks(draw):
    """A Model on WIDTH inputs, perhaps compiled and trained, perhaps with a nested, shared layer."""
    model = vc.Model()
    width = WIDTH
    for _ in range(draw(st.integers(0, 3))):
        kind = draw(st.sampled_from(["dense", "relu", "leaky", "nested"]))
        if kind == "dense":
            out = draw(st.integers(1, 4))
            model.add(draw(dense_layers(width, out)))
            width = out
        elif kind == "relu":
            model.add(vc.ReLULayer())
        elif kind == "leaky":
            model.add(vc.LeakyReLULayer(draw(st.floats(-2, 2))))
        else:
            inner = vc.Sequential()
            square = draw(dense_layers(width, width))
            inner.add(square)
            inner.add(square)
            model.add(inner)
    if draw(st.booleans()):
        optimizer = draw(st.sampled_from([vc.SGD, vc.Adam]))(draw(st.sampled_from([1e-3, 0.1])))
        loss = draw(st.sampled_from([vc.MSELoss, vc.SoftmaxCrossEntropyLoss]))()
        regularizer = draw(st.sampled_from([None, vc.L2Regularizer(0.01)]))
        model.compile(optimizer, loss, regularizer)
        if draw(st.booleans()):
            X = np.linspace(-1, 1, 6 * WIDTH, dtype=np.float32).reshape(6, WIDTH)
            model.fit(X, np.full((6, width), 0.5, np.float32), epochs=2, batch_size=4, verbose=False)
    return model


def originals():
    return st.one_of(
        dense_layers(),
        st.builds(vc.ReLULayer),
        st.floats(allow_nan=True, width=32).map(vc.LeakyReLULayer),
        networks().map(lambda model: model.__getstate__()[1]).map(sequential_of),
        st.sampled_from([vc.MSELoss, vc.SoftmaxCrossEntropyLoss]).map(lambda cls: cls()),
        st.floats(width=32).map(vc.L2Regularizer),
        st.tuples(st.sampled_from([vc.SGD, vc.Adam]), st.floats(width=32)).map(lambda pair: pair[0](pair[1])),
        networks(),
    )


def sequential_of(layers):
    sequential = vc.Sequential()
    for layer in layers:
        sequential.add(layer)
    return sequential


def paths(value, prefix=()):
    """The path of every item inside the nested tuples and lists of a state."""
    for k, item in enumerate(value):
        yield prefix + (k,)
        if isinstance(item, (tuple, list)):
            yield from paths(item, prefix + (k,))


def rebuilt(value, path, change):
    """`value` with the item at `path` passed through change(container, index) -> new container."""
    if len(path) == 1:
        return change(value, path[0])
    items = list(value)
    items[path[0]] = rebuilt(value[path[0]], path[1:], change)
    return type(value)(items)


def replaced(new):
    return lambda container, k: type(container)([*container[:k], new, *container[k + 1:]])


def dropped(container, k):
    return type(container)([*container[:k], *container[k + 1:]])


def inserted(new):
    return lambda container, k: type(container)([*container[:k], new, *container[k:]])


@st.composite
def mutations(draw, state, blank):
    """A copy of `state` with one change, and a description of it."""
    where = draw(st.sampled_from(list(paths(state)) or [(0,)]))
    kind = draw(st.sampled_from(["replace", "replace_engine", "drop", "insert", "resize_bytes", "version"]))
    if kind == "version" or not state:
        new_version = draw(st.sampled_from([0, 2, -1, 2**64, 1.0, "1", None]))
        return (new_version, *state[1:]), f"version {new_version!r}"
    if kind in ("replace", "insert"):
        new = draw(st.sampled_from(REPLACEMENTS))
        new = blank if new is SELF else new
    else:
        new = draw(st.sampled_from(ENGINE_REPLACEMENTS))()
    target = state
    for k in where:
        target = target[k]
    if kind == "resize_bytes" and isinstance(target, bytes):
        delta = draw(st.sampled_from([-5, -4, -1, 1, 3, 4, 8]))
        new = target[:delta] if delta < 0 else target + b"\x7f" * delta
        kind = "replace"
    change = {"replace": replaced(new), "replace_engine": replaced(new), "resize_bytes": replaced(new),
              "drop": dropped, "insert": inserted(new)}[kind]
    return rebuilt(state, where, change), f"{kind} at {where}"


def exercise(obj):
    """Uses a freshly built object as a user would; only the engine's own refusals may come out."""
    assert pickle.loads(pickle.dumps(obj)).__getstate__() is not None
    if isinstance(obj, vc.Model):
        X = np.linspace(-1, 1, 4 * WIDTH, dtype=np.float32).reshape(4, WIDTH)
        try:
            out = obj.predict(X)
            obj.fit(X, np.zeros_like(out), epochs=1, batch_size=3, verbose=False)
        except (ValueError, RuntimeError):
            pass


@examples(3000)
@given(data=st.data())
def test_mutated_states_build_a_working_object_or_are_refused(data):
    original = data.draw(originals())
    cls = type(original)
    state = copy.deepcopy(original.__getstate__())  # fresh parts, as unpickling gives
    blank = blank_of(cls)
    mutated, change = data.draw(mutations(state, blank))
    try:
        blank.__setstate__(mutated)
    except REFUSALS as error:
        count_case("refused")
        assert str(error).startswith(f"{cls.__name__} state") or "Optimizer state" in str(error) \
            or "Model.add" in str(error) or "Sequential.add" in str(error) \
            or "DenseLayer bias" in str(error), (change, error)
        blank.__setstate__(state)  # still unbuilt, so a valid state builds it
        assert isinstance(blank.__getstate__(), tuple)
        return
    count_case("accepted")
    exercise(blank)


@examples(300)
@given(data=st.data())
def test_truncated_and_padded_states_are_refused(data):
    original = data.draw(originals())
    state = copy.deepcopy(original.__getstate__())
    cut = data.draw(st.integers(0, len(state) - 1))
    for broken in (state[:cut], state + (None,), list(state)):
        blank = blank_of(type(original))
        try:
            blank.__setstate__(broken)
        except REFUSALS:
            count_case("truncated")
        else:
            raise AssertionError(f"accepted {broken!r}")


def test_a_pickle_whose_sequential_holds_itself_is_refused():
    # Unpickles as Sequential.__new__(Sequential), then sets the state (1, [itself]).
    class Cyclic:
        def __reduce_ex__(self, protocol):
            return functools.partial(copyreg.__newobj__, vc.Sequential), (), (1, [self])

    crafted = pickle.dumps(Cyclic(), protocol=2)
    try:
        pickle.loads(crafted)
    except ValueError as error:
        assert "Sequential state item layers[0] (Sequential) is not built" in str(error)
    else:
        raise AssertionError("a Sequential holding itself was built")
