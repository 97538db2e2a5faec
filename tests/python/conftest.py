import os
import re
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import numpy_reference as ref
import vornix_core as vc

PROGRESS_LINE = re.compile(r"Epoch (\d+) \| Loss: (\S+)")


def parse_progress(text):
    """(epoch, loss text) pairs of the progress lines in `text`, which must hold nothing else."""
    lines = text.splitlines()
    matches = [PROGRESS_LINE.fullmatch(line) for line in lines]
    assert all(matches), f"unexpected output: {text!r}"
    return [(int(m[1]), m[2]) for m in matches]


@pytest.fixture
def progress_of():
    """Parses the progress lines of a text, such as a subprocess's standard output."""
    return parse_progress


@pytest.fixture
def progress(capfd):
    """Reads the progress lines the engine wrote to file descriptor 1 since the last read.

    The engine writes through C++'s std::cout, not sys.stdout, so only a capture
    at the descriptor level sees it.
    """
    return lambda: parse_progress(capfd.readouterr().out)


@pytest.fixture
def run_python():
    """Runs a script in a fresh interpreter of this venv; returns its stdout.

    A crash (a signal, a non-zero exit) fails the calling test with the
    script's stderr instead of taking the test run down with it.
    """

    def run(source, *args, interpreter=sys.executable):
        # A session of its own, so that a hang is ended with every process the
        # script forked: a hung child left behind would spin on for good.
        with subprocess.Popen(
            [interpreter, "-c", textwrap.dedent(source), *map(str, args)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            start_new_session=True,
        ) as process:
            try:
                stdout, stderr = process.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                stdout, stderr = process.communicate()
                pytest.fail(f"no exit within 120 s\n{stderr}")
            finally:
                # Children still running after the script ended are ended too.
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        assert process.returncode == 0, f"exit status {process.returncode}\n{stderr}"
        return stdout

    return run


@pytest.fixture
def assert_stream_at():
    """Checks that the shared generator stands `drawn` outputs after set_seed(seed).

    Probes with the next DenseLayer, whose weights must be the Glorot draws of
    the reference stream at that position; the probe itself moves the generator.
    """

    def check(seed, drawn):
        stream = ref.Stream(seed)
        stream.outputs(drawn)
        expected = ref.glorot_weights(stream, 3, 4)
        np.testing.assert_array_equal(vc.DenseLayer(3, 4).get_weights(), expected)

    return check
