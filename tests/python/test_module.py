"""The import surface: names, order, bases, docstrings, signatures and the version check."""
import json
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import vornix_core as vc

REGISTERED = [
    "set_seed", "Layer", "Loss", "MSELoss", "SoftmaxCrossEntropyLoss", "Regularizer", "L2Regularizer",
    "Optimizer", "SGD", "Adam", "DenseLayer", "ReLULayer", "LeakyReLULayer", "Sequential", "Model",
]
IMPORT_SYSTEM_NAMES = {"__name__", "__package__", "__loader__", "__spec__", "__file__"}
ARRAY = "numpy.ndarray[numpy.float32[m, n], flags.c_contiguous]"
RESULT_ARRAY = "numpy.ndarray[numpy.float32[m, n]]"


def test_module_docstring():
    assert vc.__doc__ == "C++ Core Engine for Vornix"


def test_set_seed_docstring_is_its_signature_then_its_summary():
    assert vc.set_seed.__doc__ == "set_seed(seed: int) -> None\n\nSeed Vornix's shared random number generator.\n"


def test_module_holds_only_its_docstring_and_the_registered_names_in_order():
    names = [name for name in vars(vc) if name not in IMPORT_SYSTEM_NAMES]
    assert names == ["__doc__", *REGISTERED]


@pytest.mark.parametrize(
    "cls, base",
    [
        (vc.Layer, None), (vc.Loss, None), (vc.Regularizer, None), (vc.Optimizer, None), (vc.Model, None),
        (vc.MSELoss, vc.Loss), (vc.SoftmaxCrossEntropyLoss, vc.Loss), (vc.L2Regularizer, vc.Regularizer),
        (vc.SGD, vc.Optimizer), (vc.Adam, vc.Optimizer),
        (vc.DenseLayer, vc.Layer), (vc.ReLULayer, vc.Layer), (vc.LeakyReLULayer, vc.Layer), (vc.Sequential, vc.Layer),
    ],
    ids=lambda value: getattr(value, "__name__", "none"),
)
def test_class_has_its_single_engine_base_and_no_docstring(cls, base):
    assert cls.__module__ == "vornix_core"
    assert cls.__doc__ is None
    assert len(cls.__bases__) == 1
    engine_bases = [c for c in cls.__mro__[1:] if c.__module__ == "vornix_core"]
    assert engine_bases == ([] if base is None else [base])


@pytest.mark.parametrize("cls", [vc.Layer, vc.Loss, vc.Regularizer, vc.Optimizer], ids=lambda c: c.__name__)
def test_abstract_base_has_no_constructor(cls):
    with pytest.raises(TypeError) as raised:
        cls()
    assert str(raised.value) == f"vornix_core.{cls.__name__}: No constructor defined!"


@pytest.mark.parametrize(
    "make",
    [vc.MSELoss, vc.SoftmaxCrossEntropyLoss, vc.L2Regularizer, vc.SGD, vc.Adam, lambda: vc.DenseLayer(2, 3),
     vc.ReLULayer, vc.LeakyReLULayer, vc.Sequential, vc.Model],
    ids=["MSELoss", "SoftmaxCrossEntropyLoss", "L2Regularizer", "SGD", "Adam", "DenseLayer", "ReLULayer",
         "LeakyReLULayer", "Sequential", "Model"],
)
def test_instances_take_no_new_attributes(make):
    instance = make()
    with pytest.raises(AttributeError):
        instance.foo = 1
    assert not hasattr(instance, "foo")


# Single-precision defaults show as their exact double widening.
SIGNATURES = [
    (vc.MSELoss.__init__, "__init__(self: vornix_core.MSELoss) -> None"),
    (vc.SoftmaxCrossEntropyLoss.__init__, "__init__(self: vornix_core.SoftmaxCrossEntropyLoss) -> None"),
    (vc.L2Regularizer.__init__,
     "__init__(self: vornix_core.L2Regularizer, l2: float = 9.999999747378752e-05) -> None"),
    (vc.SGD.__init__, "__init__(self: vornix_core.SGD, learning_rate: float = 0.009999999776482582) -> None"),
    (vc.Adam.__init__, "__init__(self: vornix_core.Adam, learning_rate: float = 0.0010000000474974513) -> None"),
    (vc.DenseLayer.__init__, "__init__(self: vornix_core.DenseLayer, arg0: int, arg1: int) -> None"),
    (vc.DenseLayer.get_weights, f"get_weights(self: vornix_core.DenseLayer) -> {RESULT_ARRAY}"),
    (vc.DenseLayer.get_bias, f"get_bias(self: vornix_core.DenseLayer) -> {RESULT_ARRAY}"),
    (vc.ReLULayer.__init__, "__init__(self: vornix_core.ReLULayer) -> None"),
    (vc.LeakyReLULayer.__init__,
     "__init__(self: vornix_core.LeakyReLULayer, alpha: float = 0.009999999776482582) -> None"),
    (vc.Sequential.__init__, "__init__(self: vornix_core.Sequential) -> None"),
    (vc.Sequential.add, "add(self: vornix_core.Sequential, layer: vornix_core.Layer) -> None"),
    (vc.Model.__init__, "__init__(self: vornix_core.Model) -> None"),
    (vc.Model.add, "add(self: vornix_core.Model, layer: vornix_core.Layer) -> None"),
    (vc.Model.compile, "compile(self: vornix_core.Model, optimizer: vornix_core.Optimizer, "
                       "loss_fn: vornix_core.Loss, regularizer: vornix_core.Regularizer = None) -> None"),
    (vc.Model.fit, f"fit(self: vornix_core.Model, X: {ARRAY}, y: {ARRAY}, epochs: int, batch_size: int = 32, "
                   "tol: float = 9.999999747378752e-05, n_iter_no_change: int = 10, verbose: bool = True) -> None"),
    (vc.Model.predict, f"predict(self: vornix_core.Model, X: {ARRAY}) -> {RESULT_ARRAY}"),
]


def _signature_id(signature):
    name, owner = re.match(r"(\w+)\(self: vornix_core\.(\w+)", signature).groups()
    return f"{owner}.{name}"


@pytest.mark.parametrize("method, signature", SIGNATURES, ids=[_signature_id(s) for _, s in SIGNATURES])
def test_method_doc_is_only_its_signature_line(method, signature):
    assert method.__doc__ == signature + "\n"


def _train(optimizer, regularizer=None):
    """Predictions after a small seeded run; the defaults under test are the only variable."""
    vc.set_seed(11)
    model = vc.Model()
    model.add(vc.DenseLayer(3, 4))
    model.add(vc.LeakyReLULayer())
    model.add(vc.DenseLayer(4, 2))
    model.compile(optimizer, vc.MSELoss(), regularizer)
    data = np.random.default_rng(0)
    X = data.normal(size=(20, 3)).astype(np.float32)
    y = data.normal(size=(20, 2)).astype(np.float32)
    model.fit(X, y, 3, batch_size=8, verbose=False)
    return model.predict(X)


@pytest.mark.parametrize(
    "with_default, with_constant, with_other",
    [
        (lambda: _train(vc.SGD()), lambda: _train(vc.SGD(0.01)), lambda: _train(vc.SGD(0.0101))),
        (lambda: _train(vc.Adam()), lambda: _train(vc.Adam(0.001)), lambda: _train(vc.Adam(0.00101))),
        (lambda: _train(vc.SGD(), vc.L2Regularizer()), lambda: _train(vc.SGD(), vc.L2Regularizer(1e-4)),
         lambda: _train(vc.SGD(), vc.L2Regularizer(0.5))),
    ],
    ids=["SGD", "Adam", "L2Regularizer"],
)
def test_defaults_act_as_their_single_precision_constants(with_default, with_constant, with_other):
    result = with_default()
    np.testing.assert_array_equal(result, with_constant())
    assert not np.array_equal(result, with_other())


def test_leaky_relu_default_slope_is_single_precision_hundredth():
    model = vc.Model()
    model.add(vc.LeakyReLULayer())
    out = model.predict(np.array([[-100.0, 3.0]], np.float32))
    np.testing.assert_array_equal(out, [[np.float32(-100.0) * np.float32(0.01), 3.0]])


def _pyenv_interpreter(version):
    try:
        found = subprocess.run(["pyenv", "which", "python"], env={**os.environ, "PYENV_VERSION": version},
                               capture_output=True, text=True)
    except FileNotFoundError:
        return None
    path = found.stdout.strip()
    return path if found.returncode == 0 and path else None


# The file name carries the cp39 tag, so another interpreter finds it only by path.
LOAD_BY_PATH = """
import importlib.machinery, importlib.util, json, sys
path = sys.argv[1]
loader = importlib.machinery.ExtensionFileLoader("vornix_core", path)
module_spec = importlib.util.spec_from_file_location("vornix_core", path, loader=loader)
try:
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    outcome = {"doc": module.__doc__}
except ImportError as error:
    outcome = {"error": str(error)}
print(json.dumps({"version": sys.version, **outcome}))
"""


def test_the_built_module_loads_by_path_under_its_own_interpreter(run_python):
    outcome = json.loads(run_python(LOAD_BY_PATH, vc.__file__))
    assert outcome == {"version": sys.version, "doc": "C++ Core Engine for Vornix"}


# Two other CPythons the wheels are built for: the next newer ones, else (for
# the newest) the next older ones. A newer one loads the module and pybind11
# refuses it with its message, except 3.13, which removed a private function
# that pybind11's builds for older CPythons call; an older one may lack a
# function the newer headers use. Those refuse the module on the symbol.
OWN_MINOR = "%d.%d" % sys.version_info[:2]
_OTHER_VERSIONS = [v for v in ["3.9.18", "3.10.13", "3.11.7", "3.12.1", "3.13.0"] if not v.startswith(OWN_MINOR + ".")]
_NEWER = [v for v in _OTHER_VERSIONS if int(v.split(".")[1]) > sys.version_info[1]]
OTHER_INTERPRETER_VERSIONS = _NEWER[:2] or _OTHER_VERSIONS[::-1][:2]


@pytest.mark.parametrize("version", OTHER_INTERPRETER_VERSIONS)
def test_another_interpreter_refuses_the_module_naming_both_versions(run_python, version):
    interpreter = _pyenv_interpreter(version)
    if interpreter is None:
        pytest.skip(f"pyenv has no CPython {version}")
    outcome = json.loads(run_python(LOAD_BY_PATH, vc.__file__, interpreter=interpreter))
    assert outcome["version"].startswith(version)
    mismatch = (f"Python version mismatch: module was compiled for Python {OWN_MINOR}, but the interpreter "
                f"version is incompatible: {outcome['version']}.")
    other_minor = int(version.split(".")[1])
    if other_minor < sys.version_info[1] or other_minor >= 13:
        assert set(outcome) == {"version", "error"}
        assert outcome["error"] == mismatch or outcome["error"].startswith(f"{vc.__file__}: undefined symbol: ")
    else:
        assert outcome == {"version": outcome["version"], "error": mismatch}


# The portable build's module is a loader, and each of the engine's levels it
# may load beside it is a module of its own: none exports more.
MODULE_FILES = [vc.__file__, *sorted(str(p) for p in Path(vc.__file__).with_name("vornix_core.levels").glob("*"))]


@pytest.mark.parametrize("path", MODULE_FILES, ids=lambda path: Path(path).name)
def test_the_module_exports_its_init_function_alone(path):
    listing = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True)
    assert [line.split()[-1] for line in listing.stdout.splitlines()] == ["PyInit_vornix_core"]


# A library loaded before the module that defines an engine function under the
# same name: were the engine's symbols visible, the module's own calls would
# bind to this one, and seeding would do nothing.
IMPOSTOR = "void _ZN6vornix4core8set_seedEj(unsigned int seed) { (void)seed; }\n"


def test_a_library_loaded_first_does_not_take_the_engines_place(tmp_path):
    source = tmp_path / "impostor.c"
    source.write_text(IMPOSTOR)
    library = tmp_path / "libimpostor.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    script = textwrap.dedent("""
        import numpy as np
        import vornix_core as vc
        weights = []
        for _ in range(2):
            vc.set_seed(42)
            weights.append(vc.DenseLayer(3, 4).get_weights())
        assert np.array_equal(*weights), "set_seed(42) did not restart the generator"
        print("repeats")
    """)
    # After any preloaded sanitizer runtime, which must come first; any
    # preloaded library is searched before the module all the same.
    preload = f"{os.environ.get('LD_PRELOAD', '')} {library}".strip()
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                            env={**os.environ, "LD_PRELOAD": preload})
    assert result.returncode == 0, result.stderr
    assert result.stdout == "repeats\n"


SUBINTERPRETER_SCENE = """
import io, sys, textwrap
import _testcapi

imported_first = sys.argv[1] == "imported-first"


def fit_in_main_interpreter():
    import numpy as np
    import vornix_core as vc
    model = vc.Model()
    model.add(vc.DenseLayer(3, 2))
    model.compile(vc.SGD(), vc.MSELoss())
    model.fit(np.ones((4, 3), np.float32), np.ones((4, 2), np.float32), 1, verbose=False)


if imported_first:
    fit_in_main_interpreter()

# A legacy sub-interpreter (shared GIL, own modules), as CPython 3.12's
# isolated=False makes and mod_wsgi uses.
code = textwrap.dedent('''
    import sys
    messages = []
    try:
        import vornix_core as vc
        for call in (lambda: vc.Model().predict([[1.0, 2.0, 3.0]]),
                     lambda: vc.Model().fit([[1.0]], [[1.0]], 1),
                     lambda: vc.Model().add(vc.ReLULayer())):
            try:
                call()
                messages.append("ran")
            except ImportError as refused:
                messages.append(str(refused))
    except ImportError as refused:
        messages.append("import: " + str(refused))
    with open(sys.argv[2], "w") as out:
        out.write(repr(messages))
''')
# What CPython reports on the main interpreter's stderr meanwhile.
reported, sys.stderr = sys.stderr, io.StringIO()
assert _testcapi.run_in_subinterp(f"import sys; sys.argv = {sys.argv!r}\\n" + code) == 0
reported, sys.stderr = sys.stderr.getvalue(), reported
with open(sys.argv[2]) as result:
    print(result.read())
print(repr(reported))
fit_in_main_interpreter()  # still works here, or after a refused import
"""

NOT_MAIN = ("vornix_core works in the main interpreter only: {} in a sub-interpreter would wait for ever on the "
            "main interpreter's lock.")


# "not-imported": from CPython 3.13 on, the sub-interpreter's import runs the
# module's init function in the main interpreter; from 3.14 on, CPython prints
# the refusal raised there to the main interpreter's stderr and raises an
# ImportError of its own in the sub-interpreter.
CPYTHON_REPORTS_THE_REFUSAL = sys.version_info >= (3, 14)


@pytest.mark.parametrize("order", ["imported-first", "not-imported"])
def test_a_sub_interpreter_is_refused_with_import_error_instead_of_hanging(run_python, order, tmp_path):
    pytest.importorskip("_testcapi")
    messages, reported = map(eval, run_python(SUBINTERPRETER_SCENE, order, tmp_path / "messages").splitlines())
    if order == "imported-first":
        assert (messages, reported) == ([NOT_MAIN.format("calling it")] * 3, "")
    elif CPYTHON_REPORTS_THE_REFUSAL:
        assert messages == ["import: failed to import from subinterpreter due to exception"]
        assert "ImportError: " + NOT_MAIN.format("importing it") in reported
    else:
        assert (messages, reported) == (["import: " + NOT_MAIN.format("importing it")], "")
