import os
import re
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


# How long a scene may run before it counts as a hang: a guard, not a timing.
# Emulated runs (the aarch64 wheels under qemu-aarch64) set a longer one.
SCENE_TIMEOUT = float(os.environ.get("VORNIX_SCENE_TIMEOUT", "120"))


@pytest.fixture
def run_python():
    """Runs a script in a fresh interpreter of this venv; returns its stdout.

    A crash (a signal, a non-zero exit) fails the calling test with the
    script's stderr instead of taking the test run down with it.
    """

    def run(source, *args, interpreter=sys.executable):
        result = subprocess.run(
            [interpreter, "-c", textwrap.dedent(source), *map(str, args)],
            capture_output=True,
            text=True,
            timeout=SCENE_TIMEOUT,
        )
        assert result.returncode == 0, f"exit status {result.returncode}\n{result.stderr}"
        return result.stdout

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
