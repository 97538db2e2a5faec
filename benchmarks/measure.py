"""Measurements that need a process of their own, run by run.py as subprocesses.

A thread count can only be chosen before the libraries load, and a peak
resident size only means something in a process that did nothing else, so
each subcommand here is one fresh interpreter writing its figures as JSON:

    measure.py training --threads 1 --out FILE    samples/s, predict latency, width sweep
    measure.py memory --system NAME --config a --out FILE
    measure.py sgemm --size 1024 --out FILE       NumPy's (or --system PyTorch's) float32 matmul rate
    measure.py concurrent --callers 2 8 --out FILE  the engine called from several Python threads at once
    measure.py big-predict --system NAME --config b --rows N --threads 1 --out FILE
                                                  rows/s and peak memory of one predict on a large input
    measure.py estimators --out FILE              vornix.sklearn beside scikit-learn's own estimators
"""

import argparse
import ctypes
import json
import math
import resource
import sys
import threading
import time

import numpy as np

import peers
from estimators import estimator_comparison


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


# After a call, a library's worker threads spin for a while before they sleep:
# NumPy's OpenBLAS for about 0.1 s on the 15-core EPYC. A system timed in that
# window shares every core with them; the engine's (c) fit right after a
# NumPy product ran 40 % slower, and in whole rounds 10-18 % (load 3.4-5.5).
# Each timed call therefore starts once the previous system's threads sleep.
SETTLE_SECONDS = 0.3


def settled_timed(call, warm_up=None):
    """Seconds of call, after the settling pause and then warm_up, untimed,
    which brings the caches and the clock back up after the pause."""
    time.sleep(SETTLE_SECONDS)
    if warm_up is not None:
        warm_up()
    return timed(call)


def training_rates(config, systems, rounds, min_seconds):
    """Samples per second of whole fits, systems alternating within each round.

    One epoch first warms each system up and sets its epoch count, so that
    every timed fit runs at least min_seconds.
    """
    data = peers.make_dataset(config.sizes, config.samples)
    epochs = {}
    for system in systems:
        system.build(config.sizes, config.batch_size)
        if getattr(system, "compiles", False):
            system.fit(data, 1)  # compiles each shape, which the epoch timed next to set the count must not hold
        seconds = timed(lambda: system.fit(data, 1))
        epochs[system.name] = max(1, math.ceil(min_seconds / seconds))
    rates = {system.name: [] for system in systems}
    for _ in range(rounds):
        for system in systems:
            count = epochs[system.name]
            system.build(config.sizes, config.batch_size)
            seconds = settled_timed(lambda: system.fit(data, count))
            rates[system.name].append(count * config.samples / seconds)
    return rates


def predict_latency(config, systems, repeats, min_seconds):
    """Fastest mean seconds per predict call on one row over the repeats, systems alternating."""
    data = peers.make_dataset(config.sizes, 64)
    row = np.ascontiguousarray(data.X[:1])  # (1, inputs)
    calls = {}
    for system in systems:
        system.build(config.sizes, config.batch_size)
        system.fit(data, 1)  # scikit-learn has no network before its first fit
        seconds = timed(lambda: [system.predict(row) for _ in range(100)])
        calls[system.name] = max(1, int(100 * min_seconds / seconds))
    latencies = {system.name: [] for system in systems}
    for _ in range(repeats):
        for system in systems:
            count = calls[system.name]
            seconds = settled_timed(lambda: [system.predict(row) for _ in range(count)],
                                    lambda: [system.predict(row) for _ in range(count // 10)])
            latencies[system.name].append(seconds / count)
    return {name: min(values) for name, values in latencies.items()}


def torch_module(threads):
    """PyTorch, imported and held to one thread where asked, or None where it is not installed."""
    if not peers.TORCH_INSTALLED:
        return None
    import torch

    if threads == "1":
        torch.set_num_threads(1)
    return torch


# The plot compares the engine with the two libraries a user would reach for.
SWEPT = ("engine", "PyTorch", "scikit-learn")


def run_training(args):
    chosen = args.systems or peers.TRAINERS + peers.PREDICTORS
    trainers = [name for name in peers.TRAINERS if name in chosen]
    predictors = [name for name in peers.PREDICTORS if name in chosen]
    # A process that measures no PyTorch does not load it (nor its own OpenMP runtime).
    torch = torch_module(args.threads) if "PyTorch" in trainers + predictors else None
    systems = peers.make_systems(trainers)
    configs = [peers.Config(c.name, c.sizes, c.batch_size, args.samples or c.samples) for c in peers.CONFIGS]
    result = {
        "threads": args.threads,
        "torch_threads": torch.get_num_threads() if torch is not None else None,
        "vornix_core": vornix_core_file(),
        "training": {c.name: training_rates(c, systems, args.rounds, args.min_seconds) for c in configs},
    }
    if not args.no_predict:
        result["predict"] = predict_latency(configs[1], peers.make_systems(predictors, args.threads), args.rounds,
                                            args.min_seconds / 4)
    if args.widths:
        swept = [s for s in systems if s.name in SWEPT]
        result["sweep"] = {"widths": args.widths, "rates": {s.name: [] for s in swept}}
        for width in args.widths:
            config = peers.Config(f"w{width}", (784, width, width, 10), 64, args.samples or 2048)
            for name, rates in training_rates(config, swept, 1, args.min_seconds).items():
                result["sweep"]["rates"][name].append(rates[0])
    return result


def peak_resident_kib():
    """The process's peak resident size. Linux's VmHWM is that of the running
    program alone; ru_maxrss, the fallback elsewhere, also counts the parent
    that forked this process, as it was before the exec."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def vornix_core_file():
    """Which build of the engine this interpreter imports: the source build or an installed wheel."""
    import vornix_core

    return vornix_core.__file__


def reset_peak_resident_kib():
    """Hands memory that the setup freed back to the system, so that the call
    measured next cannot grow into it unseen, then forgets the setup's
    high-water mark, so that the baseline returned is what the process holds
    now (both glibc/Linux only)."""
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
    except OSError:
        pass
    return peak_resident_kib()


def run_memory(args):
    """Growth of the peak resident size over one process's setup, during a fit."""
    config = next(c for c in peers.CONFIGS if c.name == args.config)
    system = peers.make_systems([args.system])[0]
    data = peers.make_dataset(config.sizes, args.samples or config.samples)
    system.build(config.sizes, config.batch_size)
    baseline_kib = reset_peak_resident_kib()
    system.fit(data, args.epochs)
    peak_kib = peak_resident_kib()
    return {"system": system.name, "config": config.name, "fit_peak_mib": (peak_kib - baseline_kib) / 1024}


def large_input(columns, rows):
    """A (rows, columns) float32 input made of one random block repeated:
    writing gigabytes costs a copy's time, where drawing them would take
    longer than the predictions measured on them."""
    block = np.random.default_rng(peers.SEED).standard_normal((4096, columns), dtype=np.float32)
    X = np.empty((rows, columns), dtype=np.float32)
    for start in range(0, rows, len(block)):
        X[start:start + len(block)] = block[:rows - start]
    return X


def run_big_predict(args):
    """One predict call on a large input in a fresh process: rows per second,
    and the growth of the peak resident size above the input (and the
    process's setup) during the call, the result included."""
    config = next(c for c in peers.CONFIGS if c.name == args.config)
    if args.system == "PyTorch":  # the others' processes keep PyTorch's runtime out
        torch_module(args.threads)
    system = peers.make_systems([args.system], args.threads)[0]
    system.build(config.sizes, config.batch_size)
    X = large_input(config.sizes[0], args.rows)
    baseline_kib = reset_peak_resident_kib()
    start = time.perf_counter()
    out = system.predict(X)
    seconds = time.perf_counter() - start
    peak_kib = peak_resident_kib()
    return {"system": system.name, "config": config.name, "rows": args.rows, "rows_per_s": args.rows / seconds,
            "peak_mib": (peak_kib - baseline_kib) / 1024, "output_mib": out.nbytes / 2**20}


def run_sgemm(args):
    n = args.size
    rng = np.random.default_rng(peers.SEED)
    a = rng.standard_normal((n, n), dtype=np.float32)
    b = rng.standard_normal((n, n), dtype=np.float32)
    c = a @ b
    if args.system == "PyTorch":
        import torch

        torch.set_num_threads(1)
        a, b, c = torch.from_numpy(a), torch.from_numpy(b), torch.from_numpy(c)
        torch.matmul(a, b, out=c)
        best = min(timed(lambda: torch.matmul(a, b, out=c)) for _ in range(args.repeats))
    else:
        best = min(timed(lambda: np.matmul(a, b, out=c)) for _ in range(args.repeats))
    return {"gflops": 2 * n**3 / best / 1e9, "size": n}


def in_threads(count, work):
    """Wall seconds of work(k) run on `count` Python threads at once, k = 0..count-1."""
    errors = []

    def run(k):
        try:
            work(k)
        except BaseException as error:  # noqa: BLE001 - reported after the join
            errors.append(error)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(count)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.perf_counter() - start
    if errors:
        raise errors[0]
    return seconds


def lock_releasing_call(seconds):
    """A call that releases the interpreter lock for about `seconds` and does
    nothing else of note: hashlib hashes a large buffer without the lock. It
    shows what several Python threads making calls that short cost the
    interpreter's lock itself, whoever makes the call."""
    import hashlib

    size = 1 << 12
    while True:
        blob = bytes(size)
        if min(timed(lambda: hashlib.sha256(blob)) for _ in range(50)) >= seconds or size >= 1 << 26:
            return lambda: hashlib.sha256(blob)
        size *= 2


def concurrent_over_serial(count, work, rounds):
    """Wall time of work(k) on `count` threads at once, k = 0..count-1, over
    that of the same work done one after another, best of `rounds` each."""
    best_serial = best_parallel = math.inf
    for _ in range(rounds):
        best_serial = min(best_serial, timed(lambda: [work(k) for k in range(count)]))
        best_parallel = min(best_parallel, in_threads(count, work))
    return best_parallel / best_serial


def repeated(call, calls):
    """Work for concurrent_over_serial: `calls` calls of `call`, whichever caller makes them."""
    return lambda k: [call() for _ in range(calls)]


def run_concurrent(args):
    """The engine's calls from several Python threads at once against the same
    calls one after another, at the default thread count: each caller fits its
    own (b)-sized model, or all callers predict one row on one shared model.
    Beside the predictions, the same measure for PyTorch's model of (b) and for
    a bare lock-releasing call as long as one of the engine's predictions."""
    config = peers.CONFIGS[1]
    data = peers.make_dataset(config.sizes, args.samples or 2048)
    row = np.ascontiguousarray(data.X[:1])
    references = {}
    if peers.TORCH_INSTALLED:
        torch_model = peers.Torch()
        torch_model.build(config.sizes, config.batch_size)
        references["PyTorch"] = lambda: torch_model.predict(row)
    result = {"fit": {}, "predict": {}, **{name: {} for name in references}, "lock": {}}
    for count in args.callers:
        models = []
        for _ in range(count):
            system = peers.Engine()
            system.build(config.sizes, config.batch_size)
            system.fit(data, 1)
            models.append(system)
        result["fit"][str(count)] = concurrent_over_serial(count, lambda k: models[k].fit(data, args.epochs),
                                                           args.rounds)
        shared = models[0]
        predict = lambda: shared.predict(row)  # noqa: E731
        one_predict = min(timed(predict) for _ in range(200))
        calls = {"predict": predict, **references, "lock": lock_releasing_call(one_predict)}
        for name, call in calls.items():
            result[name][str(count)] = concurrent_over_serial(count, repeated(call, args.predict_calls), args.rounds)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    training = sub.add_parser("training")
    training.add_argument("--threads", choices=("1", "default"), required=True)
    training.add_argument("--rounds", type=int, default=3)
    training.add_argument("--min-seconds", type=float, default=1.0)
    training.add_argument("--samples", type=int, help="override every configuration's sample count")
    training.add_argument("--widths", type=int, nargs="*", default=[])
    training.add_argument("--no-predict", action="store_true", help="training rates only")
    training.add_argument("--systems", nargs="+", choices=list(peers.SYSTEMS),
                          help="only these systems (default: every one installed)")
    memory = sub.add_parser("memory")
    memory.add_argument("--system", required=True)
    memory.add_argument("--config", required=True)
    memory.add_argument("--epochs", type=int, default=2)
    memory.add_argument("--samples", type=int)
    sgemm = sub.add_parser("sgemm")
    sgemm.add_argument("--size", type=int, default=1024)
    sgemm.add_argument("--repeats", type=int, default=10)
    sgemm.add_argument("--system", choices=("NumPy", "PyTorch"), default="NumPy")
    concurrent = sub.add_parser("concurrent")
    concurrent.add_argument("--callers", type=int, nargs="+", required=True)
    concurrent.add_argument("--rounds", type=int, default=3)
    concurrent.add_argument("--epochs", type=int, default=2)
    concurrent.add_argument("--samples", type=int)
    concurrent.add_argument("--predict-calls", type=int, default=2000)
    big_predict = sub.add_parser("big-predict")
    big_predict.add_argument("--system", required=True, choices=("engine", "PyTorch", "ONNX Runtime"))
    big_predict.add_argument("--config", required=True)
    big_predict.add_argument("--rows", type=int, required=True)
    big_predict.add_argument("--threads", choices=("1", "default"), required=True)
    estimators = sub.add_parser("estimators")
    estimators.add_argument("--smoke", action="store_true", help="tiny data, one seed, a few epochs")
    for command in (training, memory, sgemm, concurrent, big_predict, estimators):
        command.add_argument("--out", required=True)
    args = parser.parse_args()
    run = {"training": run_training, "memory": run_memory, "sgemm": run_sgemm, "concurrent": run_concurrent,
           "big-predict": run_big_predict, "estimators": estimator_comparison}[args.command]
    with open(args.out, "w") as out:
        json.dump(run(args), out)


if __name__ == "__main__":
    sys.exit(main())
