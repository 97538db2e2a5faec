"""Importing vornix.sklearn where scikit-learn is missing or too old says how to install it.

Runs with or without scikit-learn installed: a fresh interpreter hides it, or
stands in a module that reports an older version.
"""
import subprocess
import sys

import pytest

HINT = 'vornix.sklearn needs scikit-learn 1.6 or later: pip install "vornix_core[sklearn]"'


@pytest.mark.parametrize(
    "stand_in, reason",
    [
        ("sys.modules['sklearn'] = None", "(import of sklearn halted; None in sys.modules)"),
        ("sys.modules['sklearn'] = types.SimpleNamespace(__version__='1.5.2')", "(scikit-learn 1.5.2 is installed)"),
    ],
    ids=["missing", "too-old"],
)
def test_importing_vornix_sklearn_without_a_usable_scikit_learn_says_how_to_install_it(stand_in, reason):
    script = f"""import sys, types
{stand_in}
import vornix
try:
    import vornix.sklearn
except ImportError as error:
    print(error)
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == f"{HINT} {reason}"
