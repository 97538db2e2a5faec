"""The estimator checks of scikit-learn that these estimators cannot pass, and why."""
from typing import Dict

from sklearn.base import BaseEstimator


def expected_failed_checks(estimator: BaseEstimator) -> Dict[str, str]:
    """The checks of `sklearn.utils.estimator_checks` that `estimator` is known to fail, with the reasons.

    Pass it as ``check_estimator(estimator, expected_failed_checks=expected_failed_checks(estimator))``
    or to ``parametrize_with_checks``.
    """
    return {}
