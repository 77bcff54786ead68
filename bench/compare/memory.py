"""Peak memory of one rim_rake call beyond its input table, measured in a fresh process.

    PYTHONPATH=<build dir> python3 bench/compare/memory.py ROWS    prints one JSON object

tracemalloc does not see the module's C++ allocations, so the measure is the process's peak
resident size: the table is written to an Arrow IPC file here and read back by a fresh child
process, which loads the table and imports the module, resets its peak (clear_refs) so that
nothing before the call counts, makes one call and reports how far the peak (VmHWM) rose above
the resident size it had just before the call.
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile

import pyarrow as pa

HERE = pathlib.Path(__file__).resolve().parent


def status_bytes(field: str) -> int:
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024  # kB
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak() -> None:
    # Writing 5 resets the peak resident size to the current one (Linux 4.0 on).
    pathlib.Path("/proc/self/clear_refs").write_text("5")


def child(path: str) -> dict:
    import _tarvo_engine as te

    import data

    table = pa.ipc.open_file(path).read_all()
    shares = data.targets()
    arrow_before = pa.total_allocated_bytes()
    reset_peak()
    baseline = status_bytes("VmRSS")
    out, result = te.rim_rake(table, data.COLUMNS, shares)
    peak = status_bytes("VmHWM") - baseline
    out_table = pa.table(out)
    arrow_after = pa.total_allocated_bytes()
    rows = table.num_rows
    columns = len(data.COLUMNS)
    return {
        "rows": rows,
        "iterations": result.iterations,
        "table_bytes": table.get_total_buffer_size(),
        "batches": len(table.to_batches()),
        "baseline_rss": baseline,
        "call_peak_beyond_baseline": peak,
        "bytes_per_row": peak / rows,
        "budget_bytes_per_row": 16 * columns + 32,
        "arrow_bytes_kept_by_result": arrow_after - arrow_before,
        "output_shares_input": out_table.column("region").chunk(0).buffers()[2].address
        == table.column("region").chunk(0).buffers()[2].address,
    }


def main() -> None:
    if sys.argv[1] == "--child":
        print(json.dumps(child(sys.argv[2])))
        return
    rows = int(sys.argv[1])
    sys.path.insert(0, str(HERE))
    import data

    with tempfile.TemporaryDirectory(prefix="tarvo-memory-") as tmp:
        path = os.path.join(tmp, "table.arrow")
        table = data.table(data.picks(rows))
        with pa.ipc.new_file(path, table.schema) as writer:
            writer.write_table(table, max_chunksize=rows)
        del table
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), os.environ.get("PYTHONPATH", "")]))
        proc = subprocess.run([sys.executable, __file__, "--child", path], capture_output=True, text=True, env=env)
        if proc.returncode != 0:
            sys.exit(proc.stderr)
        print(proc.stdout.strip())


if __name__ == "__main__":
    main()
