"""Ctrl-C (SIGINT) and other signals with Python handlers during fit.

A fit called from the main thread stops at the next mini-batch boundary (or
between epochs, when an epoch holds no batch) with the exception a Python
signal handler raises (KeyboardInterrupt by default for SIGINT), the model as
of its last complete step; a handler that does not raise lets it go on. The
handlers in place before the fit are in place after it, and an ignored signal
stays ignored. Each scene runs in a fresh interpreter.
"""
import pytest

PREAMBLE = """
import ctypes, os, signal, threading
import numpy as np
import vornix_core as vc

# A parent may hand SIGINT down ignored (pytest-xdist's workers do), and Python
# then leaves it so: every scene starts from Python's own handler.
signal.signal(signal.SIGINT, signal.default_int_handler)

data = np.random.default_rng(0)
X = data.random((4096, 16), np.float32)
y = data.random((4096, 4), np.float32)
FOR_EVER = dict(epochs=2**31 - 1, tol=-np.inf)  # no early stop: only an interruption ends it


# The scenes' model and its two dense layers, the same every time it is built.
def build():
    vc.set_seed(3)
    first, second = vc.DenseLayer(16, 32), vc.DenseLayer(32, 4)
    model = vc.Model()
    for layer in (first, vc.ReLULayer(), second):
        model.add(layer)
    model.compile(vc.Adam(0.001), vc.MSELoss())
    return model, first, second


model, first, second = build()
libc = ctypes.CDLL(None)


def c_level_handler(number):
    # struct sigaction starts with the handler's address on Linux.
    action = ctypes.create_string_buffer(256)
    assert libc.sigaction(number, None, action) == 0
    return bytes(action.raw[:8])


def c_level_sigint_handler():
    return c_level_handler(signal.SIGINT)


def interrupt_soon():
    threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
"""

SCENES = {
    "keyboard-interrupt-at-a-batch-boundary": """
        c_handler_before = c_level_sigint_handler()
        during_fit = []

        def note_and_raise(signum, frame):
            # Python handlers run while the fit waits at a boundary, with the
            # model still held by it.
            try:
                model.predict(X)
                during_fit.append(False)
            except RuntimeError:
                during_fit.append(True)
            raise KeyboardInterrupt

        # One sample and batches of one: each epoch is one step and draws
        # nothing, so a twin fitting as many epochs retraces the same steps.
        x, t = X[:1], y[:1]
        signal.signal(signal.SIGINT, note_and_raise)
        interrupt_soon()
        try:
            model.fit(x, t, batch_size=1, verbose=False, **FOR_EVER)
            raise AssertionError("fit ran to its end")
        except KeyboardInterrupt:
            pass
        assert during_fit == [True]
        assert signal.getsignal(signal.SIGINT) is note_and_raise
        assert c_level_sigint_handler() == c_handler_before

        def parameters(*layers):
            return [a for layer in layers for a in (layer.get_weights(), layer.get_bias())]

        interrupted = parameters(first, second)
        twin, twin_first, twin_second = build()
        # The interrupted model holds the weights of the whole number of steps
        # its state counts (a search for the first step with the same weights
        # could stop early: once training has converged, some steps change
        # none of a layer's values)...
        steps = model.__getstate__()[2][3][0]
        twin.fit(x, t, steps, batch_size=1, verbose=False, tol=-np.inf, n_iter_no_change=2**31 - 1)
        assert all(np.array_equal(a, b) for a, b in zip(parameters(twin_first, twin_second), interrupted))
        # ... and the optimizer state of the same step: the next steps agree too.
        for trained in (model, twin):
            trained.fit(x, t, 3, batch_size=1, verbose=False)
        assert all(np.array_equal(a, b) for a, b in zip(parameters(first, second), parameters(twin_first, twin_second)))
        np.testing.assert_array_equal(model.predict(X), twin.predict(X))
    """,
    "default-handler-raises-keyboard-interrupt": """
        interrupt_soon()
        try:
            model.fit(X, y, verbose=False, **FOR_EVER)
            raise AssertionError("fit ran to its end")
        except KeyboardInterrupt:
            pass
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
        model.fit(X, y, 1, verbose=False)
    """,
    "handler-that-does-not-raise-lets-fit-go-on": """
        during_fit = []

        def note(signum, frame):
            try:
                model.predict(X)
                during_fit.append(False)
            except RuntimeError:  # the running fit holds the model
                during_fit.append(True)

        signal.signal(signal.SIGINT, note)
        before = first.get_weights()
        threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT)).start()
        model.fit(X, y, 1000, batch_size=256, tol=-np.inf, verbose=False)  # a second or two
        assert during_fit == [True]
        assert not np.array_equal(before, first.get_weights())
    """,
    "empty-epochs-are-interrupted-too": """
        # No rows: every epoch is empty, and without a check between epochs the
        # fit ran all 2**31 - 1 of them before it saw the signal.
        empty = vc.Model()
        empty.add(vc.DenseLayer(16, 4))
        empty.compile(vc.SGD(), vc.MSELoss())
        # The progress lines show how far it went: one for epoch 0, and the
        # next only at epoch 214748364.
        import tempfile
        with tempfile.TemporaryFile() as out:
            saved = os.dup(1)
            os.dup2(out.fileno(), 1)
            interrupt_soon()
            try:
                empty.fit(X[:0], y[:0], verbose=True, epochs=2**31 - 1, n_iter_no_change=2**31 - 1)
                raise AssertionError("fit ran to its end")
            except KeyboardInterrupt:
                pass
            finally:
                os.dup2(saved, 1)
            out.seek(0)
            lines = out.read().decode().splitlines()
        assert len(lines) == 1 and lines[0].startswith("Epoch 0 | Loss: "), lines
    """,
    "a-handler-touching-the-model-is-told-a-call-is-running": """
        messages = []

        def note(signum, frame):
            try:
                model.predict(X)
            except RuntimeError as refused:
                messages.append(str(refused))
            raise KeyboardInterrupt

        signal.signal(signal.SIGINT, note)
        interrupt_soon()
        try:
            model.fit(X, y, verbose=False, **FOR_EVER)
        except KeyboardInterrupt:
            pass
        assert messages == ["predict refused: another call on this Model is running on this thread: "
                            "the call a signal handler or callback was run from."], messages
    """,
    "ignored-sigint-stays-ignored": """
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        ignored = c_level_sigint_handler()
        threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT)).start()
        model.fit(X, y, 1000, batch_size=256, tol=-np.inf, verbose=False)  # a second or two
        assert signal.getsignal(signal.SIGINT) is signal.SIG_IGN
        assert c_level_sigint_handler() == ignored
    """,
    "fit-on-another-thread-is-not-interrupted": """
        done = []
        worker = threading.Thread(
            target=lambda: done.append(model.fit(X, y, 1000, batch_size=256, tol=-np.inf, verbose=False)))
        worker.start()
        try:
            os.kill(os.getpid(), signal.SIGINT)
            worker.join()
        except KeyboardInterrupt:
            worker.join()  # the main thread got it; the fit finishes
        assert done == [None]
    """,
}


@pytest.mark.parametrize("scene", SCENES.values(), ids=SCENES.keys())
def test_ctrl_c_during_fit(run_python, scene):
    import textwrap

    assert run_python(PREAMBLE + textwrap.dedent(scene) + "print('reached the end')\n") == "reached the end\n"


# Signals other than SIGINT that have a Python handler: a container's stop
# (SIGTERM), a timeout by signal.alarm (SIGALRM), a user signal. The handler's
# exception leaves fit at the next boundary, and the handlers in place before
# are in place after, at the C level too.
OTHER_SIGNAL_SCENE = """
class Stop(Exception):
    pass


def stop(signum, frame):
    raise Stop(signum)


number = getattr(signal, SIGNAL)
signal.signal(number, stop)
c_handlers_before = [c_level_handler(s) for s in (signal.SIGINT, number)]
if SIGNAL == "SIGALRM":
    signal.setitimer(signal.ITIMER_REAL, 0.05)
else:
    threading.Timer(0.05, os.kill, (os.getpid(), number)).start()
try:
    model.fit(X, y, verbose=False, **FOR_EVER)
    raise AssertionError("fit ran to its end")
except Stop as stopped:
    assert stopped.args == (number,)
assert signal.getsignal(number) is stop
assert [c_level_handler(s) for s in (signal.SIGINT, number)] == c_handlers_before
model.fit(X, y, 1, verbose=False)
"""


@pytest.mark.parametrize("name", ["SIGTERM", "SIGALRM", "SIGUSR1", "SIGHUP"])
def test_a_python_handler_of_another_signal_stops_fit_with_its_exception(run_python, name):
    import textwrap

    source = PREAMBLE + f"SIGNAL = {name!r}\n" + textwrap.dedent(OTHER_SIGNAL_SCENE) + "print('reached the end')\n"
    assert run_python(source) == "reached the end\n"


def test_a_signal_without_a_python_handler_is_left_to_its_c_handler(run_python):
    # faulthandler's C-level handler on SIGUSR2 is nothing of Python's: the fit
    # leaves it in place and runs on.
    import textwrap

    scene = """
        import faulthandler, sys
        faulthandler.register(signal.SIGUSR2, file=sys.stderr, all_threads=False)
        before = c_level_handler(signal.SIGUSR2)
        seen = []
        threading.Timer(0.05, lambda: (seen.append(c_level_handler(signal.SIGUSR2)),
                                       os.kill(os.getpid(), signal.SIGUSR2))).start()
        model.fit(X, y, 1000, batch_size=256, tol=-np.inf, verbose=False)  # a second or two
        assert seen == [before]
        assert c_level_handler(signal.SIGUSR2) == before
    """
    assert run_python(PREAMBLE + textwrap.dedent(scene) + "print('reached the end')\n") == "reached the end\n"


# predict works through its rows in blocks, and a signal with a Python handler
# is handled between blocks: the handler's exception leaves predict. The
# signal is sent once a helper thread finds the model busy (a compile refused),
# so it comes while predict runs, however fast the machine; the handler shows
# that it ran during predict by the same refusal, which names its own thread.
PREDICT_SCENE = """
class Stop(Exception):
    pass


def refused_by_the_running_predict():
    try:
        wide.compile(vc.SGD(), vc.MSELoss())
        return None
    except RuntimeError as refused:
        return str(refused)


def stop(signum, frame):
    during_predict.append(refused_by_the_running_predict())
    raise KeyboardInterrupt if signum == signal.SIGINT else Stop(signum)


def signal_once_predict_runs():
    while (refused := refused_by_the_running_predict()) is None:
        pass
    helper_refused.append(refused)
    if SIGNAL == "SIGALRM":
        signal.setitimer(signal.ITIMER_REAL, 1e-6)
    else:
        os.kill(os.getpid(), number)


vc.set_seed(5)
wide = vc.Model()
for layer in (vc.DenseLayer(16, 4096), vc.ReLULayer(), vc.DenseLayer(4096, 4)):
    wide.add(layer)
rows = data.random((50_000, 16), np.float32)  # some fifty blocks
number = getattr(signal, SIGNAL)
during_predict, helper_refused = [], []
if RAISES:
    signal.signal(number, stop)
    expected = ()
else:
    signal.signal(number, lambda signum, frame: during_predict.append(refused_by_the_running_predict()))
    expected = wide.predict(rows)
c_handlers_before = [c_level_handler(s) for s in (signal.SIGINT, number)]
helper = threading.Thread(target=signal_once_predict_runs)
helper.start()
try:
    result = wide.predict(rows)
    assert not RAISES, "predict ran to its end"
    np.testing.assert_array_equal(result, expected)
except (KeyboardInterrupt, Stop):
    assert RAISES
helper.join()
assert during_predict == ["compile refused: another call on this Model is running on this thread: "
                          "the call a signal handler or callback was run from."], during_predict
assert helper_refused == ["compile refused: another call on this Model is running in another thread."]
assert [c_level_handler(s) for s in (signal.SIGINT, number)] == c_handlers_before
wide.compile(vc.SGD(), vc.MSELoss())
"""


@pytest.mark.parametrize("name, raises", [("SIGINT", True), ("SIGTERM", True), ("SIGALRM", True), ("SIGINT", False)],
                         ids=["SIGINT", "SIGTERM", "SIGALRM", "handler-that-does-not-raise"])
def test_a_python_handler_stops_a_long_predict_between_blocks(run_python, name, raises):
    import textwrap

    source = (PREAMBLE + f"SIGNAL, RAISES = {name!r}, {raises}\n" + textwrap.dedent(PREDICT_SCENE)
              + "print('reached the end')\n")
    assert run_python(source) == "reached the end\n"
