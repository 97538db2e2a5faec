"""One configuration's engine figures in this process, for before-and-after runs.

    python benchmarks/fit_rate.py --config c            # samples/s of one fit
    python benchmarks/fit_rate.py --config b --predict-rows 1

Prints one JSON line: the fit's samples per second and CPU seconds per
thousand samples, or the mean seconds of a predict call on that many rows.
Run it alternately against two builds (PYTHONPATH=BUILD for each) in fresh
processes and compare the medians; benchmarks/NOTES.md gives the runs behind
the engine's constants this way.
"""

import argparse
import json
import time

import peers


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--config", choices=[c.name for c in peers.CONFIGS], required=True)
    parser.add_argument("--epochs", type=int, default=1)
    parser.add_argument("--samples", type=int, help="override the configuration's sample count")
    parser.add_argument("--predict-rows", type=int, help="time predict on this many rows instead of fit")
    parser.add_argument("--calls", type=int, default=2000, help="predict calls to average over")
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
    wall, cpu = time.perf_counter(), time.process_time()
    engine.fit(data, args.epochs)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    trained = args.epochs * samples
    print(json.dumps({"config": config.name, "samples_per_second": round(trained / wall),
                      "cpu_seconds_per_1000_samples": round(1000 * cpu / trained, 4)}))


if __name__ == "__main__":
    main()
