"""Timing helpers shared by the bench/compare_*.py comparisons."""
import gc
import statistics
import time


def median_seconds(fn, repeats):
    """Median wall time of `repeats` calls of fn, collecting garbage before each."""
    samples = []
    for _ in range(repeats):
        gc.collect()
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)
