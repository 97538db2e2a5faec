"""One configuration's engine figures in this process, for before-and-after runs.

    python benchmarks/fit_rate.py --config c            # samples/s of one fit
    python benchmarks/fit_rate.py --config b --predict-rows 1
    python benchmarks/fit_rate.py --config a --samples 1024 --repeat 20 --pause 0.02
    python benchmarks/fit_rate.py --config b --on-new-thread

Prints one JSON line: the fit's samples per second (the median of --repeat
fits, --pause seconds apart) and CPU seconds per thousand samples, or the mean
seconds of a predict call on that many rows. --on-new-thread times a fit on a
second thread after one on the main thread.
Run it alternately against two builds (PYTHONPATH=BUILD for each) in fresh
processes and compare the medians; benchmarks/NOTES.md gives the runs behind
the engine's constants this way.
"""

import argparse
import json
import statistics
import threading
import time

import peers


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--config", choices=[c.name for c in peers.CONFIGS], required=True)
    parser.add_argument("--epochs", type=int, default=1)
    parser.add_argument("--samples", type=int, help="override the configuration's sample count")
    parser.add_argument("--predict-rows", type=int, help="time predict on this many rows instead of fit")
    parser.add_argument("--calls", type=int, default=2000, help="predict calls to average over")
    parser.add_argument("--repeat", type=int, default=1, help="fits to take the median of")
    parser.add_argument("--pause", type=float, default=0.0, help="seconds between the fits")
    parser.add_argument("--on-new-thread", action="store_true", help="time the fits on a second thread")
    args = parser.parse_args()
    config = next(c for c in peers.CONFIGS if c.name == args.config)
    samples = args.samples or config.samples
    data = peers.make_dataset(config.sizes, samples)
    engine = peers.Engine()
    engine.build(config.sizes, config.batch_size)
    if args.predict_rows:
        engine.fit(data, 1)
        rows = data.X[: args.predict_rows].copy()
        for _ in range(args.calls // 10):
            engine.predict(rows)
        start = time.perf_counter()
        for _ in range(args.calls):
            engine.predict(rows)
        print(json.dumps({"config": config.name, "rows": args.predict_rows,
                          "seconds_per_call": (time.perf_counter() - start) / args.calls}))
        return
    engine.fit(data, 1)  # starts OpenMP's team and brings the data into memory
    engine.build(config.sizes, config.batch_size)
    rates, cpu_per_sample = [], []

    def timed_fits():
        for k in range(args.repeat):
            if k:
                time.sleep(args.pause)
            wall, cpu = time.perf_counter(), time.process_time()
            engine.fit(data, args.epochs)
            wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
            rates.append(args.epochs * samples / wall)
            cpu_per_sample.append(cpu / (args.epochs * samples))

    if args.on_new_thread:
        thread = threading.Thread(target=timed_fits)
        thread.start()
        thread.join()
    else:
        timed_fits()
    print(json.dumps({"config": config.name, "samples_per_second": round(statistics.median(rates)),
                      "cpu_seconds_per_1000_samples": round(1000 * statistics.median(cpu_per_sample), 4)}))

if __name__ == "__main__":
    main()
