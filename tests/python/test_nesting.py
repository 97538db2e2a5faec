"""Sequentials nested to any depth: every walk over the tree and its destruction
keep their path on the heap, so depth costs no stack. Each scene runs in a
fresh interpreter, so that a stack overflow fails its test instead of the run;
some run on a thread whose stack is 256 KiB, where a walk recursing per level
would overflow within a few thousand levels."""

import pytest

DEPTH = 100_000

PREAMBLE = f"""
import threading
import numpy as np
import vornix_core as vc

DEPTH = {DEPTH}
rng = np.random.default_rng(0)
x = rng.standard_normal((64, 4)).astype(np.float32)
y = rng.standard_normal((64, 3)).astype(np.float32)

def chain_from_the_bottom(layer):
    chain = vc.Sequential()
    chain.add(layer)
    for _ in range(DEPTH - 1):
        outer = vc.Sequential()
        outer.add(chain)
        chain = outer
    return chain

def chain_from_the_top(layer):
    top = vc.Sequential()
    inner = top
    for _ in range(DEPTH - 1):
        deeper = vc.Sequential()
        inner.add(deeper)
        inner = deeper
    inner.add(layer)
    return top, inner

def on_a_small_stack(scene):
    errors = []
    def run():
        try:
            scene()
        except BaseException as error:
            errors.append(error)
    threading.stack_size(256 * 1024)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    assert not errors, errors
"""

# Every call the chain meets: build, add, compile, fit, predict, the cycle
# check walking the whole chain, and destruction by del and at exit.
WHOLE_LIFE = """
def scene():
    vc.set_seed(3)
    dense = vc.DenseLayer(4, 3)
    chain = chain_from_the_bottom(dense)
    model = vc.Model()
    model.add(chain)
    flat = vc.Model()
    flat.add(dense)
    assert np.array_equal(model.predict(x), flat.predict(x))
    model.compile(vc.Adam(0.01), vc.MSELoss())
    before = dense.get_weights()
    model.fit(x, y, epochs=2, batch_size=16, verbose=False)
    assert not np.array_equal(dense.get_weights(), before)
    assert np.array_equal(model.predict(x), flat.predict(x))
    top, deepest = chain_from_the_top(vc.ReLULayer())
    try:
        deepest.add(top)
        raise AssertionError("a cycle through the whole chain was accepted")
    except ValueError as error:
        assert str(error) == "Sequential.add refuses a layer that is or contains this Sequential.", error
    model.add(top)
    model.add(vc.DenseLayer(3, 2))
    model.compile(vc.SGD(0.01), vc.MSELoss())
    model.fit(x, y[:, :2], epochs=1, verbose=False)
    assert model.predict(x).shape == (64, 2)
    del model, chain, top, deepest
{run}
kept = chain_from_the_bottom(vc.ReLULayer())  # destroyed at exit
print("reached the end")
"""


@pytest.mark.parametrize("run", ["scene()", "on_a_small_stack(scene)"], ids=["main-thread", "small-stack-thread"])
def test_a_chain_of_nested_containers_lives_a_whole_life(run_python, run):
    assert run_python(PREAMBLE + WHOLE_LIFE.format(run=run)) == "reached the end\n"


# A container that branches at every level: destruction hands each dying
# container's children over, so it too takes no stack per level.
BRANCHING = """
def scene():
    relu = vc.ReLULayer()
    tree = vc.Sequential()
    for _ in range(DEPTH):
        side = vc.Sequential()
        side.add(relu)
        outer = vc.Sequential()
        outer.add(side)
        outer.add(tree)
        outer.add(vc.DenseLayer(4, 4))
        tree = outer
    model = vc.Model()
    model.add(tree)
    assert model.predict(x[:2]).shape == (2, 4)
    del model, tree
on_a_small_stack(scene)
print("reached the end")
"""


def test_a_branching_tree_is_destroyed_on_a_small_stack(run_python):
    assert run_python(PREAMBLE + BRANCHING) == "reached the end\n"
