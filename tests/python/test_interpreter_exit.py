"""The interpreter exits while another thread is inside fit or predict.

CPython 3.9 ends a thread that asks for the interpreter lock back during
finalisation; the thread must go quietly (no "terminate called", no SIGABRT),
whether it is a daemon thread left running or a non-daemon one that Ctrl-C in
the main thread gave up joining. Each scene runs in a fresh interpreter.
"""
import signal
import subprocess
import sys
import textwrap

import pytest

SCENE = """
import os, signal, sys, threading, time
import numpy as np
import vornix_core as vc

signal.signal(signal.SIGINT, signal.default_int_handler)  # it may come ignored from the parent

call, daemon = sys.argv[1], sys.argv[2] == "daemon"
data = np.random.default_rng(0)
X = data.random((2000, 64), np.float32)
y = data.random((2000, 10), np.float32)
model = vc.Model()
for layer in (vc.DenseLayer(64, 128), vc.ReLULayer(), vc.DenseLayer(128, 10)):
    model.add(layer)
model.compile(vc.Adam(), vc.MSELoss())


def keep_calling():
    # Short calls, so that the lock is asked back again and again, also while
    # the interpreter is being finalised.
    while True:
        if call == "fit":
            model.fit(X, y, 1, verbose=False)
        else:
            model.predict(X)


worker = threading.Thread(target=keep_calling, daemon=daemon)
worker.start()
if daemon:
    time.sleep(0.3)
else:
    # Ctrl-C again and again: the first ends the join, a later one the wait
    # for the thread at exit, however long a loaded machine takes to get there.
    def keep_interrupting():
        time.sleep(0.3)
        while True:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(0.4)

    threading.Thread(target=keep_interrupting, daemon=True).start()
    worker.join()
"""


@pytest.mark.parametrize("call", ["fit", "predict"])
@pytest.mark.parametrize("thread, status", [("daemon", 0), ("joined", -signal.SIGINT)],
                         ids=["daemon-thread", "ctrl-c-while-joining"])
def test_exit_with_a_thread_inside_the_engine_is_quiet(call, thread, status):
    for _ in range(3):
        result = subprocess.run([sys.executable, "-c", textwrap.dedent(SCENE), call, thread],
                                capture_output=True, text=True, timeout=60)
        assert "terminate called" not in result.stderr
        assert result.returncode == status, result.stderr


def test_fit_and_predict_from_a_finaliser_at_interpreter_exit_need_no_import():
    # At exit sys.meta_path is None, and an import raises ImportError; a fit
    # that imported threading to find the main thread was refused there while
    # predict worked.
    script = """
import sys
import numpy as np
import vornix_core as vc

X = np.ones((8, 3), np.float32)
y = np.ones((8, 2), np.float32)


class TrainsWhenCollected:
    def __init__(self):
        self.model = vc.Model()
        self.model.add(vc.DenseLayer(3, 2))
        self.model.compile(vc.SGD(), vc.MSELoss())

    def __del__(self, sys=sys):  # the module's own names may be gone by then
        try:
            self.model.fit(X, y, 2, verbose=False)
            self.model.predict(X)
            sys.stdout.write("trained at exit\\n")
        except BaseException as error:
            sys.stdout.write(f"refused at exit: {type(error).__name__}: {error}\\n")
        sys.stdout.flush()


keeper = TrainsWhenCollected()
keeper.cycle = keeper  # collected only at the interpreter's end
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "trained at exit\n", result.stdout + result.stderr
