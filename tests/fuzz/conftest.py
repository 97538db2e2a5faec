"""Hypothesis settings for the fuzz run, and the count of cases it ran.

VORNIX_FUZZ_SCALE multiplies every test's number of examples (default 1).
"""
import os

from hypothesis import HealthCheck, settings

SCALE = float(os.environ.get("VORNIX_FUZZ_SCALE", "1"))
cases_run = {}


def examples(count):
    """Settings for a fuzz test worth `count` examples at scale 1."""
    return settings(
        max_examples=max(1, int(count * SCALE)),
        deadline=None,  # the sanitizer build is several times slower
        database=None,  # every run draws afresh; failures print their reproducer
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
    )


def fit_outcome(model, X, T):
    """What one epoch of fit shows: "fitted", or the refusal of a model not compiled yet."""
    try:
        model.fit(X, T, 1, batch_size=4, verbose=False)
        return "fitted"
    except RuntimeError as error:
        return str(error)


def count_case(name):
    cases_run[name] = cases_run.get(name, 0) + 1


def pytest_terminal_summary(terminalreporter):
    total = sum(cases_run.values())
    failed = len(terminalreporter.stats.get("failed", []))
    parts = ", ".join(f"{name} {count}" for name, count in sorted(cases_run.items()))
    terminalreporter.write_line(f"fuzz cases run: {total} ({parts}); tests failing on an unexpected outcome: {failed}")
