"""The run's figures: finding a row of the results, reading table_bench's output and writing
times as text, for the report and the goals alike."""

import re


def reference_row(results, kind, rows):
    for r in results.rows:
        if r["kind"] == kind and r["rows"] == rows and r["reference"]:
            return r
    return None


def iteration_span(iterations) -> str:
    return f"{min(iterations)}-{max(iterations)}" if min(iterations) != max(iterations) else str(iterations[0])


def ms_text(ms: float) -> str:
    """Milliseconds to three significant digits."""
    return f"{ms:.3g} ms" if abs(ms) < 100 else f"{ms:.0f} ms"


def more_or_less(ms: float) -> str:
    return f"{ms_text(abs(ms))} {'more' if ms >= 0 else 'less'}"


def time_text(seconds: float) -> str:
    if seconds >= 1:
        return f"{seconds:.3f} s"
    return f"{seconds * 1e3:.1f} ms" if seconds >= 0.01 else f"{seconds * 1e3:.2f} ms"


def stage_figures(text: str) -> dict:
    """table_bench's figures: every labelled time in ms, plus the engine's parts and page faults."""
    figures = {m[1].strip(): float(m[2]) for m in re.finditer(r"^\s+(.+?)\s*:\s*([\d.]+) ms", text, re.M)}
    engine = re.search(r"set-up and diagnostics ([\d.]+) ms, ([\d.]+) ms per iteration", text)
    if engine:
        figures["set-up and diagnostics"], figures["per iteration"] = float(engine[1]), float(engine[2])
    faults = re.search(r"\((\d+) page faults, ([\d.]+) MiB", text)
    if faults:
        figures["page faults"], figures["new MiB"] = int(faults[1]), float(faults[2])
    repeats = re.search(r"median of (\d+) runs", text)
    if repeats:
        figures["runs"] = int(repeats[1])
    # The row-order floor (a dependent chain of each column's largest category per iteration,
    # plus writing the weights), when table_bench gives it, as "row_order_floor_seconds 0.0206"
    # or as a JSON key.
    floor = re.search(r'row_order_floor_seconds"?(?:\s*[:=]\s*|\s+)([0-9.eE+-]+)', text)
    if floor:
        figures["row_order_floor_seconds"] = float(floor[1])
    iterations = re.search(r"; (\d+) iterations", text)
    if iterations:
        figures["iterations"] = int(iterations[1])
    return figures
