"""Timing shared by the benchmark scripts (run as `python benchmarks/NAME.py`, so this folder is on the path)."""

import time


def best_time(work, *args, repeats: int = 5) -> float:
    """The shortest of `repeats` runs of `work(*args)`, in seconds."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        work(*args)
        best = min(best, time.perf_counter() - start)
    return best
