"""Prints the requirements pyproject.toml declares for the named groups, one a line.

    python tools/requirements.py build-system dependencies test > requirements.txt

A group is `build-system` (the build backend and binding library), `dependencies`
(the package's own), an extra of [project.optional-dependencies] or a group of
[dependency-groups]. pyproject.toml holds every version pin of the tree, and the
Makefile installs every environment through this script, so a build without
build isolation uses the very pins an isolated build would.
"""
import re
import sys
from pathlib import Path

try:
    import tomllib
except ImportError:  # before CPython 3.11: the same reader, as pip vendors it for pyproject.toml
    from pip._vendor import tomli as tomllib

PYPROJECT = Path(__file__).resolve().parents[1] / "pyproject.toml"


def requirements(pyproject, group):
    if group == "build-system":
        return pyproject["build-system"]["requires"]
    if group == "dependencies":
        return pyproject["project"]["dependencies"]
    extras = pyproject["project"].get("optional-dependencies", {})
    if group in extras:
        return [line for entry in extras[group] for line in requirements_of_line(pyproject, entry)]
    groups = pyproject.get("dependency-groups", {})
    if group in groups:
        # A dependency group may take in another as {include-group = "name"}, so
        # that a pin two groups share is still written once.
        return [line for entry in groups[group]
                for line in (requirements(pyproject, entry["include-group"]) if isinstance(entry, dict) else [entry])]
    raise SystemExit(f"pyproject.toml declares no requirement group {group!r}")


def requirements_of_line(pyproject, line):
    """A requirement line, or the lines of the extras it names when it is this package itself.

    An extra takes in another extra as "vornix_core[name]", which pip resolves
    for the package being installed; a venv built without it gets that extra's lines.
    """
    own = re.fullmatch(re.escape(pyproject["project"]["name"]) + r"\[([\w,-]+)\]", line)
    if own is None:
        return [line]
    return [entry for name in own[1].split(",") for entry in requirements(pyproject, name)]


def main(groups):
    pyproject = tomllib.loads(PYPROJECT.read_text())
    for group in groups:
        print("\n".join(requirements(pyproject, group)))


if __name__ == "__main__":
    main(sys.argv[1:])
