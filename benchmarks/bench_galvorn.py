"""How well the batch job's workers overlap their waits on the meters.

Runs the real program (`python -m tarv_dedivo.jobs.galvorn`) on 200 pending
top-ups, each on its own meter, against the local backend, the simulated
mediator and the local Fly API, with MAX_PARALLEL_JOBS 5 and 20: once with
mediator calls that answer at once and once with every call taking 100 ms.

A push makes three mediator calls, so with W workers the delay can cost no less
than 200 x 3 x 100 ms / W. The ideal time of the delayed run is the no-delay
time of the same run plus that; the figure is the delayed time over the ideal
one (1.0 when the workers never wait on each other).

    .venv/bin/python benchmarks/bench_galvorn.py
"""

import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from tests.rig.backend import Backend  # noqa: E402
from tests.rig.fly import FakeFly  # noqa: E402
from tests.rig.mediator import SimulatedMediator  # noqa: E402

TOPUPS = 200
CALLS_PER_PUSH = 3
DELAY = 0.1
WORKERS = (5, 20)
APP = "mediators-bench"


def serial_of(i):
    return f"EML{9000000000 + i}"


def seed(backend, mediator, latency):
    backend.reset()
    backend.seed_all(
        {
            "tenvar": {
                "meters": [{"id": f"m{i}", "serial": serial_of(i)} for i in range(TOPUPS)],
                "topups": [
                    {"id": f"t{i}", "meter": f"m{i}", "token": f"{i:020d}", "status": "wait_token_push"}
                    for i in range(TOPUPS)
                ],
            },
            "vantle": {
                "meter_registry": [{"id": f"r{i}", "serial": serial_of(i), "mode": "active"} for i in range(TOPUPS)]
            },
        }
    )
    mediator.meters.clear()
    for i in range(TOPUPS):
        mediator.add_meter(f"r{i}", balance="10.00", token_rise="5.00", latency=latency)


def run_job(backend, fly, workers):
    env = {k: v for k, v in os.environ.items() if k in ("PATH", "HOME", "LANG")}
    env.update(backend.env())
    env.update(
        {
            "MAX_PARALLEL_JOBS": str(workers),
            "TARV_DEDIVO_ADAPTER": "fly",
            "FLY_API_HOSTNAME": fly.url,
            "FLY_APP_NAME": APP,
            "TARV_DEDIVO_LOG_LEVEL": "error",
        }
    )
    started = time.perf_counter()
    done = subprocess.run(
        [sys.executable, "-m", "tarv_dedivo.jobs.galvorn"], env=env, capture_output=True, text=True, cwd="/"
    )
    elapsed = time.perf_counter() - started
    if done.returncode != 0:
        raise SystemExit(f"the job failed ({done.returncode}):\n{done.stderr}")
    completed = sum(1 for row in backend.rows("tenvar", "topups") if row["status"] == "completed")
    if completed != TOPUPS:
        raise SystemExit(f"only {completed} of {TOPUPS} top-ups completed:\n{done.stderr}")
    return elapsed


def main():
    with Backend() as backend, SimulatedMediator() as mediator, FakeFly() as fly:
        for i in range(TOPUPS):
            fly.add_machine(APP, "mediator-" + serial_of(i), port=mediator.port)
        ratios = []
        for workers in WORKERS:
            seed(backend, mediator, 0.0)
            quick = run_job(backend, fly, workers)
            seed(backend, mediator, DELAY)
            delayed = run_job(backend, fly, workers)
            ideal = quick + TOPUPS * CALLS_PER_PUSH * DELAY / workers
            ratio = delayed / ideal
            ratios.append(ratio)
            print(
                f"{workers:>2} workers: no delay {quick:6.2f} s, 100 ms calls {delayed:6.2f} s, "
                f"ideal {ideal:6.2f} s, ratio {ratio:.3f}",
                flush=True,
            )
        print(f"ratio (delayed over ideal, worst of {' and '.join(map(str, WORKERS))} workers): {max(ratios):.3f}")


if __name__ == "__main__":
    main()
