"""The whole-table and the grouped call on a given number of CPUs, and a warm call's page faults,
each in a process of its own.

    PYTHONPATH=<build dir> python3 bench/compare/scaling.py CPUS ROWS RUNS           prints one JSON object
    PYTHONPATH=<build dir> python3 bench/compare/scaling.py --faults ROWS [--no-thp]  prints one JSON object

The module's pool takes its number of threads from the CPUs the process may run on, once per
process, so the first form confines itself to its CPUS lowest-numbered CPUs before it imports
the module, then times rim_rake on the comparison's table and rim_rake_grouped on its grouped
table (50 groups), alternating, after one run of each not counted: RUNS runs of each.

The second form makes one rim_rake call to warm the process, keeps its result, then counts the minor page faults
(getrusage's ru_minflt) of a second call, less the output column's own pages (ROWS x 8 bytes).
--no-thp turns transparent huge pages off for this process first (prctl PR_SET_THP_DISABLE), so
that the two runs give the faults with the system's huge-page setting and without huge pages.
"""

import ctypes
import json
import os
import resource
import sys
import time

FAULTS = sys.argv[1] == "--faults"
if FAULTS and "--no-thp" in sys.argv:
    PR_SET_THP_DISABLE = 41
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0:
        sys.exit(f"scaling.py: prctl(PR_SET_THP_DISABLE) failed: {os.strerror(ctypes.get_errno())}")
if not FAULTS:
    os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:int(sys.argv[1])]))  # before the module's pool

import _tarvo_engine as te  # noqa: E402
import pyarrow as pa  # noqa: E402

import data  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")
HUGE_PAGE = 2 << 20


def scaling(rows: int, runs: int) -> dict:
    p = data.picks(rows)
    plain, grouped = data.table(p), data.table(p, grouped=True)
    del p
    shares = data.targets()
    calls = {"rim_rake": lambda: te.rim_rake(plain, data.COLUMNS, shares),
             "rim_rake_grouped": lambda: te.rim_rake_grouped(grouped, data.COLUMNS, shares, ["panel"])}
    times = {name: [] for name in calls}
    for call in calls.values():
        call()
    for _ in range(runs):
        for name, call in calls.items():
            start = time.perf_counter()
            call()
            times[name].append(time.perf_counter() - start)
    return {"cpus": len(os.sched_getaffinity(0)), "rows": rows, "times": times}


def pages_of(buffer) -> int:
    """The pages `buffer` takes in its mapping, a huge page counted once: its huge pages by the
    mapping's AnonHugePages in /proc/self/smaps, the rest of it in small pages."""
    start, end = buffer.address, buffer.address + buffer.size
    huge = 0
    with open("/proc/self/smaps") as smaps:
        inside = False
        for line in smaps:
            head = line.split()[0]
            if "-" in head and not head.endswith(":"):
                low, high = (int(x, 16) for x in head.split("-"))
                inside = low <= start and end <= high
            elif inside and head == "AnonHugePages:":
                huge = int(line.split()[1]) * 1024
                break
    huge_pages = min(huge, buffer.size) // HUGE_PAGE
    return huge_pages + -(-(buffer.size - huge_pages * HUGE_PAGE) // PAGE)


def faults(rows: int) -> dict:
    table = data.table(data.picks(rows))
    shares = data.targets()
    kept = te.rim_rake(table, data.COLUMNS, shares)  # held, as a user holds a result: the next output needs pages
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    out, _ = te.rim_rake(table, data.COLUMNS, shares)
    found = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
    output_pages = pages_of(pa.table(out)["weight"].chunks[0].buffers()[1])
    del kept
    return {"rows": rows, "minor_faults": found, "output_pages": output_pages, "beyond_output": found - output_pages,
            "huge_pages": "off for this process (PR_SET_THP_DISABLE)" if "--no-thp" in sys.argv else "the system's",
            "cpus": len(os.sched_getaffinity(0))}


def main() -> None:
    if FAULTS:
        print(json.dumps(faults(int(sys.argv[2]))))
    else:
        print(json.dumps(scaling(int(sys.argv[2]), int(sys.argv[3]))))


if __name__ == "__main__":
    main()
