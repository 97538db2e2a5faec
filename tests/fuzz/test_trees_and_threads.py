"""Hypothesis over how the objects are used: trees of any shape and depth, and
calls from several threads on objects that models share.

Oracles. A tree predicts exactly what a flat model of its leaves, in walk
order, predicts; an add that would close a cycle is refused; deep trees work
on a thread with a 256 KiB stack. Calls made at once from several threads
each return a result of the right shape or raise one of the known errors, a
RuntimeError being a refusal or a state the schedule really reached; no call
crashes, and every model works afterwards.
"""
import re
import threading

import numpy as np
from hypothesis import given
from hypothesis import strategies as st

import vornix_core as vc
from conftest import count_case, examples

WIDTH = 3
CYCLE = "Sequential.add refuses a layer that is or contains this Sequential."


def on_a_small_stack(body):
    """Runs body() on a thread with a 256 KiB stack; re-raises what it raised."""
    outcome = []

    def run():
        try:
            body()
        except BaseException as error:  # reported on the calling thread
            outcome.append(error)

    previous = threading.stack_size(256 * 1024)
    try:
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(previous)
    if outcome:
        raise outcome[0]


@st.composite
def trees(draw):
    """A plan for a tree of containers: ("chain", depth, plan) wraps a plan in
    `depth` containers; ("seq", [plans]) is one container; ("leaf", index)
    names one of a few leaf layers, so leaves recur; ("again", index) adds a
    container built earlier once more."""
    budget = [draw(st.integers(1, 12))]

    def plan(level):
        budget[0] -= 1
        choice = draw(st.sampled_from(["leaf", "leaf", "seq", "chain", "again"])) if budget[0] > 0 else "leaf"
        if choice == "leaf" or level > 4:
            return ("leaf", draw(st.integers(0, 3)))
        if choice == "chain":
            depth = draw(st.one_of(st.integers(1, 40), st.sampled_from([3000, 20000])))
            return ("chain", depth, plan(level + 1))
        if choice == "again":
            return ("again", draw(st.integers(0, 7)))
        return ("seq", [plan(level + 1) for _ in range(draw(st.integers(0, 4)))])

    return plan(0)


def build(plan, leaves, built, order):
    """The layer for `plan`; appends the leaves it applies, in order, to `order`."""
    kind = plan[0]
    if kind == "leaf":
        order.append(leaves[plan[1]])
        return leaves[plan[1]]
    if kind == "again" and built:
        container, applied = built[plan[1] % len(built)]
        order.extend(applied)
        return container
    if kind == "again":
        return vc.Sequential()
    start = len(order)
    if kind == "chain":
        inner = build(plan[2], leaves, built, order)
        container = vc.Sequential()
        container.add(inner)
        for _ in range(plan[1] - 1):
            outer = vc.Sequential()
            outer.add(container)
            container = outer
    else:
        container = vc.Sequential()
        for child in plan[1]:
            container.add(build(child, leaves, built, order))
    built.append((container, order[start:]))
    return container


@examples(300)
@given(trees(), st.booleans())
def test_trees_predict_as_their_leaves_in_order(plan, small_stack):
    count_case("trees")

    def scene():
        vc.set_seed(4)
        leaves = [vc.DenseLayer(WIDTH, WIDTH), vc.ReLULayer(), vc.LeakyReLULayer(0.5), vc.DenseLayer(WIDTH, WIDTH)]
        built, order = [], []
        root = build(plan, leaves, built, order)
        model, flat = vc.Model(), vc.Model()
        model.add(root)
        for leaf in order:
            flat.add(leaf)
        x = np.linspace(-2, 2, 4 * WIDTH, dtype=np.float32).reshape(4, WIDTH)
        assert np.array_equal(model.predict(x), flat.predict(x))
        for container, _ in built:
            try:
                container.add(root)
                raise AssertionError("a cycle back through the root was accepted")
            except ValueError as error:
                assert str(error) == CYCLE
        model.compile(vc.SGD(0.01), vc.MSELoss())
        model.fit(x, x, epochs=1, verbose=False)
        assert model.predict(x).shape == x.shape

    on_a_small_stack(scene) if small_stack else scene()


KNOWN_RUNTIME_ERRORS = re.compile(
    r"(fit|predict|add|compile|get_weights|get_bias|Sequential\.add) refused: ("
    r"another call on this Model is running in another thread"
    r"|(a (DenseLayer|ReLULayer|Sequential) it uses|this (DenseLayer|Sequential)"
    r"|the (SGD|Adam) optimizer it (uses|is given)) is in use by another call in another thread)\."
    r"|Optimizer is bound to another model; compile this model again\."
    r"|Model must be compiled before fitting\."
)
CALLS = ["predict", "fit", "add", "compile", "get_weights", "nested-add"]


@examples(150)
@given(st.lists(st.lists(st.tuples(st.sampled_from(CALLS), st.integers(0, 2)), min_size=1, max_size=6),
                min_size=2, max_size=4),
       st.sampled_from(["sgd", "adam"]))
def test_threads_sharing_layers_and_optimizers(schedules, optimizer_kind):
    count_case("threads")
    vc.set_seed(8)
    make = vc.SGD if optimizer_kind == "sgd" else vc.Adam
    shared_dense = vc.DenseLayer(WIDTH, WIDTH)
    shared_container = vc.Sequential()
    shared_container.add(vc.ReLULayer())
    optimizers = [make(0.01), make(0.01)]
    models = []
    for i in range(3):
        model = vc.Model()
        model.add(shared_dense if i != 1 else vc.DenseLayer(WIDTH, WIDTH))
        model.add(shared_container)
        model.compile(optimizers[i % 2], vc.MSELoss())
        models.append(model)
    x = np.linspace(-1, 1, 64 * WIDTH, dtype=np.float32).reshape(64, WIDTH)
    unexpected = []

    def call(name, target):
        model = models[target]
        if name == "predict":
            assert model.predict(x).shape == x.shape
        elif name == "fit":
            model.fit(x, x, epochs=2, batch_size=4, verbose=False)
        elif name == "add":
            model.add(vc.ReLULayer())
        elif name == "compile":
            model.compile(optimizers[target % 2], vc.MSELoss())
        elif name == "get_weights":
            assert shared_dense.get_weights().shape == (WIDTH, WIDTH)
        else:
            shared_container.add(vc.ReLULayer())

    def run(schedule):
        for name, target in schedule:
            try:
                call(name, target)
            except RuntimeError as error:
                if not KNOWN_RUNTIME_ERRORS.fullmatch(str(error)):
                    unexpected.append(error)
            except BaseException as error:
                unexpected.append(error)

    barrier = threading.Barrier(len(schedules))
    threads = [threading.Thread(target=lambda s=s: (barrier.wait(), run(s))) for s in schedules]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert unexpected == []
    for model in models:
        assert model.predict(x).shape == x.shape
        model.compile(make(0.01), vc.MSELoss())
        model.fit(x, x, epochs=1, verbose=False)
