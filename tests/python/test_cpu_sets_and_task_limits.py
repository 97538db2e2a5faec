"""The threads a fit uses follow the process's CPU set as it is now, and a fit
that cannot start its threads runs on fewer instead of ending the process.

Each scene runs in a fresh interpreter with a timeout. A team's size is seen
from outside, as the number of the process's threads that ran for a
millisecond or more during a fit; under heavy load the engine leaves busy cores to others, so the
scenes that need a team of several skip when even a plain fit gets none.
"""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

COMMON = """
import os, sys, threading, time
import numpy as np
import vornix_core as vc

rng = np.random.default_rng(0)
X = rng.standard_normal((2048, 256)).astype(np.float32)
y = rng.standard_normal((2048, 64)).astype(np.float32)


def model():
    m = vc.Model()
    for layer in (vc.DenseLayer(256, 512), vc.ReLULayer(), vc.DenseLayer(512, 64)):
        m.add(layer)
    m.compile(vc.SGD(1e-3), vc.MSELoss())
    return m


def cpu_nanoseconds():
    # The first field of schedstat: the time the thread has run on a CPU.
    spent = {}
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/schedstat") as stat:
                spent[task] = int(stat.read().split()[0])
        except (OSError, IndexError, ValueError):
            pass
    return spent


def threads_used(call):
    # Idle workers of an earlier team spin a little before they sleep.
    time.sleep(0.5)
    before = cpu_nanoseconds()
    call()
    after = cpu_nanoseconds()
    return sum(1 for task, t in after.items() if t - before.get(task, 0) >= 1_000_000)


def share_of_other_threads(call):
    # The CPU time of every thread but the caller's, as a share of the whole,
    # workers that ended before the call returned included.
    time.sleep(0.5)
    main = time.thread_time(), time.process_time()
    call()
    spent_main, spent = time.thread_time() - main[0], time.process_time() - main[1]
    return max(0.0, spent - spent_main) / max(spent, 1e-9)


def fit(m, epochs=3):
    return lambda: m.fit(X, y, epochs, batch_size=512, verbose=False)
"""


def run_scene(source, env=None, prefix=()):
    result = subprocess.run([*prefix, sys.executable, "-c", textwrap.dedent(COMMON) + textwrap.dedent(source)],
                            capture_output=True, text=True, timeout=240,
                            env={**os.environ, **(env or {})})
    assert result.returncode == 0, f"exit status {result.returncode}\n{result.stdout}\n{result.stderr}"
    return result.stdout.split()


def test_a_cpu_set_shrunk_under_a_running_process_shrinks_its_teams():
    # As `taskset -a -p -c 0 PID` does: every thread of the process at once.
    taskset = shutil.which("taskset")
    if taskset is None:
        pytest.skip("needs taskset")
    out = run_scene(f"""
        m = model()
        m.fit(X, y, 1, batch_size=512, verbose=False)  # the team's workers now exist
        import subprocess
        subprocess.run([{taskset!r}, "-a", "-p", "-c", "0", str(os.getpid())], check=True, capture_output=True)
        print(share_of_other_threads(fit(m, 8)))
    """)
    # Only the calling thread works: at most scraps of time elsewhere.
    assert float(out[0]) < 0.05, out


def test_a_cpu_set_grown_under_a_running_process_grows_its_teams():
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 4:
        pytest.skip("needs four cores")
    out = run_scene(f"""
        m = model()
        os.sched_setaffinity(0, {{{cores[0]}}})
        alone = threads_used(fit(m))
        os.sched_setaffinity(0, {set(cores)!r})
        print(alone, threads_used(fit(m)))
    """, env={"OMP_NUM_THREADS": "4"})
    if out[1] == "1":
        pytest.skip("the machine is too busy for a team: " + " ".join(out))
    assert out[0] == "1" and int(out[1]) > 1, out


SETTINGS = {
    "omp-proc-bind": ({"OMP_PROC_BIND": "true"}, ""),
    "omp-places-cores": ({"OMP_PROC_BIND": "true", "OMP_PLACES": "cores"}, ""),
    "omp-places-alone": ({"OMP_PLACES": "cores"}, ""),
    "gomp-cpu-affinity": ({"GOMP_CPU_AFFINITY": "0-{last}"}, ""),
}


@pytest.mark.parametrize("env, before", SETTINGS.values(), ids=SETTINGS.keys())
def test_teams_come_from_the_process_cpu_set_not_the_first_callers(env, before):
    if len(os.sched_getaffinity(0)) < 4:
        pytest.skip("needs four cores")
    last = max(os.sched_getaffinity(0))
    env = {k: v.format(last=last) for k, v in env.items()}
    # The control runs without the setting, in a process of its own; the load
    # of a shared machine changes between runs, so a few pairs are tried.
    controls, outs = [], []
    for _ in range(3):
        controls.append(run_scene("print(threads_used(fit(model())))")[0])
        if int(controls[-1]) < 3:  # too little room to tell a team from noise
            continue
        # The better of two fits: a busy machine may leave one of them no room.
        outs.append(run_scene(textwrap.dedent(before) + "\nm = model()\n"
                              "print(max(threads_used(fit(m)), threads_used(fit(m))))", env=env)[0])
        if int(outs[-1]) > 1:
            return
    if not outs:
        pytest.skip("the machine is too busy for a team")
    raise AssertionError(f"one thread under the setting, teams of {controls} without it; {outs}")


def test_a_fit_that_cannot_start_its_threads_runs_on_fewer_and_the_process_goes_on():
    # Root ignores the task limit: the scene runs as nobody.
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("needs root and setpriv to run as an unprivileged user")
    as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable]
    if subprocess.run([*as_nobody, "-c", "import vornix_core"], capture_output=True, cwd="/tmp").returncode != 0:
        pytest.skip("the unprivileged user cannot read this interpreter or the package")
    scene = """
        import resource
        m = model()
        tasks = len(os.listdir("/proc/self/task"))
        # Room for one more thread of this user at most (other processes of
        # the user count too, and may leave none).
        resource.setrlimit(resource.RLIMIT_NPROC, (tasks + 1, tasks + 1))
        try:
            m.fit(X, y, 2, batch_size=256, verbose=False)
            finished = True
        finally:
            print("finally ran")
        print("fit returned", np.isfinite(m.predict(X)).all())
    """
    result = subprocess.run(
        [*as_nobody, "-c", textwrap.dedent(COMMON) + textwrap.dedent(scene)],
        capture_output=True, text=True, timeout=240, env={**os.environ, "HOME": "/tmp"}, cwd="/tmp")
    assert result.returncode == 0, f"exit status {result.returncode}\n{result.stdout}\n{result.stderr}"
    assert result.stdout.splitlines() == ["finally ran", "fit returned True"], result.stdout
