"""How the comparison times a Python call: one run not counted, then the median of as many runs
as fit a small time budget; or two calls in turn, for a ratio of their medians."""

import statistics
import time
from dataclasses import dataclass


@dataclass
class Timing:
    times: list  # seconds of the counted runs

    @property
    def median(self) -> float:
        return statistics.median(self.times)


def timed_runs(call, slow: bool = False) -> tuple:
    """(Timing, value of the last run)."""
    start = time.perf_counter()
    value = call()
    first = time.perf_counter() - start
    budget = 4.0 if slow else 2.0
    runs = int(min(15, max(3 if first < 5 else 1, budget / max(first, 1e-9))))
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        value = call()
        times.append(time.perf_counter() - start)
    return Timing(times), value


ALTERNATING_RUNS = 30  # a ratio near a goal is a ratio of medians of at least this many runs each


def alternating_runs(first, second, runs: int = ALTERNATING_RUNS) -> tuple:
    """(Timing of `first`, Timing of `second`, the last value of each): one run of each not
    counted, then `runs` of each in turn, so that both meet the same load on the machine."""
    value_first, value_second = first(), second()
    times_first, times_second = [], []
    for _ in range(runs):
        start = time.perf_counter()
        value_first = first()
        times_first.append(time.perf_counter() - start)
        start = time.perf_counter()
        value_second = second()
        times_second.append(time.perf_counter() - start)
    return Timing(times_first), Timing(times_second), value_first, value_second
