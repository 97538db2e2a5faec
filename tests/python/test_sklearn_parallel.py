"""A grid search over vornix.sklearn's estimators gives the same best parameters and scores in one process,
in joblib's worker processes (n_jobs=-1) and on joblib's Dask backend over a two-worker LocalCluster.

Each search runs in a script of its own in a fresh interpreter with a timeout:
worker processes that hang or die fail the test, not the run. Every process
runs one OpenMP thread, since one thread and several give different last bits.
"""
import ast
import os
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("sklearn", reason='vornix.sklearn needs scikit-learn: pip install "vornix_core[sklearn]"')

SEARCH = textwrap.dedent("""
    import sys

    import joblib
    from sklearn.datasets import load_digits
    from sklearn.model_selection import GridSearchCV

    from vornix.sklearn import MLPClassifier, MLPRegressor


    def search(estimator, X, y, **parallel):
        grid = {"hidden_layer_sizes": [(4,), (32,)], "alpha": [1e-4, 3.0]}
        found = GridSearchCV(estimator, grid, cv=3, **parallel).fit(X, y)
        return found.best_params_, found.best_score_, list(found.cv_results_["mean_test_score"])


    def searches(X, y):
        return [search(MLPClassifier(max_iter=15, random_state=0), X, y, n_jobs=jobs) for jobs in (1, -1)] + \\
            [search(MLPRegressor(max_iter=15, random_state=0), X, y.astype(float), n_jobs=jobs) for jobs in (1, -1)]


    if __name__ == "__main__":
        X, y = load_digits(return_X_y=True)
        X, y = X[:600] / 16.0, y[:600]
        results = searches(X, y)
        if sys.argv[1] == "dask":
            from dask.distributed import Client, LocalCluster

            with LocalCluster(n_workers=2, threads_per_worker=1, processes=True) as cluster, Client(cluster):
                with joblib.parallel_backend("dask"):
                    results += searches(X, y)
        print(repr(results))
    """)


def run_search(tmp_path, backend):
    script = tmp_path / "search.py"
    script.write_text(SEARCH)
    env = dict(os.environ, OMP_NUM_THREADS="1", PYTHONWARNINGS="ignore::UserWarning,ignore::FutureWarning")
    result = subprocess.run([sys.executable, str(script), backend], capture_output=True, text=True, timeout=300,
                            cwd=tmp_path, env=env)
    assert result.returncode == 0, result.stderr[-4000:]
    return ast.literal_eval(result.stdout.strip().splitlines()[-1].replace("np.float64", ""))


def assert_same_searches(results):
    classifier_serial, classifier_processes, regressor_serial, regressor_processes = results[:4]
    assert classifier_processes == classifier_serial
    assert regressor_processes == regressor_serial
    # The grid separates: a search that scored every point alike would prove nothing.
    assert len(set(classifier_serial[2])) > 1 and len(set(regressor_serial[2])) > 1


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_grid_search_in_worker_processes_equals_one_process(tmp_path):
    assert_same_searches(run_search(tmp_path, "processes"))


def test_grid_search_on_a_dask_local_cluster_equals_one_process(tmp_path):
    pytest.importorskip("distributed", reason="the Dask backend needs dask[distributed] (the sklearn-tests group)")
    results = run_search(tmp_path, "dask")
    assert_same_searches(results)
    assert results[4:] == [results[0], results[0], results[2], results[2]]
