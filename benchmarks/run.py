"""Runs the benchmark suite and writes results.md and throughput.png.

    python benchmarks/run.py                                 the full suite (about twenty minutes)
    python benchmarks/run.py --smoke --out build/bench-smoke every configuration and figure
                                                             once on tiny data, nothing timed for long;
                                                             prints one line: whether every figure came out
    python benchmarks/run.py --wheel W --wheel-python P      also the engine of wheel W, installed in the
                                                             venv of interpreter P, beside the source build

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

BUILDS = ("source build", "wheel")
ESTIMATOR_FAMILIES = ("vornix.sklearn", "scikit-learn")
HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
PEER_NAMES = ("PyTorch", "scikit-learn", "NumPy")
JAX_NAMES = ("JAX (jit step)", "JAX (scan)")
# The predictions of large inputs, each in a fresh process: (configuration, rows, rows in the smoke pass).
BIG_PREDICT = (("b", 1_000_000, 2048), ("c", 200_000, 512))
BIG_PREDICT_SYSTEMS = ("engine", "PyTorch", "ONNX Runtime")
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


def one_core():
    """The core that one-thread processes are pinned to: the last this process may run on."""
    return max(os.sched_getaffinity(0))


def run_measure(args, threads="default", python=sys.executable, pin=False):
    """measure.py's figures from a fresh interpreter, `python` (this one unless
    another venv's); `pin` runs it on one core alone, which is how XLA's thread
    pool, deaf to OMP_NUM_THREADS, is held to one thread."""
    prefix = ["taskset", "-c", str(one_core())] if pin else []
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([*prefix, str(python), str(HERE / "measure.py"), *args, "--out", out.name],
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


def training_with_jax_apart(threads, rounds, args, sweep):
    """Training rates and one-row predict latencies at `threads`, round by
    round: a fresh process timing the engine beside PyTorch, scikit-learn and
    NumPy (and the predictors), then a fresh process timing JAX alone. XLA's
    thread pool keeps its workers awake between calls, and in a process of
    its own it cannot take cores from the engine timed beside it: in one
    shared process the engine's (c) fit at default threads ran 15-20 % slower.
    Each system keeps the best of its rounds, as within one process; the
    width sweep runs in the first round's process alone."""
    others = [name for name in peers.TRAINERS + peers.PREDICTORS if name not in JAX_NAMES]
    merged = None
    for round_index in range(rounds):
        measured = run_measure(["training", "--threads", threads, "--rounds", "1", *args,
                                *(sweep if round_index == 0 else []), "--systems", *dict.fromkeys(others)],
                               threads=threads, pin=threads == "1")
        jax = run_measure(["training", "--threads", threads, "--rounds", "1", *args, "--no-predict",
                           "--systems", *JAX_NAMES], threads=threads, pin=threads == "1")
        if merged is None:
            merged = measured
        else:
            for config, rates in measured["training"].items():
                for name, values in rates.items():
                    merged["training"][config][name] += values
            for name, latency in measured["predict"].items():
                merged["predict"][name] = min(merged["predict"][name], latency)
        for config, rates in jax["training"].items():
            for name, values in rates.items():
                merged["training"][config].setdefault(name, []).extend(values)
    return merged


def busy_training(args):
    """Training at default threads with one busy process beside it: a plain
    Python loop in a child, started before and stopped after the measurement."""
    busy = subprocess.Popen([sys.executable, "-c", "while True: pass"])
    try:
        return run_measure(["training", "--threads", "default", "--no-predict", "--systems", "engine",
                            *PEER_NAMES, *args])["training"]
    finally:
        busy.kill()
        busy.wait()


def big_predictions(smoke, rounds_by_threads):
    """Rows/s and peak memory above the input of one predict call on a large
    input, each system in a fresh process, the systems alternating; the best
    rate and the largest peak of the rounds."""
    systems = [name for name in BIG_PREDICT_SYSTEMS if name != "PyTorch" or peers.TORCH_INSTALLED]
    load = os.getloadavg()[0]
    figures = {}
    for threads, rounds in rounds_by_threads.items():
        for _ in range(rounds):
            for config, rows, smoke_rows in BIG_PREDICT:
                rows = smoke_rows if smoke else rows
                for system in systems:
                    measured = run_measure(["big-predict", "--system", system, "--config", config,
                                            "--rows", str(rows), "--threads", threads], threads=threads)
                    entry = figures.setdefault(f"{config}|{threads}", {"config": config, "rows": rows,
                                                                       "threads": threads, "systems": {}})
                    best = entry["systems"].setdefault(system, {"rows_per_s": 0.0, "peak_mib": 0.0})
                    best["rows_per_s"] = max(best["rows_per_s"], measured["rows_per_s"])
                    best["peak_mib"] = max(best["peak_mib"], measured["peak_mib"])
                    entry["output_mib"] = measured["output_mib"]
    return {"load": [load, os.getloadavg()[0]], "rounds": rounds_by_threads, "rows": list(figures.values())}


def builds(wheel, wheel_python, rounds, training):
    """The engine of the source build (this venv) and of the installed wheel
    (another venv), in alternating fresh processes: the training rates of
    (a), (b), (c) and the one-row predict latency, at one and default threads."""
    pythons = {"source build": sys.executable, "wheel": wheel_python}
    load = os.getloadavg()[0]
    figures = {label: {"training": {}, "predict": {}} for label in pythons}
    for _ in range(rounds):
        for threads in ("1", "default"):
            for label, python in pythons.items():
                measured = run_measure(["training", "--threads", threads, "--systems", "engine", "--rounds", "1",
                                        *training], threads=threads, python=python, pin=threads == "1")
                figures[label]["file"] = measured["vornix_core"]
                for config, rates in measured["training"].items():
                    figures[label]["training"].setdefault(threads, {}).setdefault(config, []).extend(rates["engine"])
                latencies = figures[label]["predict"].setdefault(threads, [])
                latencies.append(measured["predict"]["engine"])
    return {"wheel_name": Path(wheel).name, "wheel_bytes": Path(wheel).stat().st_size, "rounds": rounds,
            "load": [load, os.getloadavg()[0]], **figures}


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


def figure_table(rows, systems, numerator, others):
    """A markdown table of the rows' figures for the systems, then the
    numerator's figure over each of the peers'."""
    lines = ["| figure | unit | " + " | ".join([*systems, *(f"{numerator} / {p}" for p in others)]) + " |",
             "|---|---|" + "---:|" * (len(systems) + len(others))]
    for name, unit, values in rows:
        cells = [figure(values.get(s), unit) for s in systems]
        ratios = [ratio(values.get(numerator), values.get(p)) for p in others]
        lines.append(f"| {name} | {unit} | " + " | ".join(cells + ratios) + " |")
    return lines


def figure(value, unit):
    if value is None:
        return "n/a"
    if unit == "samples/s":
        return f"{value:,.0f}"
    if unit == "µs":
        return f"{value * 1e6:.1f}"
    if unit == "ms":
        return f"{value * 1e3:.1f}"
    if unit == "rows/s":
        return f"{value:,.0f}"
    if unit == "":
        return f"{value:.4f}"
    return f"{value:.1f}"


def table_rows(results):
    """(name, unit, {system: value}) for every figure of the run."""
    rows = []
    for threads in ("1", "default"):
        for config in peers.CONFIGS:
            rows.append((f"train ({config.name}) {config.label}, {threads_text(threads)}", "samples/s",
                         best_rates(results["training"][threads][config.name])))
    for config in peers.CONFIGS:
        rates = results["busy"][config.name]
        rows.append((f"train ({config.name}) {config.label}, default threads, one busy process beside",
                     "samples/s", {name: max(values) for name, values in rates.items()}))
    for threads in ("1", "default"):
        rows.append((f"predict one row of (b), {threads_text(threads)}", "µs", results["predict"][threads]))
    rows.append(("import", "ms", results["import"]))
    for config_name, peaks in results["memory"].items():
        rows.append((f"peak memory of a fit ({config_name})", "MiB", peaks))
    return rows


def threads_text(threads):
    return "1 thread" if threads == "1" else "default threads"


def best_rates(rates):
    return {name: max(values) for name, values in rates.items()}


def jax_rows(results):
    """Training beside JAX, from the same processes as the main table."""
    return [(f"train ({config.name}) {config.label}, {threads_text(threads)}", "samples/s",
             best_rates(results["training"][threads][config.name]))
            for threads in ("1", "default") for config in peers.CONFIGS]


def predict_rows(results):
    """One-row predictions beside PyTorch and ONNX Runtime, then the large inputs' rates and memory."""
    rows = [(f"predict one row of (b), {threads_text(threads)}", "µs", results["predict"][threads])
            for threads in ("1", "default")]
    for entry in results["big_predict"]["rows"]:
        config = next(c for c in peers.CONFIGS if c.name == entry["config"])
        what = f"predict {entry['rows']:,} rows of ({config.name}) {'-'.join(map(str, config.sizes))}, " \
               f"{threads_text(entry['threads'])}"
        systems = entry["systems"]
        rows.append((what, "rows/s", {name: figures["rows_per_s"] for name, figures in systems.items()}))
        rows.append((f"{what}: peak memory above the input", "MiB",
                     {name: figures["peak_mib"] for name, figures in systems.items()}))
    return rows


def build_rows(results):
    """The source build and the installed wheel, each from its own processes,
    beside PyTorch's and JAX's figures of the main processes of the run."""
    measured = results["builds"]
    rows = []
    for threads in ("1", "default"):
        for config in peers.CONFIGS:
            values = {build: max(measured[build]["training"][threads][config.name]) for build in BUILDS}
            others = best_rates(results["training"][threads][config.name])
            values.update({name: others[name] for name in ("PyTorch", "JAX (scan)") if name in others})
            rows.append((f"train ({config.name}) {config.label}, {threads_text(threads)}", "samples/s", values))
        values = {build: min(measured[build]["predict"][threads]) for build in BUILDS}
        if "PyTorch" in results["predict"][threads]:
            values["PyTorch"] = results["predict"][threads]["PyTorch"]
        rows.append((f"predict one row of (b), {threads_text(threads)}", "µs", values))
    return rows


def estimator_rows(results):
    speed = [(f"train {entry['problem']}, {entry['samples']:,} rows, 1 thread", "samples/s", entry["rates"])
             for entry in results["estimators"]["speed"]]
    seeds = results["estimators"]["seeds"]
    accuracy = [(f"{name}: test {scores['metric']}, mean of {seeds} seed{'s' if seeds != 1 else ''}", "",
                 {family: scores[family] for family in ESTIMATOR_FAMILIES})
                for name, scores in results["estimators"]["accuracy"].items()]
    return speed, accuracy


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
    over("default", "c", "PyTorch", 1.8)
    over("default", "c", "JAX (scan)", 1.6)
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
    for threads in ("1", "default"):
        latency = results["predict"][threads]
        if "ONNX Runtime" in latency:
            speedup = latency["ONNX Runtime"] / latency["engine"]
            checks.append((f"predict one row of (b), {threads_text(threads)}: faster than ONNX Runtime",
                           f"{speedup:.2f}x", speedup > 1.0))
    checks += big_predict_targets(results["big_predict"]) + builds_targets(results)
    checks += estimators_targets(results["estimators"])
    return checks


# The bound on what predict may hold beyond its input and its result.
PREDICT_MEMORY_BOUND_MIB = 64


def big_predict_targets(big):
    checks = []
    for entry in big["rows"]:
        what = f"predict {entry['rows']:,} rows of ({entry['config']}), {threads_text(entry['threads'])}"
        systems = entry["systems"]
        peer_rates = [figures["rows_per_s"] for name, figures in systems.items() if name != "engine"]
        if peer_rates:
            over = systems["engine"]["rows_per_s"] / max(peer_rates)
            checks.append((f"{what}: >= 1.2x the faster of PyTorch and ONNX Runtime", f"{over:.2f}x", over >= 1.2))
        held = systems["engine"]["peak_mib"] - entry["output_mib"]
        checks.append((f"{what}: peak memory above input and result <= {PREDICT_MEMORY_BOUND_MIB} MiB",
                       f"{held:.0f} MiB", held <= PREDICT_MEMORY_BOUND_MIB))
    return checks


def builds_targets(results):
    if "skipped" in results["builds"]:
        return []
    checks = []
    for name, unit, values in build_rows(results):
        # For a latency the faster build has the smaller figure.
        held = values["wheel"] / values["source build"] if unit == "samples/s" else \
            values["source build"] / values["wheel"]
        checks.append((f"{name}: the wheel >= 0.95x the source build", f"{held:.2f}x", held >= 0.95))
        for peer in ("PyTorch", "JAX (scan)"):
            if peer in values:
                ahead = values["wheel"] / values[peer] if unit == "samples/s" else values[peer] / values["wheel"]
                checks.append((f"{name}: the wheel ahead of {peer}", f"{ahead:.2f}x", ahead > 1.0))
    return checks


ESTIMATOR_SPEEDUPS = (5.0, 2.8)  # over scikit-learn: load_digits, then the (b)-sized problem


def estimators_targets(measured):
    if "skipped" in measured:
        return []
    checks = []
    for entry, at_least in zip(measured["speed"], ESTIMATOR_SPEEDUPS):
        rates = entry["rates"]
        over = rates["vornix.sklearn"] / rates["scikit-learn"]
        checks.append((f"train {entry['problem']}, 1 thread: vornix.sklearn >= {at_least}x scikit-learn",
                       f"{over:.2f}x", over >= at_least))
        kept = rates["vornix.sklearn"] / rates["vornix_core"]
        checks.append((f"train {entry['problem']}, 1 thread: vornix.sklearn >= 90% of vornix_core's rate",
                       f"{kept:.0%}", kept >= 0.9))
    for name, scores in measured["accuracy"].items():
        gap = 100 * (scores["scikit-learn"] - scores["vornix.sklearn"])
        checks.append((f"{name}: test {scores['metric']} within 1.5 points of scikit-learn's",
                       f"{-gap:+.2f}", abs(gap) <= 1.5))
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


def checked_tables(results, systems):
    """(rows, the systems each row must have a figure of) for every table of the run."""
    torch = ["PyTorch"] if "PyTorch" in systems else []
    tables = [(table_rows(results), systems), (jax_rows(results), ["engine", *JAX_NAMES]),
              (predict_rows(results), ["engine", "ONNX Runtime", *torch])]
    if "skipped" not in results["builds"]:
        tables.append((build_rows(results), BUILDS))
    if "skipped" not in results["estimators"]:
        speed, accuracy = estimator_rows(results)
        tables += [(speed, [*ESTIMATOR_FAMILIES, "vornix_core"]), (accuracy, ESTIMATOR_FAMILIES)]
    return tables


def missing_figures(results, systems):
    """The figures of the tables and of the plot that some system of the run lacks."""
    missing = [f"{name} ({system})" for rows, expected in checked_tables(results, systems)
               for name, _, values in rows for system in expected if values.get(system) is None]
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
        *figure_table(table_rows(results), systems, "engine", PEER_NAMES),
    ]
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
    lines += jax_section(results) + predict_section(results) + builds_section(results) + estimators_section(results)
    lines += ["", "| target | measured | met |", "|---|---:|:---:|"]
    for text, value, met in targets(results):
        lines.append(f"| {text} | {value} | {'yes' if met else 'no'} |")
    return "\n".join(lines) + "\n"


def jax_section(results):
    return [
        "",
        f"Training beside JAX {results['jax']} on CPU, the engine's figures those of the table above: each round "
        "of that table ran in a fresh process and was followed by a fresh process timing JAX alone, so that "
        "XLA's thread pool, whose workers stay awake between calls, shares no cores with the engine. "
        "The same network, Adam, softmax cross-entropy, Glorot-uniform weights and a shuffle every epoch: "
        "JAX (jit step) calls one jitted Adam step per mini-batch from a Python loop over NumPy batches; "
        "JAX (scan) runs each whole epoch, its shuffle included, as one `jax.lax.scan` inside `jax.jit`, "
        "JAX at its best. XLA's thread pool ignores OMP_NUM_THREADS, so the one-thread process of every system "
        f"runs pinned to one core (`taskset -c {results['one_core']}`).",
        "",
        *figure_table(jax_rows(results), ["engine", *JAX_NAMES, "PyTorch"], "engine", JAX_NAMES),
    ]


def predict_section(results):
    big = results["big_predict"]
    inputs = ", ".join(f"{entry['rows']:,} rows of ({entry['config']})" for entry in big["rows"]
                       if entry["threads"] == "1")
    results_mib = ", ".join(f"{entry['output_mib']:.0f} MiB" for entry in big["rows"] if entry["threads"] == "1")
    return [
        "",
        f"Predictions beside PyTorch (`torch.inference_mode`) and ONNX Runtime {results['onnxruntime']} "
        "(the engine's trained weights as an ONNX graph of Gemm and Relu nodes, built with the onnx package's "
        "helpers; one intra-op thread, or its default of one per physical core). One row of (b): from the "
        "processes of the first table. Large inputs: one predict call on "
        f"{inputs} of random float32 values in a fresh process per system, the systems alternating, best rate of "
        f"{big['rounds']['default']} rounds at default threads and {big['rounds']['1']} at one thread; the peak "
        "memory is the largest growth of the peak resident size (VmHWM) during the call over what the process "
        f"held with its input and model in place, so the result ({results_mib}) is part of it. "
        f"Load average {big['load'][0]:.1f} before and {big['load'][1]:.1f} after the large inputs.",
        "",
        *figure_table(predict_rows(results), ["engine", "PyTorch", "ONNX Runtime"], "engine",
                      ("PyTorch", "ONNX Runtime")),
    ]


def builds_section(results):
    measured = results["builds"]
    if "skipped" in measured:
        return ["", f"Installed wheel beside the source build: skipped, {measured['skipped']}."]
    return [
        "",
        f"The installed wheel beside the source build: `{measured['wheel_name']}` "
        f"({measured['wheel_bytes'] / 2**20:.1f} MiB) from wheelhouse/, installed in a venv of its own "
        f"(imported from `{measured['wheel']['file']}`), and the source build of this tree (`pip install .`, "
        f"imported from `{measured['source build']['file']}`): the engine alone in alternating fresh processes, "
        f"{measured['rounds']} of each per thread setting, the best of them; the one-thread processes pinned to "
        "one core as above. PyTorch and JAX (scan) are the figures of the same run's first tables. "
        f"Load average {measured['load'][0]:.1f} before and {measured['load'][1]:.1f} after.",
        "",
        *figure_table(build_rows(results), [*BUILDS, "PyTorch", "JAX (scan)"], "wheel",
                      ("source build", "PyTorch", "JAX (scan)")),
    ]


def estimators_section(results):
    measured = results["estimators"]
    if "skipped" in measured:
        return ["", f"The vornix.sklearn estimators beside scikit-learn's: skipped, {measured['skipped']}."]
    speed, accuracy = estimator_rows(results)
    lines = [
        "",
        f"The vornix.sklearn estimators beside scikit-learn {measured['scikit-learn']}'s, at one thread. Speed: "
        "whole fits of the same layers, batch and epoch count (no early stop, alpha 0), each at least "
        f"{measured['min_seconds']:g} s long, best of {measured['rounds']} alternating rounds, with the engine's "
        "own Model (vornix_core) on the same data: the estimator's rate over the engine's is what the estimator "
        "layer keeps of the engine's speed.",
        "",
        *figure_table(speed, [*ESTIMATOR_FAMILIES, "vornix_core"], "vornix.sklearn",
                      ("scikit-learn", "vornix_core")),
        "",
        "Accuracy: mean test accuracy (R² for the regressors) over seeds 0 to "
        f"{measured['seeds'] - 1}, each a 75/25 split of its own, standardised inputs (and, for make_regression, "
        f"targets), one hidden layer of 64, max_iter {measured['max_iter']}, each estimator's defaults otherwise.",
        "",
        "| problem | vornix.sklearn | scikit-learn | difference, points |",
        "|---|---:|---:|---:|",
    ]
    for name, _, scores in accuracy:
        ours, theirs = scores["vornix.sklearn"], scores["scikit-learn"]
        lines.append(f"| {name} | {ours:.4f} | {theirs:.4f} | {100 * (ours - theirs):+.2f} |")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--smoke", action="store_true", help="run every path once on tiny data")
    parser.add_argument("--out", type=Path, default=HERE, help="folder for results.md and throughput.png")
    parser.add_argument("--wheel", type=Path,
                        help="the wheel whose installed engine is measured beside the source build")
    parser.add_argument("--wheel-python", type=Path, help="the interpreter of the venv the wheel is installed in")
    args = parser.parse_args()
    if (args.wheel is None) != (args.wheel_python is None):
        parser.error("--wheel and --wheel-python go together")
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
        big_rounds, build_rounds = {"1": 1, "default": 1}, 1
    else:
        rounds, min_seconds, widths = 3, 1, ["32", "64", "128", "256", "512", "1024"]
        training = []
        memory = {"configs": [c.name for c in peers.CONFIGS], "args": []}
        import_repeats, sgemm_size, sgemm_repeats = 7, 1024, 10
        concurrent = ["--callers", "2", "4", "8", "16"]
        backend_seconds, backend_shapes = 0.3, ""
        # One-thread figures move less with the machine's other work, and
        # their large predictions take ten times as long.
        big_rounds, build_rounds = {"1": 1, "default": 2}, 3

    def progress(text):
        if not args.smoke:
            print(text, file=sys.stderr, flush=True)

    systems = ["engine", *(name for name in PEER_NAMES if name in peers.TRAINERS)]
    if not peers.TORCH_INSTALLED:
        print("PyTorch is not installed here: its columns are skipped.", file=sys.stderr)
    cpu_before = cpu_times()
    results = {
        "cpu": cpu_model(), "cores": os.cpu_count(), "python": platform.python_version(),
        "load_before": os.getloadavg()[0], "rounds": rounds, "min_seconds": min_seconds,
        "torch": importlib.metadata.version("torch") if peers.TORCH_INSTALLED else None,
        "jax": importlib.metadata.version("jax"), "onnxruntime": importlib.metadata.version("onnxruntime"),
        "one_core": one_core(),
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
        measured = training_with_jax_apart(threads, rounds, ["--min-seconds", str(min_seconds), *training],
                                           ["--widths", *widths] if threads == "1" else [])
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
    progress("predictions of large inputs ...")
    results["big_predict"] = big_predictions(args.smoke, big_rounds)
    if args.wheel is None:
        results["builds"] = {"skipped": "no cp311 wheel was given (`make bench` takes the one in wheelhouse/, "
                                        "which `make wheels` builds)"}
    else:
        progress(f"the installed wheel {args.wheel.name} beside the source build ...")
        results["builds"] = builds(args.wheel, args.wheel_python, build_rounds,
                                   ["--min-seconds", str(min_seconds), *training])
    progress("vornix.sklearn beside scikit-learn ...")
    results["estimators"] = run_measure(["estimators", *(["--smoke"] if args.smoke else [])], threads="1")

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
    figures = sum(len(values) for rows, _ in checked_tables(results, systems) for _, _, values in rows)
    skipped = [f"{what} skipped ({results[key]['skipped']})" for key, what in
               (("builds", "the installed wheel"), ("estimators", "vornix.sklearn")) if "skipped" in results[key]]
    print(f"benchmark smoke pass: all {figures} figures of {', '.join(systems)} and the plot came out "
          f"(nothing timed for long; tables in {args.out / 'results.md'})" + "".join(f"; {s}" for s in skipped))


if __name__ == "__main__":
    main()
