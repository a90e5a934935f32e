"""Timing helpers shared by the bench/compare_*.py comparisons."""
import gc
import statistics
import time


def median_seconds(fn, repeats):
    """Median wall time of `repeats` calls of fn, collecting garbage before each."""
    return statistics.median(seconds_of(fn) for _ in range(repeats))


def seconds_of(fn):
    """Wall time of one call of fn, after collecting garbage."""
    gc.collect()
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start
