"""Runs the benchmark suite and writes results.md and throughput.png.

    python benchmarks/run.py                                 the full suite (about ten minutes)
    python benchmarks/run.py --smoke --out build/bench-smoke every configuration and figure
                                                             once on tiny data, nothing timed for long;
                                                             prints one line: whether every figure came out

Absolute figures drift on a shared machine, so the table reports ratios taken
within one run: the engine's figure over each peer's. For samples per second
a ratio above 1 favours the engine; for times and memory, a ratio below 1 does.
"""

import argparse
import importlib.metadata
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import peers
import plot

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
PEER_NAMES = ("PyTorch", "scikit-learn", "NumPy")
THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")
# The smoke pass only shows that every figure can be produced: its "default"
# runs take two threads, which goes through every multi-threaded path without
# waiting on a whole machine's cores, busy or not.
SMOKE_THREADS = "2"
smoke_threads = None
IMPORTS = {"engine": "vornix_core", "PyTorch": "torch", "scikit-learn": "sklearn.neural_network", "NumPy": "numpy"}


def thread_environment(threads):
    """The environment for a subprocess at one thread, or at each library's default."""
    env = {k: v for k, v in os.environ.items() if k not in THREAD_VARIABLES}
    if threads == "1":
        env.update({k: "1" for k in THREAD_VARIABLES})
    elif smoke_threads:
        env.update({k: smoke_threads for k in THREAD_VARIABLES})
    return env


def run_measure(args, threads="default"):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([sys.executable, str(HERE / "measure.py"), *args, "--out", out.name],
                       env=thread_environment(threads), check=True)
        return json.load(open(out.name))


def import_seconds(module, repeats):
    """Median wall time of importing `module` in fresh interpreters."""
    code = f"import time; t = time.perf_counter(); import {module}; print(time.perf_counter() - t)"
    times = [float(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                  check=True).stdout) for _ in range(repeats)]
    return statistics.median(times)


def product_backends(seconds, shapes):
    """Rates of the candidate product backends side by side (benchmarks/backends),
    at one thread and at OpenMP's default, one JSON row per shape, thread count
    and backend. A backend library that is not installed is skipped."""
    build = ROOT / "build" / "bench-backends"
    bin_dir = Path(sys.executable).parent
    subprocess.run([bin_dir / "cmake", "-S", HERE / "backends", "-B", build, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_MAKE_PROGRAM={bin_dir / 'ninja'}"],
                   check=True, stdout=subprocess.DEVNULL)
    # Under `make -j` the jobserver's descriptors are named in MAKEFLAGS but not
    # passed down, and ninja would report that it cannot use them.
    quiet = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS")}
    subprocess.run([bin_dir / "cmake", "--build", build, "--target", "backends"], check=True,
                   stdout=subprocess.DEVNULL, env=quiet)
    env = thread_environment("default")
    env["VORNIX_BACKENDS_SECONDS"] = str(seconds)
    if shapes:
        env["VORNIX_BACKENDS_SHAPES"] = shapes
    out = subprocess.run([build / "backends", "1", smoke_threads or str(os.cpu_count())], env=env,
                         capture_output=True, text=True, check=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def busy_training(args):
    """Training at default threads with one busy process beside it: a plain
    Python loop in a child, started before and stopped after the measurement."""
    busy = subprocess.Popen([sys.executable, "-c", "while True: pass"])
    try:
        return run_measure(["training", "--threads", "default", "--no-predict", *args])["training"]
    finally:
        busy.kill()
        busy.wait()


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def ratio(engine, peer):
    return f"{engine / peer:.2f}" if engine is not None and peer else "n/a"


def figure(value, unit):
    if value is None:
        return "n/a"
    if unit == "samples/s":
        return f"{value:,.0f}"
    if unit == "µs":
        return f"{value * 1e6:.1f}"
    if unit == "ms":
        return f"{value * 1e3:.1f}"
    return f"{value:.1f}"


def table_rows(results):
    """(name, unit, {system: value}) for every figure of the run."""
    rows = []
    for threads in ("1", "default"):
        for config in peers.CONFIGS:
            rates = results["training"][threads][config.name]
            best = {name: max(values) for name, values in rates.items()}
            rows.append((f"train ({config.name}) {config.label}, {threads} thread{'s' if threads != '1' else ''}",
                         "samples/s", best))
    for config in peers.CONFIGS:
        rates = results["busy"][config.name]
        rows.append((f"train ({config.name}) {config.label}, default threads, one busy process beside",
                     "samples/s", {name: max(values) for name, values in rates.items()}))
    for threads in ("1", "default"):
        rows.append((f"predict one row of (b), {threads} thread{'s' if threads != '1' else ''}", "µs",
                     results["predict"][threads]))
    rows.append(("import", "ms", results["import"]))
    for config_name, peaks in results["memory"].items():
        rows.append((f"peak memory of a fit ({config_name})", "MiB", peaks))
    return rows


def efficiency_rows(results):
    """Training GFLOP/s at one thread as a share of the machine's sgemm rate."""
    sgemm = max(results["sgemm"].values())
    rows = []
    for config in peers.CONFIGS:
        rates = results["training"]["1"][config.name]
        flops = config.training_flops_per_sample()
        shares = {name: max(values) * flops / 1e9 / sgemm for name, values in rates.items()}
        rows.append((config, flops, shares))
    return sgemm, rows


def targets(results):
    """Each target of the suite as (text, figure, met)."""
    train = {t: {c: {n: max(v) for n, v in results["training"][t][c].items()}
                 for c in results["training"][t]} for t in results["training"]}
    busy = {c: {n: max(v) for n, v in results["busy"][c].items()} for c in results["busy"]}
    checks = []

    def over(threads, config, peer, at_least):
        if peer not in train[threads][config]:
            return
        value = train[threads][config]["engine"] / train[threads][config][peer]
        checks.append((f"train ({config}), {threads} thread(s): >= {at_least}x {peer}", f"{value:.2f}x",
                       value >= at_least))

    for threads in ("1", "default"):
        over(threads, "a", "PyTorch", 20)
        over(threads, "b", "PyTorch", 2.6)
    over("1", "c", "PyTorch", 1.3)
    over("default", "c", "PyTorch", 1.6)
    sgemm, rows = efficiency_rows(results)
    for (config, _, shares), at_least in zip(rows, (0.50, 0.75, 0.85)):
        checks.append((f"train ({config.name}), 1 thread: >= {at_least:.0%} of the best single-thread sgemm",
                       f"{shares['engine']:.0%}", shares["engine"] >= at_least))
    for config in peers.CONFIGS:
        held = busy[config.name]["engine"] / train["1"][config.name]["engine"]
        checks.append((f"train ({config.name}), default threads, one busy process beside: >= 1.0x its 1-thread rate",
                       f"{held:.2f}x", held >= 1.0))
    fits = results["concurrent"]["fit"].get("8")
    if fits is not None:
        checks.append(("8 threads each fitting its own (b) model: wall time <= 1.0x the fits one after another",
                       f"{fits:.2f}x", fits <= 1.0))
    predict = results["predict"]["default"]
    if "PyTorch" in predict:
        speedup = predict["PyTorch"] / predict["engine"]
        checks.append(("predict one row of (b): >= 5.5x faster than PyTorch", f"{speedup:.1f}x", speedup >= 5.5))
    imports = results["import"]
    if "PyTorch" in imports:
        share = imports["engine"] / imports["PyTorch"]
        checks.append(("import vornix_core <= 1/20 of import torch", f"1/{1 / share:.0f}", share <= 0.05))
    return checks


def cpu_times():
    """The machine's CPU time so far in clock ticks, (total, stolen): the
    second is what the hypervisor gave other guests while this one had work
    (steal time), a load that the load average does not show. None where
    /proc/stat has no steal column."""
    try:
        fields = [int(v) for v in Path("/proc/stat").read_text().split("\n", 1)[0].split()[1:]]
    except (OSError, ValueError):
        return None
    if len(fields) < 8:
        return None
    # user nice system idle iowait irq softirq steal; guest time is counted in user already.
    return sum(fields[:8]), fields[7]


def steal_share(before, after):
    if before is None or after is None or after[0] <= before[0]:
        return None
    return (after[1] - before[1]) / (after[0] - before[0])


def missing_figures(results, systems):
    """The figures of the tables and of the plot that some system of the run lacks."""
    missing = [f"{name} ({system})" for name, _, values in table_rows(results) for system in systems
               if values.get(system) is None]
    sweep = results["sweep"]
    missing += [f"width sweep ({name})" for name, rates in sweep["rates"].items()
                if len(rates) != len(sweep["widths"])]
    return missing


def markdown(results):
    systems = ["engine", *PEER_NAMES]
    lines = [
        f"Machine: {results['cpu']}, {results['cores']} logical cores; Python {results['python']}; "
        f"PyTorch {results['torch'] or 'not installed: its columns are skipped'}; "
        f"default threads: engine and NumPy use the OpenMP/BLAS default, PyTorch {results['torch_threads']}. "
        f"Load average {results['load_before']:.1f} before the run and {results['load_after']:.1f} after: "
        "at default threads every core is in use, so other work on the machine slows the multi-threaded "
        "figures far more than the one-thread ones."
        + ("" if results.get("steal") is None else
           f" Steal time over the run: {results['steal']:.1%} of the CPUs' time went to other guests of the "
           "host, a load the load average does not show."),
        "",
        "Each ratio is the engine's figure over the peer's, in the same run "
        "(higher is better for samples/s, lower for times and memory). "
        f"Training figures are the best of {results['rounds']} alternating rounds of whole `fit` calls, "
        f"each at least {results['min_seconds']:g} s long, and predict latencies the best of as many repeats: "
        "the best is the figure least disturbed by the machine's other work. "
        "Each timed call starts 0.3 s after the one before, once the worker threads of the system "
        "timed before it have stopped spinning and gone to sleep; a block of predictions follows a tenth "
        "as many untimed ones, which bring the caches back after the pause. "
        "Import times are medians of fresh interpreters.",
        "",
        "| figure | unit | " + " | ".join(systems) + " | " + " | ".join(f"engine / {p}" for p in PEER_NAMES) + " |",
        "|---|---|" + "---:|" * (len(systems) + len(PEER_NAMES)),
    ]
    for name, unit, values in table_rows(results):
        cells = [figure(values.get(s), unit) for s in systems]
        ratios = [ratio(values.get("engine"), values.get(p)) for p in PEER_NAMES]
        lines.append(f"| {name} | {unit} | " + " | ".join(cells + ratios) + " |")
    sgemm, rows = efficiency_rows(results)
    lines += [
        "",
        f"Efficiency at one thread, against the machine's best single-thread sgemm rate of {sgemm:.1f} GFLOP/s, "
        f"measured in this run on {results['sgemm_size']}² matrices: "
        + ", ".join(f"{name} {rate:.1f}" for name, rate in results["sgemm"].items())
        + ". Flops counted are those executed: "
        "forward and weight-gradient products of every layer, and input-gradient products of every layer "
        "but the first.",
        "",
        "| configuration | MFLOP per sample | " + " | ".join(systems) + " |",
        "|---|---:|" + "---:|" * len(systems),
    ]
    for config, flops, shares in rows:
        cells = [f"{shares[s]:.0%}" if s in shares else "n/a" for s in systems]
        lines.append(f"| ({config.name}) {config.label} | {flops / 1e6:.3f} | " + " | ".join(cells) + " |")
    lines += [
        "",
        "Concurrent callers, at default threads: the wall time of N Python threads calling the engine at once "
        "over that of the same calls made one after another (below 1 the concurrent calls finish sooner). "
        "Each fitting caller trains its own (b) model; the predicting callers share one (b) model and "
        "predict one row at a time. Beside them, the same measure for PyTorch's (b) model predicting one row, "
        "and for a call that only releases the interpreter lock for as long as one of the engine's predictions "
        "(hashlib.sha256 of a large buffer): what the lock's hand-over between threads costs any call that short.",
        "",
    ]
    concurrent = results["concurrent"]
    references = [(name, title) for name, title in (("PyTorch", "PyTorch predict, one shared model"),
                                                     ("lock", "lock-releasing call as long"))
                  if name in concurrent]
    lines += [
        "| callers | fit, each its own model | predict, one shared model | "
        + " | ".join(title for _, title in references) + " |",
        "|---:|---:|---:|" + "---:|" * len(references),
    ]
    for count, fit in concurrent["fit"].items():
        cells = [f"{fit:.2f}x", f"{concurrent['predict'][count]:.2f}x",
                 *(f"{concurrent[name][count]:.2f}x" for name, _ in references)]
        lines.append(f"| {count} | " + " | ".join(cells) + " |")
    lines += [
        "",
        f"Product backends, side by side in one process (benchmarks/backends, load average "
        f"{results['backends_load'][0]:.1f} before and {results['backends_load'][1]:.1f} after), GFLOP/s, best of "
        "three alternating rounds: the engine's product (Eigen's kernel in tiles shared by the engine's threads), "
        "Eigen's own product, and OpenBLAS and BLIS (Debian's OpenMP builds), each with its own threading. "
        "m x k x n is (rows of the result) x depth x (columns).",
        "",
    ]
    backends = sorted({row["backend"] for row in results["backends"]},
                      key=["engine", "eigen", "openblas-openmp", "blis-openmp"].index)
    lines += ["| product | m x k x n | threads | " + " | ".join(backends) + " |",
              "|---|---|---:|" + "---:|" * len(backends)]
    grouped = {}
    for row in results["backends"]:
        grouped.setdefault((row["threads"], row["shape"], row["m"], row["k"], row["n"]), {})[row["backend"]] = row
    for (threads, shape, m, k, n), cells in grouped.items():
        rates = [f"{cells[b]['gflops']:.1f}" if b in cells else "n/a" for b in backends]
        lines.append(f"| {shape} | {m} x {k} x {n} | {threads} | " + " | ".join(rates) + " |")
    lines += ["", "| target | measured | met |", "|---|---:|:---:|"]
    for text, value, met in targets(results):
        lines.append(f"| {text} | {value} | {'yes' if met else 'no'} |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--smoke", action="store_true", help="run every path once on tiny data")
    parser.add_argument("--out", type=Path, default=HERE, help="folder for results.md and throughput.png")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    if args.smoke:
        global smoke_threads
        smoke_threads = SMOKE_THREADS
        rounds, min_seconds, widths = 1, 0, ["16", "32"]
        training = ["--samples", "256"]
        memory = {"configs": ["a"], "args": ["--epochs", "1", "--samples", "256"]}
        import_repeats, sgemm_size, sgemm_repeats = 1, 128, 2
        concurrent = ["--callers", "2", "8", "--rounds", "1", "--epochs", "1", "--samples", "128",
                      "--predict-calls", "20"]
        backend_seconds, backend_shapes = 0.001, "(a) 64-128 forward;1024^3"
    else:
        rounds, min_seconds, widths = 3, 1, ["32", "64", "128", "256", "512", "1024"]
        training = []
        memory = {"configs": [c.name for c in peers.CONFIGS], "args": []}
        import_repeats, sgemm_size, sgemm_repeats = 7, 1024, 10
        concurrent = ["--callers", "2", "4", "8", "16"]
        backend_seconds, backend_shapes = 0.3, ""

    def progress(text):
        if not args.smoke:
            print(text, file=sys.stderr, flush=True)

    systems = peers.available_names()
    if not peers.TORCH_INSTALLED:
        print("PyTorch is not installed here: its columns are skipped.", file=sys.stderr)
    cpu_before = cpu_times()
    results = {
        "cpu": cpu_model(), "cores": os.cpu_count(), "python": platform.python_version(),
        "load_before": os.getloadavg()[0], "rounds": rounds, "min_seconds": min_seconds,
        "torch": importlib.metadata.version("torch") if peers.TORCH_INSTALLED else None,
        "training": {}, "predict": {},
        "sgemm_size": sgemm_size,
    }
    progress("product backends ...")
    load = os.getloadavg()[0]
    results["backends"] = product_backends(backend_seconds, backend_shapes)
    results["backends_load"] = [load, os.getloadavg()[0]]
    sgemm = ["sgemm", "--size", str(sgemm_size), "--repeats", str(sgemm_repeats)]
    results["sgemm"] = {"NumPy's BLAS": run_measure(sgemm, threads="1")["gflops"]}
    if peers.TORCH_INSTALLED:
        results["sgemm"]["PyTorch"] = run_measure([*sgemm, "--system", "PyTorch"], threads="1")["gflops"]
    # The engine's product on the square shape the backend program measures last.
    square = [r for r in results["backends"] if r["threads"] == 1 and r["backend"] == "engine"][-1]
    results["sgemm"][f"the engine's product ({square['m']}²)"] = square["gflops"]
    for threads in ("1", "default"):
        progress(f"training at {threads} thread(s) ...")
        # The plot is drawn at one thread, so only that run sweeps the widths.
        sweep = ["--widths", *widths] if threads == "1" else []
        measured = run_measure(["training", "--threads", threads, "--rounds", str(rounds),
                                "--min-seconds", str(min_seconds), *training, *sweep], threads=threads)
        results["training"][threads] = measured["training"]
        results["predict"][threads] = measured["predict"]
        if threads == "1":
            results["sweep"] = measured["sweep"]
        else:
            results["torch_threads"] = measured["torch_threads"]
    progress("training at default threads with one busy process beside ...")
    results["busy"] = busy_training(["--rounds", str(rounds), "--min-seconds", str(min_seconds), *training])
    progress("concurrent callers ...")
    results["concurrent"] = run_measure(["concurrent", *concurrent])
    progress("import times and peak memory ...")
    results["import"] = {name: import_seconds(IMPORTS[name], import_repeats) for name in systems}
    results["memory"] = {
        config: {name: run_measure(["memory", "--system", name, "--config", config, *memory["args"]])["fit_peak_mib"]
                 for name in systems}
        for config in memory["configs"]
    }

    results["load_after"] = os.getloadavg()[0]
    results["steal"] = steal_share(cpu_before, cpu_times())
    text = markdown(results)
    (args.out / "results.md").write_text(text)
    (args.out / "results.json").write_text(json.dumps(results, indent=1))
    plot.throughput(results["sweep"], args.out / "throughput.png")
    if not args.smoke:
        print(text)
        return
    missing = missing_figures(results, systems)
    if missing:
        sys.exit("benchmark smoke pass: no figure for " + "; ".join(missing))
    figures = sum(len(values) for _, _, values in table_rows(results))
    print(f"benchmark smoke pass: all {figures} figures of {', '.join(systems)} and the plot came out "
          f"(nothing timed for long; tables in {args.out / 'results.md'})")


if __name__ == "__main__":
    main()
