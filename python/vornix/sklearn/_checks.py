"""The estimator checks of scikit-learn these estimators are not held to, and why."""
from typing import Dict

from sklearn.base import BaseEstimator

# A row's outputs come from the core's matrix products, whose summation order
# depends on how many rows one call holds and where a row falls among the
# product's tiles: a subset, or the same rows in another order, can give
# outputs that differ in the last float32 bits (a few parts in 10 million),
# more than these checks' tolerance of 1e-7 allows.
BATCH_DEPENDENT_BITS = (
    "the core's matrix products sum in an order that depends on a call's rows, so outputs can differ in the "
    "last float32 bits from one batch to another; equal within float32 precision"
)


def expected_failed_checks(estimator: BaseEstimator) -> Dict[str, str]:
    """The checks of `sklearn.utils.estimator_checks` that `estimator` need not pass, each with its reason.

    Parameters
    ----------
    estimator : MLPClassifier or MLPRegressor
        The estimator to be checked.

    Returns
    -------
    checks : dict of str to str
        Check names and reasons, as ``check_estimator(estimator,
        expected_failed_checks=...)`` and ``parametrize_with_checks(...,
        expected_failed_checks=expected_failed_checks)`` take them.
    """
    return {
        "check_methods_subset_invariance": BATCH_DEPENDENT_BITS,
        "check_methods_sample_order_invariance": BATCH_DEPENDENT_BITS,
    }
