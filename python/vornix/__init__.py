"""Vornix: small dense networks trained by the compiled core, `vornix_core`.

The core is the numerical engine: layers, losses, optimizers and a `Model`
working on NumPy float32 arrays. The subpackages here fit it to the habits of
the Python ecosystem; `vornix.sklearn` holds scikit-learn estimators
(``pip install "vornix_core[sklearn]"``).
"""
