"""Writes the comparison's results as docs/benchmarks.md (tables, agreement, stages, memory,
goals) and docs/benchmarks.png (time against rows, log-log, one line per tool)."""

import datetime
import pathlib
import re

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

# Goals at 1,000,000 rows: (tool, kind, how many times slower than ours it must be).
GOALS = [
    ("numpy: coding + raking", "plain", 3.0),
    ("survey::rake, our rounds", "plain", 100.0),
    ("pandas groupby", "plain", 30.0),
    ("numpy per-group loop: coding + raking", "grouped", 8.0),
]


def reference(results, kind, rows):
    return results.seconds("rim_rake" if kind == "plain" else "rim_rake_grouped", rows)


def time_text(seconds: float) -> str:
    return f"{seconds:.3f} s" if seconds >= 1 else f"{seconds * 1e3:.1f} ms" if seconds >= 0.01 else f"{seconds * 1e3:.2f} ms"


def table_lines(results, kind) -> list:
    lines = ["| tool | rows | median time | iterations | ratio to ours | largest relative difference to ours |",
             "|---|---:|---:|---:|---:|---:|"]
    for r in results.rows:
        if r["kind"] != kind:
            continue
        ours = reference(results, kind, r["rows"])
        ratio = r["seconds"] / ours if ours else float("nan")
        agreement = "(reference)" if r["agreement"] is None and ratio == 1 else (
            "-" if r["agreement"] is None else f"{r['agreement']:.1e}")
        lines.append(f"| {r['tool']} | {r['rows']:,} | {time_text(r['seconds'])} | {r['iterations']} | "
                     f"{ratio:.2f}x | {agreement} |")
    return lines


def plot(path, results, sizes) -> None:
    fig, axes = plt.subplots(1, 2, figsize=(13, 7.5))
    colours = plt.get_cmap("tab20").colors
    for axis, kind, title in ((axes[0], "plain", "whole table"), (axes[1], "grouped", "50 groups")):
        tools = []
        for r in results.rows:
            if r["kind"] == kind and r["tool"] not in tools:
                tools.append(r["tool"])
        for number, tool in enumerate(tools):
            points = sorted((r["rows"], r["seconds"]) for r in results.rows if r["kind"] == kind and r["tool"] == tool)
            ours = tool in ("rim_rake", "rim_rake_grouped", "rim_rake_by_scheme")
            axis.plot([x for x, _ in points], [y for _, y in points], marker="o", label=tool,
                      linewidth=2.5 if ours else 1.2, linestyle="-" if ours else "--",
                      color=colours[(2 * number) % 20 if number < 10 else (2 * number + 1) % 20])
        axis.set_xscale("log")
        axis.set_yscale("log")
        axis.set_xlabel("rows")
        axis.set_ylabel("median wall time of the call (s)")
        axis.set_title(f"RIM weighting, {title}, threshold 0.01")
        axis.grid(True, which="both", alpha=0.3)
        axis.legend(fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=2)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def python_call_lines(results) -> list:
    seconds = results.seconds("rim_rake", 1_000_000)
    if seconds is None:
        return []
    return [f"From Python, the whole `rim_rake` call on this comparison's 1,000,000-row table takes "
            f"{seconds * 1e3:.1f} ms (median, table above): the stages above plus argument conversion, "
            f"the targets parser and the result objects."]


def engine_figures(stages: str):
    """(engine ms, index and diagnostics ms, ms per iteration) from table_bench's output."""
    found = re.search(r"engine, warm memory\s*:\s*([\d.]+) ms\s*\(index and diagnostics ([\d.]+) ms, ([\d.]+) ms per",
                      stages)
    return tuple(float(g) for g in found.groups()) if found else None


def limit_lines(results, stages: dict) -> list:
    """What stands between the measured times and the goals, from this run's own figures."""
    lines = []
    ours = results.seconds("rim_rake", 1_000_000)
    engines = {rows: engine_figures(text) for rows, text in stages.items()}
    engine = engines.get(1_000_000)
    if ours and engine:
        total, index, per_iteration = engine
        lines.append(
            f"- `rim_rake` at 1,000,000 rows: {ours * 1e3:.1f} ms from Python, of which the engine takes "
            f"{total:.1f} ms ({index:.1f} ms to build the category row index and the diagnostics, "
            f"{per_iteration:.2f} ms per iteration, {per_iteration * 1e6 / 4 / 1e6:.2f} ns per row and target "
            f"column: a gather and scatter through the row lists); the rest of the call (import, coding, masks, "
            f"output, arguments and result objects) takes {ours * 1e3 - total:.1f} ms. Most of the time is "
            f"the iterations themselves.")
    faults = re.search(r"sum of the stages \(warm engine\):\s*([\d.]+) ms\s+rake_table, whole call\s*:\s*([\d.]+) ms"
                       r"\s*\((\d+) page faults, (\d+) MiB", stages.get(1_000_000, ""))
    if faults:
        stage_sum, whole, count, mib = float(faults[1]), float(faults[2]), int(faults[3]), int(faults[4])
        lines.append(
            f"- In `table_bench` the whole call takes {whole:.1f} ms against {stage_sum:.1f} ms for its stages, "
            f"which run one by one into memory that earlier runs gave back. The call's {mib} MiB of working "
            f"memory comes fresh from the system every time ({count:,} page faults, each page zeroed on "
            f"first touch): that is where most of the {whole - stage_sum:.0f} ms between the two goes.")
    big = engines.get(10_000_000)
    if engine and big:
        lines.append(
            f"- At 10,000,000 rows an iteration takes {big[2]:.1f} ms, {big[2] / 4 / 10:.2f} ns per row and target "
            f"column against {engine[2] / 4:.2f} at 1,000,000, and building the row index {big[1]:.0f} ms: the "
            f"weights, codes and row lists (over 40 bytes a row) no longer stay in the caches, and every "
            f"category's pass reaches across the whole weight array, so the iterations wait on memory.")
    one = results.seconds("rim_rake_grouped, all rows in one group", 1_000_000)
    grouped = results.seconds("rim_rake_grouped", 1_000_000)
    if ours and one and grouped:
        lines.append(
            f"- Grouped: with every row in one group, `rim_rake_grouped` takes {one * 1e3:.1f} ms against "
            f"`rim_rake`'s {ours * 1e3:.1f} ms for the same raking; the difference is the grouped road's own "
            f"work: the list of each group's valid rows, and joining the group weights back into one column. "
            f"With 50 groups the call takes {grouped * 1e3:.1f} ms: the groups are found from the group "
            f"column's values, each group job gathers its rows' codes (rows spread over the whole table, so "
            f"the reads miss the caches) and builds its own row index, and the two cores are shared with other "
            f"work, so `build/bench/grouped_bench` shows little gain from the second worker. The 8x goal needs "
            f"about an eighth of the numpy loop, less than `rim_rake` takes for the whole table on one core.")
    pandas = results.seconds("pandas groupby", 1_000_000)
    if ours and pandas:
        needed = pandas / 30 * 1e3
        lines.append(
            f"- pandas: {pandas / ours:.1f}x. 30x would need our call at {needed:.0f} ms"
            + (f", about what the engine alone takes ({engine[0]:.1f} ms): the iterations and the fresh "
               f"memory above are what stand in the way" if engine else "")
            + ". Both tools' times move by 10 to 15% between runs on this shared machine.")
    return lines


def goal_lines(results, memory) -> list:
    lines = []
    for tool, kind, factor in GOALS:
        ours = reference(results, kind, 1_000_000)
        theirs = results.seconds(tool, 1_000_000)
        if ours is None or theirs is None:
            lines.append(f"- {tool}: not measured at 1,000,000 rows")
            continue
        ratio = theirs / ours
        verdict = "met" if ratio >= factor else "missed"
        lines.append(f"- ours at least {factor:g}x faster than {tool} at 1,000,000 rows: "
                     f"{ratio:.1f}x, **{verdict}**")
    for m in memory:
        verdict = "met" if m["bytes_per_row"] < m["budget_bytes_per_row"] else "missed"
        lines.append(f"- peak beyond the input table under {m['budget_bytes_per_row']} bytes per row "
                     f"(16 per target column + 32) at {m['rows']:,} rows: {m['bytes_per_row']:.1f}, **{verdict}**")
    return lines


def write(docs: pathlib.Path, results, machine: str, stages: dict, memory: list, sizes: list, elapsed: float) -> None:
    docs.mkdir(parents=True, exist_ok=True)
    plot(docs / "benchmarks.png", results, sizes)
    lines = [
        "# Benchmarks",
        "",
        "`_tarvo_engine` against the tools users would pick instead, on the same seeded survey data",
        "(region: 12 texts, age band: 6 texts, sex: Int8, 2 values, education: Int8, 5 values; the sample",
        "skewed away from nearly even targets; the grouped variant adds a column of 50 groups) and to the",
        "same stopping rule: unit starting weights, stop after the first iteration whose largest gap",
        "|s − t| / (t + 1), taken before each category is scaled, is below 0.01.",
        "",
        f"Run on {datetime.date.today().isoformat()}: {machine}. Whole run {elapsed:.0f} s.",
        "Made by `bash scripts/compare.sh` (add `--ten-million` for 10,000,000 rows).",
        "",
        "![time against rows](benchmarks.png)",
        "",
        "## How each tool runs",
        "",
        "- `rim_rake` gets a pyarrow `Table` of one batch; its time is the whole call: import, coding,",
        "  raking and the output table.",
        "- numpy: the data as a pandas `DataFrame` (text columns as objects); coding is `pd.factorize` per",
        "  column plus the lookup of each code's target, raking is `np.bincount` category sums and",
        "  `weights *= factor[codes]`, to our rule exactly. Its weights are bit-identical to ours: `bincount`",
        "  adds in row order, as our engine does.",
        "- pandas: `groupby(column).sum()` of the weights, target over sum mapped back onto the rows, to our",
        "  rule exactly; its sums are compensated (Kahan), hence differences around 1e-11.",
        "- survey::rake (R): `rake()` on `svydesign(ids = ~1, weights = ~w0)` with unit weights, timed",
        "  with `proc.time()` around the call. Its rule stops when no margin cell moved by more than",
        "  epsilon between rounds, so the timed row runs exactly as many rounds as we iterate (epsilon 0,",
        "  maxit our count); the own-rule row sets epsilon to 1% of the smallest target count plus one.",
        "- survey::calibrate (R): `calfun = \"raking\"`, Newton steps on the same totals; its rule",
        "  |misfit| / (1 + |total|) < epsilon has our gap's form, but it checks after each Newton step,",
        "  which lands elsewhere than our rounds of raking do, so its weights differ from ours by about the",
        "  threshold; run to the end, both reach the same weights (see Agreement).",
        "- weightipy (pure Python, from PyPI): `Rim(convcrit=0.01)` and `weight_dataframe` on the pandas",
        "  `DataFrame`; its rule is its own, so it runs once for our number of rounds and once to its",
        "  own rule.",
        "- Grouped: `rim_rake_grouped` on the `panel` column (2 worker threads), the same call on a",
        "  table whose `panel` column holds one value (the grouped road's cost beyond `rim_rake`'s; its",
        "  weights are compared with `rim_rake`'s), `rim_rake_by_scheme` with",
        "  the same targets for every group, the numpy function in a loop over the groups (coding and the",
        "  split included), and an R loop that builds a design per group and rakes it for our number of",
        "  rounds in that group.",
        "",
        "## Whole table",
        "",
        *table_lines(results, "plain"),
        "",
        "## 50 groups",
        "",
        *table_lines(results, "grouped"),
        "",
        "## Agreement",
        "",
        "The last column of each table is the largest relative difference |w − w_ours| / w_ours over all",
        "rows. Peers that run our rule, or our number of rounds, agree to about 1e-12 or better; the",
        "own-rule rows stop at other iterations and differ by about the threshold.",
        "",
        *[f"- {note}" for note in results.notes],
        "",
        "## Where the time goes in rim_rake",
        "",
        "`table_bench` (the whole-table road in C++, stage by stage; its table has the same shape with a",
        "dictionary region column, a Utf8 age column, an Int8 and a Float64 column):",
        "",
        *[line for rows, text in stages.items() for line in ("```", text, "```", "")],
        *python_call_lines(results),
        "",
        "## Peak memory of one rim_rake call",
        "",
        "Measured in a fresh process that reads the table from an Arrow IPC file (one batch), resets its",
        "peak resident size and makes one call: the peak's rise above the resident size just before the",
        "call. The result shares the input's buffers; only the weight column is new.",
        "",
        "| rows | input table | peak beyond the table | per row | budget per row | Arrow pool bytes kept by the result |",
        "|---:|---:|---:|---:|---:|---:|",
        *[f"| {m['rows']:,} | {m['table_bytes'] / 2**20:.1f} MiB | {m['call_peak_beyond_baseline'] / 2**20:.1f} MiB | "
          f"{m['bytes_per_row']:.1f} B | {m['budget_bytes_per_row']} B | {m['arrow_bytes_kept_by_result']:,} B |"
          for m in memory],
        "",
        "## Goals",
        "",
        *goal_lines(results, memory),
        "",
        "## What limits us",
        "",
        *limit_lines(results, stages),
        "",
    ]
    (docs / "benchmarks.md").write_text("\n".join(lines))
