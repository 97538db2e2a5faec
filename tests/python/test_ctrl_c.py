"""Ctrl-C (SIGINT) during fit.

A fit called from the main thread stops at the next mini-batch boundary with
the exception Python's SIGINT handler raises (KeyboardInterrupt by default),
the model as of its last complete step; a handler that does not raise lets it
go on. The handler in place before the fit is in place after it, and an
ignored SIGINT stays ignored. Each scene runs in a fresh interpreter.
"""
import pytest

PREAMBLE = """
import ctypes, os, signal, threading
import numpy as np
import vornix_core as vc

data = np.random.default_rng(0)
X = data.random((4096, 16), np.float32)
y = data.random((4096, 4), np.float32)
FOR_EVER = dict(epochs=2**31 - 1, tol=-np.inf)  # no early stop: only an interruption ends it
vc.set_seed(3)
first, second = vc.DenseLayer(16, 32), vc.DenseLayer(32, 4)
model = vc.Model()
for layer in (first, vc.ReLULayer(), second):
    model.add(layer)
model.compile(vc.Adam(0.001), vc.MSELoss())
libc = ctypes.CDLL(None)


def c_level_sigint_handler():
    # struct sigaction starts with the handler's address on Linux.
    action = ctypes.create_string_buffer(256)
    assert libc.sigaction(signal.SIGINT, None, action) == 0
    return bytes(action.raw[:8])


def interrupt_soon():
    threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
"""

SCENES = {
    "keyboard-interrupt-at-a-batch-boundary": """
        c_handler_before = c_level_sigint_handler()
        at_boundary = []

        def record_and_raise(signum, frame):
            # Python handlers run while the fit waits at a boundary, still holding
            # its layers: reading one there is refused like any overlapping call.
            try:
                first.get_weights()
            except RuntimeError as refusal:
                at_boundary.append(str(refusal))
            raise KeyboardInterrupt

        signal.signal(signal.SIGINT, record_and_raise)
        interrupt_soon()
        try:
            model.fit(X, y, batch_size=32, verbose=False, **FOR_EVER)
            raise AssertionError("fit ran to its end")
        except KeyboardInterrupt:
            pass
        after = [first.get_weights(), first.get_bias(), second.get_weights()]
        assert at_boundary == ["get_weights refused: this DenseLayer is in use by another call in another thread."]
        assert all(np.isfinite(a).all() for a in after)
        assert signal.getsignal(signal.SIGINT) is record_and_raise
        assert c_level_sigint_handler() == c_handler_before
        # Predict and another fit work.
        hidden = np.maximum(X @ after[0] + after[1], 0)
        np.testing.assert_allclose(model.predict(X), hidden @ after[2] + second.get_bias(), rtol=1e-4, atol=1e-5)
        model.fit(X, y, 2, batch_size=32, verbose=False)
        trained = first.get_weights()
        assert np.isfinite(trained).all() and not np.array_equal(trained, after[0])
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
        calls = []

        def record(signum, frame):
            # Refused while the fit holds the layer: proof that it ran mid-fit.
            try:
                first.get_weights()
            except RuntimeError:
                calls.append("mid-fit")

        signal.signal(signal.SIGINT, record)
        before = first.get_weights()
        threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT)).start()
        model.fit(X, y, 1000, batch_size=256, tol=-np.inf, verbose=False)  # a second or two
        assert calls == ["mid-fit"]
        assert not np.array_equal(before, first.get_weights())  # and the fit went on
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
