"""Models put together for a test in one call."""
import vornix_core as vc


def model_of(*layers):
    """An uncompiled Model holding `layers` in order (a layer may come twice)."""
    model = vc.Model()
    for layer in layers:
        model.add(layer)
    return model
