"""scikit-learn estimators trained by vornix_core: `MLPClassifier` and `MLPRegressor`.

They take the parameters and set the attributes of scikit-learn's estimators
of the same names wherever the core can honour them, and refuse with a
ValueError what it cannot. docs/sklearn.md has the table.
"""
_INSTALL_HINT = 'vornix.sklearn needs scikit-learn 1.6 or later: pip install "vornix_core[sklearn]"'

try:
    import sklearn as _sklearn
except ImportError as error:
    raise ImportError(f"{_INSTALL_HINT} ({error})") from error

# Tags as dataclasses (__sklearn_tags__) and validate_data came with 1.6.
if tuple(int(part) for part in _sklearn.__version__.split(".")[:2] if part.isdigit()) < (1, 6):
    raise ImportError(f"{_INSTALL_HINT} (scikit-learn {_sklearn.__version__} is installed)")

from ._checks import expected_failed_checks  # noqa: E402
from ._classifier import MLPClassifier  # noqa: E402
from ._regressor import MLPRegressor  # noqa: E402

__all__ = ["MLPClassifier", "MLPRegressor", "expected_failed_checks"]
