"""The automatic top-up report's pass over the meter rows, against the same steps in Python.

Most meters of a fleet are passed over on their stored values alone: a balance at or
above the wallet's minimum, or no balance. This runs `Dravelin.run` on 20,000 such
rows (served by an in-memory stand-in of the backend client, so the pass itself is
measured) and the same steps written as straightforward Python, and prints the
compiled time over the Python time (below 1.0 when the compiled pass is faster).

    .venv/bin/python benchmarks/bench_dravelin.py
"""

import contextlib
import io
import sys
import time
import traceback
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from tarv_dedivo.jobs import dravelin  # noqa: E402

METERS = 20_000
ROUNDS = 20
SELECT = (
    "\n                    id,\n                    serial,\n                    balance,\n"
    "                    wallet,\n"
    "                    wallets(id, balance, minimum_balance, target_balance, auto_topup)\n                    "
)


def fleet():
    rows = []
    for i in range(METERS):
        balance = None if i % 10 == 0 else 5.0 + (i % 7)  # at or above the minimum, or unknown
        wallet = {"id": f"w{i}", "balance": 30.0, "minimum_balance": 5.0, "target_balance": 20.0,
                  "auto_topup": i % 2 == 0}
        rows.append({"id": f"m{i}", "serial": f"EML{i:010d}", "balance": balance, "wallet": f"w{i}",
                     "wallets": wallet})
    return rows


class Backend:
    """The query chain of a backend client, answering fixed rows."""

    def __init__(self, rows):
        self.data = rows

    def table(self, name):
        return self

    def select(self, columns):
        return self

    def execute(self):
        return self


class Log:
    def info(self, *args, **kwargs):
        pass

    warning = error = info


def python_run(job):
    """The report's steps, as straightforward Python."""
    log = job.log
    log.info("Starting auto_topup job...")
    try:
        response = job.backend_supabase.table("meters").select(SELECT).execute()
        entries = []
        for meter in response.data:
            wallet = meter.get("wallets")
            if wallet is None:
                log.warning("Meter has no associated wallet", meter_id=meter["id"], serial=meter["serial"])
                continue
            balance = meter.get("balance")
            minimum = wallet.get("minimum_balance")
            auto_topup = wallet.get("auto_topup")
            if balance is None or not balance < minimum:
                continue
            if not auto_topup:
                log.info("Meter below minimum but auto_topup disabled", meter_id=meter["id"],
                         serial=meter["serial"], meter_balance=balance, wallet_minimum_balance=minimum)
                continue
            raise AssertionError("the benchmark fleet has no meter needing a live check")
        log.info(f"Found {len(entries)} meters needing topup", count=len(entries))
        print("\n=== METERS NEEDING TOPUP ===")
        print(f"\nTotal meters needing topup: {len(entries)}")
        print("=== END RESULTS ===\n")
    except Exception as error:
        log.error("Failure occurred during auto_topup job", error=error,
                  exception=traceback.format_exception(error))
        sys.exit(6)


def best_time(run, job):
    best = float("inf")
    for _ in range(ROUNDS):
        with contextlib.redirect_stdout(io.StringIO()):
            start = time.perf_counter()
            run(job)
            best = min(best, time.perf_counter() - start)
    return best


def main():
    job = object.__new__(dravelin.Dravelin)  # no clients: the pass reads only the stand-in
    job.log = Log()
    job.backend_supabase = Backend(fleet())
    compiled = best_time(dravelin.Dravelin.run, job)
    python = best_time(python_run, job)
    print(f"{METERS} meter rows: compiled {compiled * 1e3:.1f} ms, Python {python * 1e3:.1f} ms")
    print(f"ratio (compiled / Python): {compiled / python:.2f}")


if __name__ == "__main__":
    main()
