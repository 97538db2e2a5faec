"""The instruction-set levels of the portable build: which one the module loads, forcing one
with VORNIX_CORE_LEVEL, showing the choice with VORNIX_CORE_SHOW_LEVEL, and what every level
computes alike.

Each scene imports the module in a fresh interpreter, since the level is chosen once, at
import. A build for one CPU (pip install . without VORNIX_PORTABLE) has no levels and reads
neither variable.
"""
import importlib.machinery
import json
import os
import pickle
import re
import shutil
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import fixed_arithmetic
import numpy_reference as ref
import vornix_core as vc

LEVELS = ["x86-64", "x86-64-v3"]  # from the baseline up
LEVELS_FOLDER = Path(vc.__file__).with_name("vornix_core.levels")
DISPATCHING = LEVELS_FOLDER.is_dir()
dispatching_only = pytest.mark.skipif(not DISPATCHING, reason="a build for one CPU has one level and no loader")
HERE = Path(__file__).resolve().parent
VARIABLES = ("VORNIX_CORE_LEVEL", "VORNIX_CORE_SHOW_LEVEL")
CHOSEN = re.compile(r"vornix_core: instruction-set level (\S+), the highest this processor runs, from (.+)\n")
FORCED = re.compile(r"vornix_core: instruction-set level (\S+), set by VORNIX_CORE_LEVEL "
                    r"\(this processor runs (\S+)\), from (.+)\n")

# /proc/cpuinfo's names of x86-64-v3's features (pni: SSE3, abm: LZCNT). The
# kernel lists AVX and its followers only where it saves their registers.
V3_CPUINFO_FLAGS = {"pni", "ssse3", "sse4_1", "sse4_2", "popcnt", "cx16", "lahf_lm", "avx", "avx2", "bmi1", "bmi2",
                    "f16c", "fma", "abm", "movbe", "xsave"}


def run(source, *args, **variables):
    """Runs `source` in a fresh interpreter with the level variables given (others unset)."""
    env = {k: v for k, v in os.environ.items() if k not in VARIABLES}
    env.update(variables)
    env["PYTHONPATH"] = os.pathsep.join([str(HERE), *filter(None, [env.get("PYTHONPATH")])])
    return subprocess.run([sys.executable, "-c", textwrap.dedent(source), *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=300)


def expected_best_level():
    """The level this processor runs: the harness names it where the interpreter runs in an
    emulator, whose processor /proc/cpuinfo does not describe."""
    named = os.environ.get("VORNIX_TEST_EXPECTED_LEVEL")
    if named:
        return named
    with open("/proc/cpuinfo") as cpuinfo:
        flags = next(line for line in cpuinfo if line.startswith("flags")).split(":", 1)[1].split()
    return "x86-64-v3" if V3_CPUINFO_FLAGS <= set(flags) else "x86-64"


def shown_choice():
    """(level, path) of the import's choice, as VORNIX_CORE_SHOW_LEVEL shows it."""
    outcome = run("import vornix_core", VORNIX_CORE_SHOW_LEVEL="1")
    assert outcome.returncode == 0, outcome.stderr
    shown = CHOSEN.fullmatch(outcome.stderr)
    assert shown, outcome.stderr
    return shown[1], shown[2]


BEST = shown_choice()[0] if DISPATCHING else None
RUNNABLE = LEVELS[:LEVELS.index(BEST) + 1] if DISPATCHING else [None]


def test_unset_the_import_writes_nothing():
    outcome = run("import vornix_core")
    assert (outcome.returncode, outcome.stdout, outcome.stderr) == (0, "", "")


@dispatching_only
def test_the_folder_beside_the_module_holds_one_file_per_level():
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    assert sorted(p.name for p in LEVELS_FOLDER.iterdir()) == sorted(level + suffix for level in LEVELS)


# Instructions beyond the baseline: every VEX-encoded one (AVX, AVX2, FMA,
# F16C) and those of the other extensions of x86-64-v2 and v3. An emulator
# without AVX still runs SSE4.2 and POPCNT, so the baseline is read for them.
BEYOND_BASELINE = re.compile(
    r"v(?!err|erw|m[a-z]*)[a-z0-9]+|popcnt|lzcnt|movbe|andn|bextr|blsi|blsmsk|blsr|bzhi|mulx|pdep|pext|rorx|sarx|"
    r"shlx|shrx|pshufb|palignr|pabs[bwd]|phadd[wd]|pmulld|ptest|pblendvb|pblendw|blendv?p[sd]|round[ps][sd]|"
    r"p(min|max)(sb|sd|ud|uw)|insertps|extractps|pextr[bdq]|pinsr[bdq]|pcmpeqq|pcmpgtq|pmov[sz]x[a-z]+|crc32|"
    r"hadd|hsub|addsubp[sd]|movs[hl]dup|movddup|lddqu")


def mnemonics(path):
    listing = subprocess.run(["objdump", "-d", "--no-show-raw-insn", str(path)], capture_output=True, text=True,
                             check=True).stdout
    return {fields[1].split()[0] for fields in (line.split("\t") for line in listing.splitlines())
            if len(fields) >= 2 and fields[1].strip()}


@dispatching_only
@pytest.mark.parametrize("name", ["loader", *LEVELS])
def test_only_the_v3_level_holds_instructions_beyond_the_baseline(name):
    path = vc.__file__ if name == "loader" else LEVELS_FOLDER / (name + importlib.machinery.EXTENSION_SUFFIXES[0])
    beyond = sorted(m for m in mnemonics(path) if BEYOND_BASELINE.fullmatch(m))
    if name == "x86-64-v3":
        assert {"vfmadd231ps", "vbroadcastss", "vzeroupper"} <= set(beyond)
    else:
        assert beyond == []


@dispatching_only
def test_the_level_chosen_is_the_highest_the_processor_runs():
    level, path = shown_choice()
    assert level == expected_best_level()
    assert Path(path) == LEVELS_FOLDER / (level + importlib.machinery.EXTENSION_SUFFIXES[0])


@dispatching_only
@pytest.mark.parametrize("show", ["", "0"])
def test_the_choice_is_shown_only_when_asked(show):
    outcome = run("import vornix_core", VORNIX_CORE_SHOW_LEVEL=show)
    assert (outcome.returncode, outcome.stderr) == (0, "")


@dispatching_only
def test_an_empty_level_variable_leaves_the_choice_to_the_processor():
    outcome = run("import vornix_core", VORNIX_CORE_LEVEL="", VORNIX_CORE_SHOW_LEVEL="1")
    assert outcome.returncode == 0 and CHOSEN.fullmatch(outcome.stderr)[1] == BEST


@dispatching_only
@pytest.mark.parametrize("level", LEVELS)
def test_a_level_is_forced_where_the_processor_runs_it_and_refused_elsewhere(level):
    outcome = run("import vornix_core; vornix_core.set_seed(1)", VORNIX_CORE_LEVEL=level, VORNIX_CORE_SHOW_LEVEL="1")
    if level in RUNNABLE:
        assert outcome.returncode == 0, outcome.stderr
        assert FORCED.fullmatch(outcome.stderr).groups()[:2] == (level, BEST)
    else:
        assert outcome.returncode != 0
        message = outcome.stderr.strip().splitlines()[-1]
        assert message.startswith(f"ImportError: VORNIX_CORE_LEVEL={level} names a level this processor cannot "
                                  "run: it lacks "), message
        assert message.endswith(f" (it runs {BEST}; the levels are x86-64, x86-64-v3)"), message


@dispatching_only
@pytest.mark.parametrize("name", ["x86-64-v4", "x86-64-v2", "avx2", "X86-64-V3", "baseline", " x86-64"])
def test_a_name_that_is_no_level_is_refused_naming_the_levels(name):
    outcome = run("import vornix_core", VORNIX_CORE_LEVEL=name)
    assert outcome.returncode != 0
    assert outcome.stderr.strip().splitlines()[-1] == (
        f"ImportError: VORNIX_CORE_LEVEL={name} names no instruction-set level of vornix_core; "
        "its levels are x86-64, x86-64-v3")


# The emulator the portable build is tested under stops at the first AVX
# instruction: a build for this AVX2 processor dies there, on its import.
@pytest.mark.skipif(DISPATCHING or shutil.which("qemu-x86_64") is None
                    or "vfmadd231ps" not in mnemonics(vc.__file__),
                    reason="needs qemu-x86_64 and a build for one CPU with AVX2 and FMA")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="under the sanitizer runtime the emulated import is killed before any AVX instruction")
def test_a_build_for_this_cpu_dies_on_a_processor_without_avx():
    outcome = subprocess.run(["qemu-x86_64", "-cpu", "Nehalem", sys.executable, "-c", "import vornix_core"],
                             capture_output=True, text=True, timeout=300)
    assert outcome.returncode == -signal.SIGILL, outcome.stderr


@pytest.mark.skipif(DISPATCHING, reason="the portable build reads VORNIX_CORE_LEVEL")
def test_a_build_for_one_cpu_reads_neither_variable():
    outcome = run("import vornix_core", VORNIX_CORE_LEVEL="no-such-level", VORNIX_CORE_SHOW_LEVEL="1")
    assert (outcome.returncode, outcome.stderr) == (0, "")


@dispatching_only
def test_the_refusal_leaves_the_interpreter_able_to_import_the_module_at_another_level():
    # The variable is read at each attempt: the failed import keeps nothing.
    outcome = run("""
        import os
        try:
            import vornix_core
        except ImportError as error:
            print("refused:", error)
        os.environ["VORNIX_CORE_LEVEL"] = "x86-64"
        import vornix_core
        print(vornix_core.__doc__)
    """, VORNIX_CORE_LEVEL="none")
    assert outcome.returncode == 0, outcome.stderr
    assert outcome.stdout.splitlines() == [
        "refused: VORNIX_CORE_LEVEL=none names no instruction-set level of vornix_core; its levels are "
        "x86-64, x86-64-v3", "C++ Core Engine for Vornix"]


FIXED_RUN = "import fixed_arithmetic, vornix_core; print('\\n'.join(fixed_arithmetic.digest_lines(" \
            "fixed_arithmetic.engine_results(vornix_core))))"


def level_variables(level):
    return {} if level is None else {"VORNIX_CORE_LEVEL": level}


@pytest.mark.parametrize("level", RUNNABLE)
def test_fixed_arithmetic_gives_the_references_bits_at_every_level(level):
    outcome = run(FIXED_RUN, **level_variables(level))
    assert outcome.returncode == 0, outcome.stderr
    assert outcome.stdout.splitlines() == fixed_arithmetic.digest_lines(fixed_arithmetic.reference_results(ref))


# A network wide enough for the products cut into strips, trained and then
# asked for one row through its large layer (the row product) and for a batch.
# Only the products' last bits may differ between levels.
TRAINED_RUN = """
import json, sys
import numpy as np
import vornix_core as vc
rows, widths = 64, (784, 256, 10)
x = ((np.arange(rows * widths[0]) * 37 % 101).astype(np.float32) / np.float32(100)).reshape(rows, widths[0])
y = np.zeros((rows, widths[2]), np.float32)
y[np.arange(rows), np.arange(rows) % widths[2]] = 1
vc.set_seed(7)
model = vc.Model()
for layer in (vc.DenseLayer(widths[0], widths[1]), vc.ReLULayer(), vc.DenseLayer(widths[1], widths[2])):
    model.add(layer)
model.compile(vc.Adam(0.001), vc.SoftmaxCrossEntropyLoss(), vc.L2Regularizer(0.001))
vc.set_seed(8)
model.fit(x, y, 2, batch_size=32, verbose=False)
print(json.dumps({"batch": model.predict(x).tolist(), "row": model.predict(x[5:6]).tolist()}))
"""


@pytest.fixture(scope="module")
def trained_at():
    results = {}

    def train(level):
        if level not in results:
            outcome = run(TRAINED_RUN, **level_variables(level))
            assert outcome.returncode == 0, outcome.stderr
            results[level] = {k: np.array(v, np.float32) for k, v in json.loads(outcome.stdout).items()}
        return results[level]

    return train


@pytest.mark.parametrize("level", RUNNABLE)
def test_a_trained_network_predicts_alike_at_every_level(trained_at, level):
    first, here = trained_at(RUNNABLE[0]), trained_at(level)
    np.testing.assert_allclose(here["batch"], first["batch"], rtol=1e-4, atol=1e-5)
    # The row product computes each element whole, as the batch product does.
    np.testing.assert_allclose(here["row"], here["batch"][5:6], rtol=1e-5, atol=1e-6)
    assert np.isfinite(here["batch"]).all() and here["batch"].std() > 0


# Everything a pickle holds (weights, the optimizer's moments) is the same at
# every level, so a model saved on one processor resumes on another.
@pytest.mark.parametrize("level", RUNNABLE)
def test_a_model_pickled_at_one_level_pickles_to_the_same_bytes_at_every_other(level):
    vc.set_seed(3)
    model = vc.Model()
    model.add(vc.DenseLayer(4, 8))
    model.add(vc.ReLULayer())
    model.compile(vc.Adam(), vc.MSELoss(), vc.L2Regularizer(0.01))
    x = (np.arange(20, dtype=np.float32) / np.float32(4)).reshape(5, 4)
    model.fit(x, x[:, :1].repeat(8, axis=1), 2, verbose=False)
    saved = pickle.dumps(model)
    outcome = run("""
        import pickle, sys
        print(pickle.dumps(pickle.loads(bytes.fromhex(sys.argv[1]))).hex())
    """, saved.hex(), **level_variables(level))
    assert outcome.returncode == 0, outcome.stderr
    assert bytes.fromhex(outcome.stdout.strip()) == saved
