"""The shared generator as Python sees it: set_seed, DenseLayer's draws and the per-epoch shuffle."""
import json

import numpy as np
import pytest

import numpy_reference as ref
import vornix_core as vc


def test_reference_stream_is_the_standard_mt19937():
    # The standard requires the 10000th output of the default seed 5489 to be 4123659995.
    assert ref.Stream(5489).outputs(10000)[-1] == 4123659995


@pytest.mark.parametrize("seed, first_outputs", [
    (5489, [3499211612, 581869302, 3890346734]),
    (0, [2357136044, 2546248239, 3071714933]),
    (1, [1791095845, 4282876139, 3093770124]),
    (42, [1608637542, 3421126067, 4083286876]),
])
def test_reference_stream_first_outputs(seed, first_outputs):
    assert ref.Stream(seed).outputs(3).tolist() == first_outputs


@pytest.mark.parametrize("seed", [0, 42, 5489, 4294967295])
@pytest.mark.parametrize("shape", [(1, 1), (3, 2), (4, 3), (5, 17), (64, 10), (300, 200)])
def test_weights_are_glorot_draws_of_the_seeded_stream_bit_for_bit(seed, shape):
    vc.set_seed(seed)
    layer = vc.DenseLayer(*shape)
    weights = layer.get_weights()
    np.testing.assert_array_equal(weights, ref.glorot_weights(ref.Stream(seed), *shape))
    limit = np.sqrt(np.float32(6.0) / np.float32(sum(shape)))
    assert np.all((-limit <= weights) & (weights <= limit))
    np.testing.assert_array_equal(layer.get_bias(), np.zeros((1, shape[1]), np.float32))


def test_second_layer_continues_the_stream():
    vc.set_seed(9)
    first, second = vc.DenseLayer(2, 2).get_weights(), vc.DenseLayer(2, 2).get_weights()
    stream = ref.Stream(9)
    np.testing.assert_array_equal(first, ref.glorot_weights(stream, 2, 2))
    np.testing.assert_array_equal(second, ref.glorot_weights(stream, 2, 2))  # outputs 5 to 8
    assert not np.array_equal(first, second)


def test_reseeding_repeats_the_same_weights():
    vc.set_seed(77)
    first = [vc.DenseLayer(4, 3).get_weights() for _ in range(2)]
    vc.set_seed(77)
    again = [vc.DenseLayer(4, 3).get_weights() for _ in range(2)]
    np.testing.assert_array_equal(first, again)
    assert not np.array_equal(*first)


@pytest.mark.parametrize("shape", [(0, 5), (7, 0), (0, 0)])
def test_empty_layer_draws_nothing(shape, assert_stream_at):
    vc.set_seed(5)
    layer = vc.DenseLayer(*shape)
    assert layer.get_weights().shape == shape
    assert layer.get_bias().shape == (1, shape[1])
    assert_stream_at(5, 0)


@pytest.mark.parametrize("given, seed", [
    (0, 0), (4294967295, 4294967295), (True, 1), (False, 0), (np.uint32(7), 7), (np.int64(4294967295), 4294967295),
])
def test_set_seed_accepts_every_unsigned_32_bit_value(given, seed, assert_stream_at):
    vc.set_seed(given)
    assert_stream_at(seed, 0)


@pytest.mark.parametrize("seed", [-1, 4294967296, 1.0, np.float64(3.0), "3", None])
def test_set_seed_refusal_leaves_the_stream_where_it_was(seed, assert_stream_at):
    vc.set_seed(21)
    vc.DenseLayer(2, 2)
    with pytest.raises(TypeError, match=r"^set_seed\(\): incompatible function arguments"):
        vc.set_seed(seed)
    assert_stream_at(21, 4)


@pytest.mark.parametrize("n, epochs", [(0, 3), (1, 3), (2, 3), (70, 2), (5, 0), (5, -2)])
def test_fit_draws_exactly_the_shuffle_of_each_epoch(n, epochs, assert_stream_at):
    model = vc.Model()
    model.compile(vc.SGD(), vc.MSELoss())
    data = np.zeros((n, 1), np.float32)
    vc.set_seed(13)
    model.fit(data, data, epochs, batch_size=8, tol=-1.0, verbose=False)
    stream, order = ref.Stream(13), list(range(n))
    for _ in range(max(epochs, 0)):
        stream.shuffle(order)
    assert_stream_at(13, stream.drawn)


def test_shuffle_draws_again_after_a_rejected_output(assert_stream_at):
    # Large bounds reject the few outputs above their last whole block; over a
    # hundred thousand samples seed 3 meets such an output.
    n, seed = 100_000, 3
    stream = ref.Stream(seed)
    stream.shuffle(list(range(n)))
    assert stream.drawn > n - 1
    model = vc.Model()
    model.compile(vc.SGD(), vc.MSELoss())
    data = np.zeros((n, 1), np.float32)
    vc.set_seed(seed)
    model.fit(data, data, 1, batch_size=n, verbose=False)
    assert_stream_at(seed, stream.drawn)


WEIGHTS_OF_A_FRESH_PROCESS = """
import json, sys
import vornix_core as vc
if len(sys.argv) > 1:
    vc.set_seed(int(sys.argv[1]))
print(json.dumps(vc.DenseLayer(8, 8).get_weights().tolist()))
"""


def test_a_seed_gives_the_same_weights_in_every_process(run_python):
    weights = [json.loads(run_python(WEIGHTS_OF_A_FRESH_PROCESS, 42)) for _ in range(2)]
    expected = ref.glorot_weights(ref.Stream(42), 8, 8)
    for run in weights:
        np.testing.assert_array_equal(np.array(run, np.float32), expected)


def test_unseeded_processes_draw_different_weights(run_python):
    first, second = (json.loads(run_python(WEIGHTS_OF_A_FRESH_PROCESS)) for _ in range(2))
    assert first != second
