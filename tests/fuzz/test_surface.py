"""Hypothesis over the Python surface: arrays of every kind, sizes and arguments at their edges.

The oracle for every call: it returns a result of the right shape, or raises
TypeError, ValueError, RuntimeError or MemoryError. An array the binding has to
convert gives exactly what its np.ascontiguousarray(x, np.float32) copy gives,
and a NaN in a row comes out as NaN in that row.
"""
import math
import warnings

import numpy as np
from hypothesis import assume, given
from hypothesis import strategies as st

import vornix_core as vc
from conftest import count_case, examples

ALLOWED = (TypeError, ValueError, RuntimeError, MemoryError)
INT32_EDGES = [-(2**31) - 1, -(2**31), -1, 0, 1, 2, 3, 7, 2**31 - 1, 2**31]
SPECIAL_VALUES = [math.nan, math.inf, -math.inf, -0.0, 0.0, 1e-45, -1e-45, 1e-40, 3e38, -3e38, 1e39, 1.0, -2.5]
DTYPES = ["<f4", ">f4", "<f2", "<f8", ">f8", "?", "i1", "<i2", ">i4", "<i8", "u1", ">u2", "<u4", "<u8", "<c8", ">c16"]
LAYOUTS = ["c", "fortran", "reversed", "stepped", "broadcast", "readonly", "unaligned", "field"]


def quietly(call, *args, **kwargs):
    """The call's result, or the exception it raised; casting warnings are not its concern."""
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        try:
            return call(*args, **kwargs)
        except ALLOWED as error:
            return error


def laid_out(values, dtype, layout):
    """`values` (float64) as an array of `dtype` in memory arranged as `layout`."""
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        typed = values.astype(dtype)
    if typed.ndim == 0:
        return typed
    if layout == "fortran":
        return np.asfortranarray(typed)
    if layout == "reversed":
        return typed[::-1].copy()[::-1]
    if layout == "stepped":
        return np.repeat(typed, 2, axis=-1)[..., ::2]
    if layout == "broadcast":
        return np.broadcast_to(typed.reshape(-1)[:1], typed.shape) if typed.size else typed
    if layout == "readonly":
        typed.flags.writeable = False
        return typed
    if layout == "unaligned":
        buffer = np.zeros(typed.nbytes + 1, np.uint8)
        view = np.frombuffer(buffer.data, dtype=typed.dtype, count=typed.size, offset=1).reshape(typed.shape)
        view[...] = typed
        return view
    if layout == "field":
        record = np.zeros(typed.shape, dtype=[("pad", "u1"), ("value", typed.dtype)])
        record["value"] = typed
        return record["value"]
    return typed


@st.composite
def arrays(draw, rows=None, cols=None, ndim=None):
    ndim = draw(st.sampled_from([0, 1, 2, 2, 2, 3])) if ndim is None else ndim
    sides = [draw(st.integers(0, 6)) for _ in range(ndim)]
    if ndim >= 1 and rows is not None:
        sides[0] = rows
    if ndim >= 2 and cols is not None:
        sides[1] = cols
    elements = st.one_of(st.sampled_from(SPECIAL_VALUES), st.floats(-10, 10))
    values = np.array(draw(st.lists(elements, min_size=math.prod(sides), max_size=math.prod(sides))),
                      dtype=np.float64).reshape(sides)
    return laid_out(values, draw(st.sampled_from(DTYPES)), draw(st.sampled_from(LAYOUTS)))


@st.composite
def networks(draw, inputs):
    """(description, builder): 0 to 4 layers of widths 0 to 8, the first width
    usually, not always, equal to `inputs`; a builder makes a fresh copy."""
    width = inputs if draw(st.booleans()) else draw(st.integers(0, 8))
    description = []
    for _ in range(draw(st.integers(0, 4))):
        kind = draw(st.sampled_from(["dense", "dense", "relu", "leaky", "nested"]))
        if kind in ("dense", "nested"):
            out = draw(st.integers(0, 8))
            description.append((kind, width, out))
            width = out
        else:
            description.append((kind, draw(st.sampled_from([0.01, 0.5, -1.0]))))

    def build(seed):
        vc.set_seed(seed)
        model = vc.Model()
        for kind, a, *b in description:
            if kind == "dense":
                model.add(vc.DenseLayer(a, b[0]))
            elif kind == "nested":
                inner = vc.Sequential()
                inner.add(vc.DenseLayer(a, b[0]))
                inner.add(vc.ReLULayer())
                model.add(inner)
            elif kind == "relu":
                model.add(vc.ReLULayer())
            else:
                model.add(vc.LeakyReLULayer(a))
        return model

    return description, build


def dense_widths(description):
    return [(a, b[0]) for kind, a, *b in description if kind in ("dense", "nested")]


def same_outcome(converted, reference):
    if isinstance(reference, Exception):
        assert type(converted) is type(reference), (converted, reference)
    else:
        assert not isinstance(converted, Exception), converted
        assert converted.dtype == np.float32 and converted.shape == reference.shape
        assert np.array_equal(converted, reference, equal_nan=True)


@examples(2500)
@given(st.data())
def test_predict(data):
    count_case("predict")
    x = data.draw(arrays())
    description, build = data.draw(networks(x.shape[1] if x.ndim == 2 else 1))
    result = quietly(build(1).predict, x)
    if x.ndim not in (1, 2):
        assert isinstance(result, TypeError), result
        return
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        # ascontiguousarray returns a float32 array flagged C-contiguous as it
        # is, odd strides included; the copy has the plain strides.
        copy = np.ascontiguousarray(x, np.float32).copy()
    reference = quietly(build(1).predict, copy)
    same_outcome(result, reference)
    if isinstance(result, Exception):
        assert isinstance(result, ValueError), result  # only a width mismatch is left
        return

    matrix = copy.reshape(-1, 1) if copy.ndim == 1 else copy
    widths = dense_widths(description)
    expected_cols = widths[-1][1] if widths else matrix.shape[1]
    assert result.shape == (matrix.shape[0], expected_cols)
    assert result.flags.c_contiguous and result.flags.writeable
    if widths and min(min(w) for w in widths) > 0:
        # A NaN anywhere in a row reaches every output of that row.
        assert np.isnan(result[np.isnan(matrix).any(axis=1)]).all()
    elif not widths:
        assert np.array_equal(np.isnan(result), np.isnan(matrix))


FIT_ARGUMENTS = dict(
    epochs=st.sampled_from([-(2**31) - 1, -(2**31), -1, 0, 1, 2, 3, 2**31]),
    batch_size=st.sampled_from(INT32_EDGES),
    tol=st.sampled_from([-math.inf, -1.0, 0.0, 1e-4, 1e30, 1e39, math.inf, math.nan, 0]),
    n_iter_no_change=st.sampled_from(INT32_EDGES),
)


@examples(2500)
@given(st.data())
def test_fit(data):
    count_case("fit")
    rows = data.draw(st.integers(0, 6))
    x = data.draw(arrays(rows=rows if data.draw(st.booleans()) else None))
    y = data.draw(arrays(rows=rows if data.draw(st.booleans()) else None))
    description, build = data.draw(networks(x.shape[1] if x.ndim == 2 else 1))
    arguments = {name: data.draw(strategy, label=name) for name, strategy in FIT_ARGUMENTS.items()}
    if data.draw(st.booleans(), label="long run that early stopping ends"):
        arguments.update(epochs=2**31 - 1, tol=math.inf, n_iter_no_change=data.draw(st.integers(-1, 3)))
    optimizer = data.draw(st.sampled_from(["sgd", "adam", "sgd-nan", "adam-huge", "none"]))
    loss = data.draw(st.sampled_from([vc.MSELoss, vc.SoftmaxCrossEntropyLoss]))
    l2 = data.draw(st.sampled_from([None, 0.0, 1e-4, -1.0, math.inf]))

    def train(model, x, y):
        if optimizer != "none":
            rate = {"sgd": 0.01, "adam": 0.001, "sgd-nan": math.nan, "adam-huge": 1e30}[optimizer]
            make = vc.SGD if optimizer.startswith("sgd") else vc.Adam
            model.compile(make(rate), loss(), None if l2 is None else vc.L2Regularizer(l2))
        model.fit(x, y, verbose=False, **arguments)
        return model.predict(np.zeros((1, x.shape[1] if x.ndim == 2 else 1), np.float32))

    result = quietly(train, build(2), x, y)
    if x.ndim not in (1, 2) or y.ndim not in (1, 2):
        assert isinstance(result, TypeError), result
        return
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        x_copy, y_copy = np.ascontiguousarray(x, np.float32).copy(), np.ascontiguousarray(y, np.float32).copy()
    reference = quietly(train, build(2), x_copy, y_copy)
    same_outcome(result, reference)


LAYER_SIZES = [-(2**31) - 1, -(2**31), -1, 0, 1, 2, 8, 46341, 2**31 - 1, 2**31]


@examples(1200)
@given(st.sampled_from(LAYER_SIZES), st.sampled_from(LAYER_SIZES),
       st.one_of(st.sampled_from(SPECIAL_VALUES), st.floats()), st.integers(0, 3))
def test_layers(inputs, outputs, alpha, nesting):
    # Shapes that fit but are large would really be allocated and drawn; those
    # are the memory tests' business.
    assume(inputs < 0 or outputs < 0 or max(inputs, outputs) >= 2**31 or inputs * outputs > 2**31 - 1
           or (inputs * outputs <= 64 and outputs <= 64))
    count_case("layers")
    dense = quietly(vc.DenseLayer, inputs, outputs)
    if isinstance(dense, Exception):
        valid_int = all(-(2**31) <= v < 2**31 for v in (inputs, outputs))
        expected = TypeError if not valid_int else ValueError if min(inputs, outputs) < 0 else MemoryError
        assert type(dense) is expected, (inputs, outputs, dense)
        return
    weights, bias = dense.get_weights(), dense.get_bias()
    assert weights.shape == (inputs, outputs) and bias.shape == (1, outputs)
    assert not bias.any()
    if weights.size:
        limit = np.float32(math.sqrt(6.0 / (inputs + outputs)))
        assert np.all(np.abs(weights) <= limit)

    leaky = vc.LeakyReLULayer(alpha)  # any slope is taken as it is
    container = vc.Sequential()
    for _ in range(nesting):
        outer = vc.Sequential()
        outer.add(container)
        container = outer
    container.add(dense)
    container.add(leaky)
    assert isinstance(quietly(container.add, container), ValueError)
    model = vc.Model()
    model.add(container)
    if inputs <= 8:  # a wide layer of no outputs is valid, but its input would be large
        out = model.predict(np.full((2, inputs), 0.5, np.float32))
        assert out.shape == (2, outputs)
