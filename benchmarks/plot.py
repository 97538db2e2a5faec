"""Draws training throughput against hidden width at one thread.

    python benchmarks/plot.py benchmarks/results.json benchmarks/throughput.png
"""

import json
import sys

import matplotlib

matplotlib.use("Agg")  # files only, no display
import matplotlib.pyplot as plt  # noqa: E402

STYLES = {"engine": "o-", "PyTorch": "s--", "scikit-learn": "^:"}


def throughput(sweep, path):
    """sweep: {"widths": [...], "rates": {system: [samples/s per width]}}."""
    fig, ax = plt.subplots(figsize=(6.4, 4.2))
    for name, rates in sweep["rates"].items():
        ax.plot(sweep["widths"], rates, STYLES.get(name, "x-"), label=name)
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    ax.set_xticks(sweep["widths"], [str(w) for w in sweep["widths"]])
    ax.set_xlabel("hidden width H (network 784-H-H-10, batch 64)")
    ax.set_ylabel("training samples / s")
    ax.set_title("Adam + softmax cross-entropy, one thread")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


if __name__ == "__main__":
    throughput(json.load(open(sys.argv[1]))["sweep"], sys.argv[2])
