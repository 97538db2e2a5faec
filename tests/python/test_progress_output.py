"""Where the progress lines go when standard output fails."""


def test_a_failed_write_loses_only_its_own_lines(run_python, progress_of):
    # The first fit writes to a full device; std::cout must not keep that
    # failure and swallow the second fit's lines.
    output = run_python("""
        import os
        import numpy as np
        import vornix_core as vc

        model = vc.Model()
        model.add(vc.DenseLayer(2, 1))
        model.compile(vc.SGD(0.01), vc.MSELoss())
        X = np.ones((8, 2), np.float32)
        saved = os.dup(1)
        full = os.open("/dev/full", os.O_WRONLY)
        os.dup2(full, 1)
        model.fit(X, X[:, :1], 3, tol=-1.0)
        os.dup2(saved, 1)
        model.fit(X, X[:, :1], 3, tol=-1.0)
    """)
    assert [epoch for epoch, _ in progress_of(output)] == [0, 1, 2]
