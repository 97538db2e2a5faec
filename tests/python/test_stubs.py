"""The typed surface: the shipped stubs against the installed module, and a
type-checked example.

mypy runs in a scratch directory so that it reads the stubs installed beside
the module, never the copy in the source tree.
"""

import ast
import importlib.metadata
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

import vornix_core

SOURCE_ROOT = Path(__file__).resolve().parents[2]
TYPED_EXAMPLE = SOURCE_ROOT / "examples" / "typed_usage.py"
INSTALLED_STUB = Path(vornix_core.__file__).with_name("vornix_core-stubs") / "__init__.pyi"


@pytest.fixture(scope="module")
def mypy_cache(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A cache directory for the module's mypy runs; skips when mypy is missing.

    mypy checks each cached file against its source's hash, so a cache kept in
    pytest's between runs saves the seconds of a first pass over NumPy's stubs
    and never changes a verdict. Each xdist worker keeps its own, so that no two
    mypy processes write one cache at once.
    """
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed: pyproject.toml's typecheck group has it (tools/requirements.py typecheck)")
    cache = getattr(request.config, "cache", None)  # None under -p no:cacheprovider
    if cache is None:
        return tmp_path_factory.mktemp("mypy-cache")
    return cache.mkdir("mypy-" + os.environ.get("PYTEST_XDIST_WORKER", "main"))


def run_mypy(args: list, cwd: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True, timeout=600)


def test_stubtest_finds_no_drift(mypy_cache: Path, tmp_path: Path) -> None:
    result = run_mypy(["mypy.stubtest", "vornix_core"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_typed_example_passes_strict_mypy(mypy_cache: Path, tmp_path: Path) -> None:
    result = run_mypy(["mypy", "--strict", "--cache-dir", str(mypy_cache), str(TYPED_EXAMPLE)], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_installed_vornix_package_is_annotated_and_type_checks(mypy_cache: Path, tmp_path: Path) -> None:
    # The package ships py.typed; scikit-learn ships no types, so what comes from it is Any.
    pytest.importorskip("sklearn", reason='vornix.sklearn needs scikit-learn: pip install "vornix_core[sklearn]"')
    result = run_mypy(["mypy", "--cache-dir", str(mypy_cache), "--ignore-missing-imports", "--disallow-untyped-defs",
                       "--disallow-incomplete-defs", "--warn-unused-ignores", "-p", "vornix"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("Success: no issues found"), result.stdout


def test_typed_example_runs(tmp_path: Path) -> None:
    result = subprocess.run([sys.executable, str(TYPED_EXAMPLE)], cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "training accuracy" in result.stdout


# Calls the module refuses at run time; the stubs must make mypy refuse them too.
REFUSED_CALLS = {
    "float seed": "vx.set_seed(1.5)",
    "sizes by keyword": "vx.DenseLayer(input_size=3, output_size=2)",
    "None optimizer": "model.compile(None, vx.MSELoss())",
    "loss as a layer": "model.add(vx.MSELoss())",
    "layer as a loss": "model.compile(vx.SGD(), vx.ReLULayer())",
    "float epochs": "model.fit(X, X, epochs=2.0)",
    "missing epochs": "model.fit(X, X)",
    "unknown method": "model.evaluate(X)",
    "weights are an array": "weights: list[float] = vx.DenseLayer(2, 2).get_weights()",
    "predict returns float32": "wide: npt.NDArray[np.float64] = model.predict(X)",
}


@pytest.fixture(scope="module")
def refused_lines(mypy_cache: Path, tmp_path_factory: pytest.TempPathFactory) -> set:
    """The line numbers mypy flags in one file holding every refused call, one per line."""
    header = ["import numpy as np", "import numpy.typing as npt", "import vornix_core as vx",
              "model = vx.Model()", "X = np.zeros((2, 2), dtype=np.float32)"]
    scratch = tmp_path_factory.mktemp("refused")
    (scratch / "refused.py").write_text("\n".join(header + list(REFUSED_CALLS.values())) + "\n")
    result = run_mypy(["mypy", "--strict", "--cache-dir", str(mypy_cache), "refused.py"], scratch)
    flagged = {int(number) for number in re.findall(r"^refused\.py:(\d+): error:", result.stdout, re.MULTILINE)}
    assert flagged <= set(range(len(header) + 1, len(header) + len(REFUSED_CALLS) + 1)), result.stdout
    return {list(REFUSED_CALLS)[number - len(header) - 1] for number in flagged}


@pytest.mark.parametrize("case", list(REFUSED_CALLS))
def test_mypy_refuses_what_the_module_refuses(refused_lines: set, case: str) -> None:
    assert case in refused_lines, f"mypy accepted {REFUSED_CALLS[case]!r}"


# The binding library writes each function's signature as the first line of its
# docstring; stubtest cannot read it, so names, kinds, types and defaults are
# compared here. Runtime type text -> stub annotation.
ARGUMENT_TYPES = {
    "int": "int",
    "float": "float",
    "bool": "bool",
    "numpy.ndarray[numpy.float32[m, n], flags.c_contiguous]": "ArrayLike",
}
RETURN_TYPES = {"None": "None", "numpy.ndarray[numpy.float32[m, n]]": "NDArray[numpy.float32]", "object": "object",
                "tuple": "tuple[object, ...]"}


def split_top_level(text: str) -> list:
    """Splits on ", " outside brackets."""
    parts, depth, start = [], 0, 0
    for index, char in enumerate(text):
        depth += {"[": 1, "]": -1}.get(char, 0)
        if depth == 0 and text.startswith(", ", index):
            parts.append(text[start:index])
            start = index + 2
    return parts + [text[start:]] if text else parts


def runtime_signature(function: object) -> tuple:
    """(name, type text, default text or None) per argument after self, and the return type text."""
    first_line = (function.__doc__ or "").splitlines()[0]
    match = re.fullmatch(r"\w+\((.*)\) -> (.+)", first_line)
    assert match, f"no binding signature in {first_line!r}"
    arguments = []
    for part in split_top_level(match.group(1)):
        name, _, rest = part.partition(": ")
        annotation, _, default = rest.partition(" = ")
        arguments.append((name, annotation, default or None))
    if arguments and arguments[0][0] == "self":
        arguments = arguments[1:]
    return arguments, match.group(2)


def stub_functions() -> dict:
    """Qualified name -> ast.FunctionDef for every function and method of the installed stub."""
    functions = {}
    for node in ast.parse(INSTALLED_STUB.read_text()).body:
        if isinstance(node, ast.FunctionDef):
            functions[node.name] = node
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            functions.update({f"{node.name}.{f.name}": f for f in node.body if isinstance(f, ast.FunctionDef)})
    return functions


def runtime_functions() -> dict:
    """Qualified name -> function for everything the binding library generated a signature for."""
    functions = {"set_seed": vornix_core.set_seed}
    for class_name, cls in vars(vornix_core).items():
        if isinstance(cls, type):
            functions.update({f"{class_name}.{name}": member for name, member in vars(cls).items()
                              if callable(member) and (member.__doc__ or "").startswith(f"{name}(")})
    return functions


def test_stub_and_module_define_the_same_functions() -> None:
    # Beyond these the stub only spells out the abstract bases' catch-all __init__.
    abstract_inits = {f"{name}.__init__" for name in ("Layer", "Loss", "Regularizer", "Optimizer")}
    assert set(stub_functions()) - abstract_inits == set(runtime_functions())


@pytest.mark.parametrize("qualified_name", sorted(runtime_functions()))
def test_stub_signature_matches_binding_signature(qualified_name: str) -> None:
    runtime_arguments, runtime_return = runtime_signature(runtime_functions()[qualified_name])
    stub = stub_functions()[qualified_name]
    assert ast.unparse(stub.returns) == RETURN_TYPES[runtime_return]

    stub_arguments = [a for a in stub.args.posonlyargs + stub.args.args if a.arg != "self"]
    defaults = [None] * (len(stub_arguments) - len(stub.args.defaults)) + list(stub.args.defaults)
    assert len(stub_arguments) == len(runtime_arguments)
    positional_only = {a.arg for a in stub.args.posonlyargs}
    for argument, stub_default, (name, type_text, default_text) in zip(stub_arguments, defaults, runtime_arguments):
        # An argument the binding leaves unnamed shows as argN and cannot be passed by keyword.
        if re.fullmatch(r"arg\d+", name):
            assert argument.arg in positional_only
        else:
            assert (argument.arg, argument.arg in positional_only) == (name, False)
        expected = ARGUMENT_TYPES.get(type_text) or type_text.replace("vornix_core.", "")
        if default_text == "None":
            expected += " | None"
        assert ast.unparse(argument.annotation) == expected, name
        if default_text is None:
            assert stub_default is None, name
        else:
            assert repr(ast.literal_eval(stub_default)) == repr(ast.literal_eval(default_text)), name


def test_module_attributes_are_the_stub_names() -> None:
    # stubtest skips __version__ and similar dunders; the module adds none of them.
    stub_names = {node.name for node in ast.parse(INSTALLED_STUB.read_text()).body
                  if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and not node.name.startswith("_")}
    module_dunders = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}
    assert set(vars(vornix_core)) == stub_names | module_dunders


def test_distribution_version_is_the_pyproject_version() -> None:
    with open(SOURCE_ROOT / "pyproject.toml", "rb") as pyproject:
        declared = tomllib.load(pyproject)["project"]["version"]
    assert importlib.metadata.version("vornix_core") == declared
