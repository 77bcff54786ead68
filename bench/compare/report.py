"""Writes the comparison's results as docs/benchmarks.md (tables, agreement, stages, memory,
goals), docs/benchmarks.png (time against rows, log-log, one line per tool) and the speed
section of the README. Every figure written comes from the run handed over; a statement is
written only when the run measured what it says."""

import os
import pathlib
import re
from dataclasses import dataclass

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from figures import ms_text, more_or_less, reference_row, stage_figures, time_text  # noqa: E402
from data import REPLICATES  # noqa: E402
from goals import (FAULTS_BEYOND_OUTPUT, GOAL_ROWS, GROUPED_MEMORY_BYTES_PER_ROW, MEMORY_BYTES_PER_ROW,  # noqa: E402
                   REPLICATE_BYTES_PER_ROW_PER_THREAD, goals)
from timing import ALTERNATING_RUNS, Timing  # noqa: E402
from labels import (NUMPY_BESIDE, NUMPY_GROUPS, NUMPY_WHOLE, OURS_BESIDE_CELLS, OURS_BESIDE_NUMPY, PANDAS,  # noqa: E402
                    R_RAKE, REPLICATES_T1, SVY_REPLICATES, replicates_label)


@dataclass
class Run:
    results: object
    machine: str
    version: str
    command: str
    stages: dict  # rows -> table_bench's output on this run's table
    memory: list
    sizes: list
    elapsed: float
    load: tuple  # load averages before and after the run
    when: str
    chunks: int


def table_lines(results, kind) -> list:
    lines = ["| tool | rows | median time | runs | fastest - slowest run | iterations | ratio to ours "
             "| largest relative difference to ours | notes |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---|"]
    for r in results.rows:
        if r["kind"] != kind:
            continue
        if r["timing"] is None:
            lines.append(f"| {r['tool']} | {r['rows']:,} | not measured here | - | - | - | - | - | {r['note']} |")
            continue
        ours = reference_row(results, kind, r["rows"])
        ratio = f"{r['seconds'] / ours['seconds']:.2f}x" if ours else "-"
        agreement = "(reference)" if r["reference"] else "-" if r["agreement"] is None else f"{r['agreement']:.1e}"
        times = r["timing"].times
        lines.append(f"| {r['tool']} | {r['rows']:,} | {time_text(r['seconds'])} | {len(times)} | "
                     f"{time_text(min(times))} - {time_text(max(times))} | {r['iterations']} | {ratio} | "
                     f"{agreement} | {r['note']} |")
    return lines


def plot(path, results) -> None:
    fig, axes = plt.subplots(1, 2, figsize=(13, 7.5))
    colours = plt.get_cmap("tab20").colors
    for axis, kind, title in ((axes[0], "plain", "whole table"), (axes[1], "grouped", "50 groups")):
        tools = []
        for r in results.rows:
            if r["kind"] == kind and r["tool"] not in tools:
                tools.append(r["tool"])
        for number, tool in enumerate(tools):
            points = sorted((r["rows"], r["seconds"]) for r in results.rows if r["kind"] == kind and r["tool"] == tool)
            ours = tool.startswith("rim_rake")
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


def agreement_lines(results) -> list:
    """The spread of the differences, for the rows that must agree with ours and for the rest."""
    lines = []
    same = [r for r in results.rows if r["rule"] == "ours"]
    if same:
        worst = max(same, key=lambda r: r["agreement"])
        exact = [r for r in same if r["agreement"] == 0.0]
        lines.append(f"The rows that run our rule or our number of rounds differ from ours by at most "
                     f"{worst['agreement']:.1e} ({worst['tool']}, {worst['rows']:,} rows); {len(exact)} of "
                     f"those {len(same)} rows give weights identical to ours.")
    own = [r for r in results.rows if r["rule"] == "own"]
    if own:
        low, high = min(own, key=lambda r: r["agreement"]), max(own, key=lambda r: r["agreement"])
        lines.append(f"The rows that stop by the tool's own rule differ from ours by "
                     f"{low['agreement']:.1e} ({low['tool']}, {low['rows']:,} rows) to {high['agreement']:.1e} "
                     f"({high['tool']}, {high['rows']:,} rows).")
    return lines


def python_call_lines(results, stages: dict) -> list:
    lines = []
    for rows, text in stages.items():
        ours = results.seconds("rim_rake", rows)
        f = stage_figures(text)
        if ours is None or not {"rake_request, whole table", "engine, warm memory"} <= f.keys():
            continue
        imported = next((v for k, v in f.items() if k.startswith("import")), 0.0)
        whole = f["rake_request, whole table"]
        rest = ours * 1e3 - imported - whole
        lines.append(
            f"- {rows:,} rows: from Python the whole `rim_rake` call takes {ms_text(ours * 1e3)} (median, table "
            f"above); here the import takes {ms_text(imported)} and the road after it {ms_text(whole)}, "
            + (f"so the Python side (argument conversion, the targets parser, the capsule, the result objects) "
               f"accounts for {ms_text(rest)}." if rest >= 0 else
               f"{ms_text(-rest)} more than the whole Python call: in this run the two measurements do not "
               f"separate the cost of the Python side."))
    return lines


def limit_lines(run: Run) -> list:
    """Sentences that put this run's own figures side by side, each written only when measured."""
    results = run.results
    lines = []
    for rows, text in sorted(run.stages.items()):
        f = stage_figures(text)
        ours = results.seconds("rim_rake", rows)
        if ours and {"engine, warm memory", "per iteration", "iterations"} <= f.keys():
            iterating = f["engine, warm memory"] - f["set-up and diagnostics"]
            columns = len([k for k in f if k.startswith("coding ")])
            lines.append(
                f"- `rim_rake` at {rows:,} rows: {ms_text(ours * 1e3)} from Python. On the same table the engine "
                f"takes {ms_text(f['engine, warm memory'])}: {ms_text(f['set-up and diagnostics'])} to set up "
                f"its categories and make the diagnostics, and {f['iterations']} iterations of "
                f"{ms_text(f['per iteration'])} ({f['per iteration'] * 1e6 / columns / rows:.2f} ns per row and "
                f"target column), {ms_text(iterating)} in all, {100 * iterating / (ours * 1e3):.0f}% of the "
                f"Python call.")
        if {"sum of the stages (warm engine)", "rake_request, whole table", "engine, fresh memory"} <= f.keys():
            gap = f["rake_request, whole table"] - f["sum of the stages (warm engine)"]
            fresh = f["engine, fresh memory"] - f["engine, warm memory"]
            lines.append(
                f"- At {rows:,} rows the whole-table `rake_request` call takes {ms_text(f['rake_request, whole table'])} "
                f"against {ms_text(f['sum of the stages (warm engine)'])} for its stages timed one by one, "
                f"{more_or_less(gap)}; it touches {f.get('new MiB', 0)} MiB of pages new to the process "
                f"({f.get('page faults', 0):,} page faults). The engine alone takes {more_or_less(fresh)} in "
                f"fresh memory than in memory its previous run gave back.")
    small = run.stages.get(GOAL_ROWS) and stage_figures(run.stages[GOAL_ROWS])
    big = run.stages.get(10_000_000) and stage_figures(run.stages[10_000_000])
    if small and big and "per iteration" in small and "per iteration" in big:
        columns = len([k for k in small if k.startswith("coding ")])
        lines.append(
            f"- An iteration takes {big['per iteration'] * 1e6 / columns / 10_000_000:.2f} ns per row and target "
            f"column at 10,000,000 rows against {small['per iteration'] * 1e6 / columns / GOAL_ROWS:.2f} at "
            f"1,000,000.")
    for rows in run.sizes:
        threads = results.threads["pool"]
        pool = reference_row(results, "grouped", rows)
        one = results.find("rim_rake_grouped, 1 thread", rows)
        if pool and one and threads != 1:
            lines.append(
                f"- Grouped at {rows:,} rows: {time_text(pool['seconds'])} with {threads} threads against "
                f"{time_text(one['seconds'])} with one, a speed-up of {one['seconds'] / pool['seconds']:.2f}x.")
    rows = GOAL_ROWS if GOAL_ROWS in run.sizes else max(run.sizes)
    ours = results.seconds("rim_rake", rows)
    pool = reference_row(results, "grouped", rows)
    if ours and pool:
        whole = results.find(f"{pool['tool']}, all rows in one group", rows)
        chunked = next((r for r in results.rows if r["rows"] == rows and r["tool"].startswith(pool["tool"] + ",")
                        and r["tool"].endswith("batches")), None)
        if whole:
            lines.append(
                f"- With every row in one group, `rim_rake_grouped` takes {time_text(whole['seconds'])} at "
                f"{rows:,} rows against `rim_rake`'s {time_text(ours)} for the same raking.")
        if chunked:
            lines.append(
                f"- The same {rows:,} rows in {chunked['tool'].rsplit(', ', 1)[1]} with dictionaries of their own: "
                f"{time_text(chunked['seconds'])} against {time_text(pool['seconds'])} for one batch.")
    lines.extend(replicate_limit_lines(results))
    pandas = results.seconds("pandas groupby", GOAL_ROWS)
    ours = results.seconds("rim_rake", GOAL_ROWS)
    if ours and pandas:
        lines.append(f"- pandas: {pandas / ours:.1f}x; 30x would need our call at {ms_text(pandas / 30 * 1e3)} "
                     f"instead of {ms_text(ours * 1e3)}.")
    return lines


def replicate_limit_lines(results) -> list:
    """The replicate call on one thread and on the pool against REPLICATES times t1."""
    lines = []
    for rows in sorted({r["rows"] for r in results.rows if r["kind"] == "replicates"}):
        pool = reference_row(results, "replicates", rows)
        one = results.find(replicates_label(1, REPLICATES), rows)
        t1 = results.find(REPLICATES_T1, rows)
        if pool and one and t1:
            threads = results.threads["pool"]
            lines.append(
                f"- {REPLICATES} replicates at {rows:,} rows: {time_text(one['seconds'])} on one thread, "
                f"{one['seconds'] / (REPLICATES * t1['seconds']):.2f} times {REPLICATES} x t1 "
                f"({time_text(REPLICATES * t1['seconds'])}); {time_text(pool['seconds'])} with {threads} threads, "
                f"a speed-up of {one['seconds'] / pool['seconds']:.2f}x over one thread.")
    return lines


def goal_lines(run: Run) -> list:
    lines = []
    for goal in goals(run.results, run.stages, run.memory, run.sizes):
        verdict = "" if goal.met is None else f", **{'met' if goal.met else 'missed'}**"
        lines.append(f"- {goal.text}: {goal.figure}{verdict}")
    return lines


def goal_count_text(run: Run) -> str:
    """How many goals the run met, missed and did not measure."""
    found = goals(run.results, run.stages, run.memory, run.sizes)
    met = sum(goal.met is True for goal in found)
    missed = sum(goal.met is False for goal in found)
    left = len(found) - met - missed
    return (f"Of the {len(found)} goals set at {GOAL_ROWS:,} rows, that run met {met}"
            + (f", missed {missed} and did not measure {left}." if left else f" and missed {missed}."))


def run_line(run: Run) -> str:
    made = f"`{run.command}`" + (f" on {run.version}" if run.version else "")
    return (f"Made by {made}, finished {run.when} after {run.elapsed:.0f} s, on {run.machine}. "
            f"Load average (1, 5, 15 minutes) {run.load[0]} before the run and {run.load[1]} after it.")


def method_lines(run: Run) -> list:
    threads = run.results.threads["pool"]
    started = run.results.threads.get("started", 0)
    return [
        "- `rim_rake` gets a pyarrow `Table` of one batch; its time is the whole call: import, coding,",
        "  raking and the output table.",
        "- numpy: the data as a pandas `DataFrame` (text columns as objects); coding is `pd.factorize` per",
        "  column plus the lookup of each code's target, raking is `np.bincount` category sums and",
        "  `weights *= factor[codes]`, to our rule exactly.",
        "- pandas: `groupby(column).sum()` of the weights, target over sum mapped back onto the rows, to our",
        "  rule exactly.",
        "- survey::rake (R): `rake()` on `svydesign(ids = ~1, weights = ~w0)` with unit weights, timed",
        "  inside R with `proc.time()` around the call, with printing off; its rounds are counted from the",
        "  trace of a further, untimed call. Its rule stops when no margin cell moved by more than epsilon",
        "  between rounds, so the row \"our rounds\" runs exactly as many rounds as we iterate (epsilon 0,",
        "  maxit our count); the own-rule row sets epsilon to 1% of the smallest target count plus one.",
        "- survey::calibrate (R): `calfun = \"raking\"`, Newton steps on the same totals, to its rule",
        "  |misfit| / (1 + |total|) < epsilon, timed and counted as rake is.",
        "- weightipy (pure Python, from PyPI): `Rim(convcrit=0.01)` and `weight_dataframe` on the pandas",
        "  `DataFrame`, once for our number of rounds and once to its own rule.",
        f"- Grouped: `rim_rake_grouped` on the `panel` column with the module's pool ({threads} threads: the",
        f"  CPUs the process may use; its first call started {started} worker "
        f"thread{'' if started == 1 else 's'} beside the calling one),",
        "  and the same call in a process confined to one CPU (one thread); the",
        "  same call on a table whose `panel` column holds one value (its weights are compared with",
        f"  `rim_rake`'s); the same data in {run.chunks} batches with region, age and the panel (as texts)",
        "  dictionary-encoded, each batch with its own dictionary in its own order; `rim_rake_by_scheme`",
        "  with the same targets for every group; the numpy function in a loop over the groups (coding and",
        "  the split included); and an R loop that builds a design per group and rakes it for our number of",
        "  rounds in that group.",
        "- Grouped, against our own calls: `rim_rake` on the very table the grouped calls get (it reads no",
        "  `panel`; its weights are compared with the whole-table `rim_rake`'s), and `rim_rake_grouped` on",
        "  two Int32 group columns, `wave` (panel // 5) and `mode` (panel % 5), whose pairs of values make",
        "  the panel's 50 groups with the same rows, so its weights must equal the one-column call's.",
        "- polars: the table as a polars `DataFrame` (`pl.from_arrow`) with its text columns as `String`,",
        "  `Categorical` and `Enum`. polars converts its arrays as its stream is read, not when",
        "  `__arrow_c_stream__()` makes the capsule (its time is in the export row's notes), so a capsule",
        "  made ahead does not set the export aside: `pa.table(df)`, which reads the whole stream, is timed",
        "  as the export, and the row \"export aside\" is `rim_rake` on that table, made before its timed",
        "  runs, whose columns are polars' own arrays in polars' layouts, which pyarrow exports again as",
        "  they are. Every ratio in that section is to `rim_rake` on the pyarrow `Table` (Utf8 texts), timed",
        "  again beside the polars rows.",
        "- Schemes: `rim_rake_by_scheme` on a table of eight weighting variables (the four above plus income,",
        "  Int8, 4 values; household, Int8, 5 values; tenure, 3 texts; work, Int8, 3 values) and a `cell`",
        "  column of 200 groups assigned at random; each cell has a scheme of its own, and no two schemes",
        "  name the same set of columns (every pair of the eight, then every three, four and five in turn).",
        f"- Replicates: the whole-table data with its design weights and {REPLICATES} columns of bootstrap",
        "  replicate weights (the design weight times how often a draw of as many rows as the table has,",
        "  with replacement, took the row), raked by one `rim_rake` call from the design weights with",
        "  `replicate_weight_columns` naming them all, with the module's pool and in processes confined to",
        "  two CPUs and to one; t1 is `rim_rake` of the same table from its design weights alone in the",
        "  one-CPU process. Against it: a `rim_rake` call per replicate on the rows its weight keeps (above",
        "  0), every replicate's kept rows stacked in one long table through `rim_rake_grouped` (the",
        "  replicate as the group, its weights as the design weights, the weights put back in numpy), and",
        "  svy's `Sample.weighting.rake` on a design whose replicate weights are those columns",
        "  (`BootstrapWgts`), to its own rule at `tol = 0.01`.",
        "- Peers: svy (`Sample.weighting.rake` on a polars `DataFrame`), balance (`rake`, which rakes the",
        "  table of cells, its columns in alphabetical order), ipfn (on the numpy array of the 720 cells),",
        "  leafblower (`harvest(method=\"raking\")`, built from its sdist) and samplics",
        "  (`SampleWeight().rake`), each run for our number of rounds; the polars cells script",
        "  (bench/compare/polars_cells.py) groups the table by the four columns once, rakes the cells'",
        "  counts to our rule in a numpy loop and joins the factors back onto the rows.",
        "- Ratios that a goal judges closely (ours against numpy and the polars cells script, design weights",
        f"  against 1.0) are of the medians of {ALTERNATING_RUNS} runs of each, the two calls in turn.",
        "- Every call, in Python and in R, runs once before it is timed; the tables show the median of the",
        "  timed runs, how many there were, and the fastest and the slowest of them.",
    ]


def memory_lines(memory: list) -> list:
    memory = [m for m in memory if m["call"] != "rim_rake_replicates"]
    if not memory:
        return [f"Not measured: this run has no size of {GOAL_ROWS:,} rows or more."]
    lines = ["| call | rows | target columns | distinct column sets | input table | peak beyond the table | per row "
             "| goal per row | Arrow pool bytes kept by the result | result shares the input's buffers |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for m in memory:
        limits = {"rim_rake": MEMORY_BYTES_PER_ROW, "rim_rake_grouped": GROUPED_MEMORY_BYTES_PER_ROW}
        goal = f"{limits[m['call']]} B" if m["call"] in limits and m["rows"] == GOAL_ROWS else "-"
        lines.append(f"| {m['call']} | {m['rows']:,} | {m['target_columns']} | {m['column_sets']} | "
                     f"{m['table_bytes'] / 2**20:.1f} MiB | {m['call_peak_beyond_baseline'] / 2**20:.1f} MiB | "
                     f"{m['bytes_per_row']:.1f} B | {goal} | {m['arrow_bytes_kept_by_result']:,} B | "
                     f"{'yes' if m['output_shares_input'] else 'no'} |")
    return lines


def replicate_memory_lines(memory: list) -> list:
    """The replicate call's peak, less its output columns, per row and thread; with two thread
    counts, what each further thread adds and what no thread count changes."""
    found = sorted((m for m in memory if m["call"] == "rim_rake_replicates"), key=lambda m: m["threads"])
    if not found:
        return ["Not measured in this run."]
    lines = ["| threads | rows | input table | output columns | peak beyond the input | beyond input and output "
             "| per row and thread | goal |",
             "|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for m in found:
        working = m["call_peak_beyond_baseline"] - m["output_column_bytes"]
        goal = f"{REPLICATE_BYTES_PER_ROW_PER_THREAD} B" if m["rows"] == GOAL_ROWS else "-"
        lines.append(f"| {m['threads']} | {m['rows']:,} | {m['table_bytes'] / 2**20:.0f} MiB | "
                     f"{m['output_column_bytes'] / 2**20:.0f} MiB | {m['call_peak_beyond_baseline'] / 2**20:.0f} MiB | "
                     f"{working / 2**20:.0f} MiB | {m['working_bytes_per_row_per_thread']:.1f} B | {goal} |")
    low, high = found[0], found[-1]
    if high["threads"] > low["threads"] and high["rows"] == low["rows"]:
        rows = low["rows"]
        working = [m["call_peak_beyond_baseline"] - m["output_column_bytes"] for m in (low, high)]
        per_thread = (working[1] - working[0]) / (high["threads"] - low["threads"])
        fixed = (working[0] - low["threads"] * per_thread) / rows
        lines += ["", f"Between {low['threads']} and {high['threads']} threads each further thread adds "
                      f"{per_thread / rows:.1f} bytes per row; the part no thread count changes is {fixed:.1f} "
                      f"bytes per row, {fixed / low['replicates']:.2f} per row and replicate."]
    return lines


def scaling_lines(results) -> list:
    """rim_rake and rim_rake_grouped by rows and cores: medians, and the speed-up over one core."""
    if not results.scaling:
        return ["Not measured in this run (`--no-scaling`)."]
    cores = sorted({f["cpus"] for f in results.scaling})
    lines = [f"Each core count in a process confined to that many CPUs (the module's pool takes as many threads), "
             f"the two calls in turn; the median of the runs given. The machine has {os.cpu_count()} cores; this run "
             f"could use {results.threads['pool']}.", "",
             "| call | rows | runs | " + " | ".join(f"{c} core{'s' if c > 1 else ''}" for c in cores) +
             " | speed-up on " + " / ".join(map(str, cores[1:])) + " cores |",
             "|---|---:|---:|" + "---:|" * len(cores) + "---|"]
    for call in ("rim_rake", "rim_rake_grouped"):
        for rows in sorted({f["rows"] for f in results.scaling}):
            found = {f["cpus"]: f["times"][call] for f in results.scaling if f["rows"] == rows}
            medians = {c: Timing(times).median for c, times in found.items()}
            one = medians.get(1)
            speed_ups = " / ".join(f"{one / medians[c]:.2f}x" if one and c in medians else "-" for c in cores[1:])
            runs = len(next(iter(found.values())))
            name = call if call == "rim_rake" else f"{call}, 50 groups"
            lines.append(f"| {name} | {rows:,} | {runs} | " +
                         " | ".join(time_text(medians[c]) if c in medians else "-" for c in cores) +
                         f" | {speed_ups} |")
    return lines


def fault_lines(results) -> list:
    if not results.faults:
        return ["Not measured in this run."]
    lines = [f"A fresh process makes one `rim_rake` call on the whole-table data, then counts the minor page faults "
             f"(`getrusage`'s `ru_minflt`) of a second call; the output column's own pages (rows x 8 bytes) are "
             f"subtracted. Transparent huge pages on this machine: `{results.hugepages}`. The second process turns "
             f"them off for itself (`prctl(PR_SET_THP_DISABLE)`). Goal: at most {FAULTS_BEYOND_OUTPUT} beyond the "
             f"output's pages.", "",
             "| rows | huge pages | minor faults | output pages | beyond the output |",
             "|---:|---|---:|---:|---:|"]
    for f in results.faults:
        lines.append(f"| {f['rows']:,} | {f['huge_pages']} | {f['minor_faults']:,} | {f['output_pages']:,} | "
                     f"{f['beyond_output']:,} |")
    return lines


# Sections of the page measured by other scripts: kept as they stand when the page is rewritten.
KEPT_SECTIONS = ("## Stopping a run",)


def kept_lines(page: pathlib.Path) -> list:
    text = page.read_text() if page.exists() else ""
    lines = []
    for heading in KEPT_SECTIONS:
        found = re.search(rf"^{re.escape(heading)}\n.*?(?=^## |\Z)", text, flags=re.S | re.M)
        if found:
            lines.extend(found.group(0).rstrip("\n").split("\n") + [""])
    return lines


def write(docs: pathlib.Path, run: Run) -> None:
    results = run.results
    docs.mkdir(parents=True, exist_ok=True)
    plot(docs / "benchmarks.png", results)
    stage_rows = ", ".join(f"{rows:,}" for rows in run.stages)
    lines = [
        "# Benchmarks",
        "",
        "`_tarvo_engine` against the tools users would pick instead, on the same seeded survey data",
        "(region: 12 texts, age band: 6 texts, sex: Int8, 2 values, education: Int8, 5 values; the sample",
        "skewed away from nearly even targets; the grouped variant adds a column of 50 groups) and to the",
        "same stopping rule: unit starting weights, stop after the first iteration whose largest gap",
        "|s − t| / (t + 1), taken before each category is scaled, is below 0.01.",
        "",
        "This page is written by the run it reports; every figure on it comes from that run, except",
        "those of [Stopping a run](#stopping-a-run), which its own script measures.",
        run_line(run),
        "",
        "![time against rows](benchmarks.png)",
        "",
        "## How each tool runs",
        "",
        *method_lines(run),
        "",
        "## Whole table",
        "",
        *table_lines(results, "plain"),
        "",
        "## From design weights",
        "",
        "The whole-table data with a design weight per row, raked from it (`base_weight_column`); the",
        "numpy loop starts from the same weights and survey::rake from `svydesign(weights = ~design)`.",
        "",
        *table_lines(results, "design"),
        "",
        "## 50 groups",
        "",
        *table_lines(results, "grouped"),
        "",
        "## polars",
        "",
        *(table_lines(results, "polars") if any(r["kind"] == "polars" for r in results.rows) else
          ["Not measured in this run: polars could not be imported."]),
        "",
        "## Peers",
        "",
        "The whole-table data, by the tools a user would pick instead, each for as many rounds as `rim_rake`",
        "iterates (so their weights must agree with ours), in a process of its own with its pinned packages",
        "(env/requirements-bench.txt) in a folder of its own; the polars cells script and the numpy loop",
        f"timed in turn with `rim_rake`, {ALTERNATING_RUNS} runs each. samplics runs at 100,000 rows only. "
        "Each row's notes say what it runs.",
        "",
        *table_lines(results, "peers"),
        "",
        "## Crossed columns and bounds",
        "",
        "`crossed_columns` (region x sex as one target column, against the plain call with the four",
        "columns and against a glued region|sex column) and `bounds`, each timed in turn with the plain call.",
        "",
        *table_lines(results, "features"),
        "",
        "## Scaling by cores",
        "",
        *scaling_lines(results),
        "",
        "## Page faults of a warm call",
        "",
        *fault_lines(results),
        "",
        "## 200 schemes",
        "",
        *table_lines(results, "schemes"),
        "",
        f"## {REPLICATES} replicate weight columns",
        "",
        f"The whole-table data from its design weights, with {REPLICATES} bootstrap replicates (see How each",
        "tool runs). Every row's weights are compared with the first row's: the weight column and each",
        "replicate's column, a row weighted 0 there being 0 in theirs too. svy brings every replicate to",
        "the design weight's total, where `rim_rake` keeps each replicate's own total (shares of its",
        "start weights' sum), so svy's replicates are scaled to ours before they are compared.",
        "",
        *table_lines(results, "replicates"),
        "",
        "Peak memory of the call, measured as below, less its output columns (the weight column and the",
        "replicates' columns: what the result holds beyond the input's buffers):",
        "",
        *replicate_memory_lines(run.memory),
        "",
        "## Agreement",
        "",
        "The largest relative difference |w − w_ours| / w_ours over all rows, in the tables' last columns.",
        *agreement_lines(results),
        "",
        *[f"- {note}" for note in results.notes],
        "",
        "## Where the time goes in rim_rake",
        "",
        *([f"`table_bench` (the whole-table road in C++, stage by stage) on this run's own table and "
           f"targets at {stage_rows} rows, read from an Arrow IPC file of one batch:", "",
           *[line for text in run.stages.values() for line in ("```", text, "```", "")],
           *python_call_lines(results, run.stages)]
          if run.stages else ["Not measured in this run (`table_bench` was not built)."]),
        "",
        "## Peak memory of one call",
        "",
        "Measured in a fresh process that reads the table from an Arrow IPC file (one batch), resets its",
        "peak resident size and makes one call: the peak's rise above the resident size just before the",
        "call. `rim_rake` on the whole-table section's table; `rim_rake_by_scheme` on the scheme table",
        "with its 200 schemes.",
        "",
        *memory_lines(run.memory),
        "",
        "## Goals",
        "",
        f"Each judged at {GOAL_ROWS:,} rows from this run's figures alone. {goal_count_text(run)}",
        "",
        *goal_lines(run),
        "",
        "## Further figures of this run",
        "",
        *limit_lines(run),
        "",
        *kept_lines(docs / "benchmarks.md"),
    ]
    (docs / "benchmarks.md").write_text("\n".join(lines))


def grouped_speed_lines(results, rows) -> list:
    """The grouped call against the numpy loop over the groups, with its goal at 1,000,000 rows."""
    pool = reference_row(results, "grouped", rows)
    numpy = results.find(NUMPY_GROUPS, rows)
    if pool is None or numpy is None:
        return []
    ratio = numpy["seconds"] / pool["seconds"]
    return [f"With {pool['tool'].split(', ', 1)[1]}, `rim_rake_grouped` on 50 groups of those rows took "
            f"{time_text(pool['seconds'])}: {ratio:.1f} times faster than the same numpy loop run over the groups."]


def replicate_speed_lines(results) -> list:
    """The replicate call against svy's rake of the same replicate design."""
    rows = max((r["rows"] for r in results.rows if r["kind"] == "replicates" and r["reference"]), default=None)
    if rows is None:
        return []
    pool = reference_row(results, "replicates", rows)
    svy = results.find(SVY_REPLICATES, rows)
    line = (f"Raking the design weight and {REPLICATES} bootstrap replicate weight columns of {rows:,} rows in one "
            f"`rim_rake` call took {time_text(pool['seconds'])} with {pool['tool'].rsplit(', ', 1)[1]}")
    if svy is None or svy["seconds"] is None:
        return [line + "."]
    return [line + f": {svy['seconds'] / pool['seconds']:.1f} times faster than svy's rake of the same replicate "
                   f"design ({time_text(svy['seconds'])})."]


def peer_speed_lines(results) -> list:
    """Every peer of the peers' section against rim_rake at its size, as one sentence."""
    found = [r for r in results.rows if r["kind"] == "peers" and r["timing"] is not None]
    if not found:
        return []
    main = next((r["rows"] for r in found if r["tool"] == OURS_BESIDE_CELLS), found[0]["rows"])
    parts = []
    for r in found:
        # numpy has its place in the sentence before, with its ratio to the whole-table row.
        if r["reference"] or r["tool"] in (OURS_BESIDE_NUMPY, NUMPY_BESIDE):
            continue
        at = "" if r["rows"] == main else f" (at {r['rows']:,} rows)"
        parts.append(f"{r['tool']}{at} {r['seconds'] / reference_row(results, 'peers', r['rows'])['seconds']:.1f}x")
    return [f"Against the peers on {main:,} rows, each run for our number of rounds, their time over ours: "
            f"{'; '.join(parts)}."]


def speed_text(run: Run) -> str:
    """The README's speed section, from the run's largest size up to 1,000,000 rows."""
    results = run.results
    plain = sorted({r["rows"] for r in results.rows if r["kind"] == "plain" and r["reference"]})
    rows = GOAL_ROWS if GOAL_ROWS in plain else max([r for r in plain if r <= GOAL_ROWS] or plain)
    ours = results.find("rim_rake", rows)
    named = [(NUMPY_WHOLE, "a vectorised numpy loop"), (PANDAS, "pandas groupby on `category` columns"),
             (R_RAKE, "R's `survey::rake`")]
    parts, agreements = [], []
    for tool, name in named:
        theirs = results.find(tool, rows)
        if theirs is None:
            continue
        ratio = theirs["seconds"] / ours["seconds"]
        parts.append(f"{ratio:.1f} times faster than {name}")
        agreements.append(theirs["agreement"])
    compared = ", ".join(parts[:-1]) + (" and " if len(parts) > 1 else "") + parts[-1] if parts else ""
    text = [
        "![time against rows, per tool](docs/benchmarks.png)",
        "",
        f"On a survey-like table of four weighting columns (12, 6, 2 and 5 categories: text, "
        f"dictionary, integer and float), on {run.machine}, in the latest comparison run ({run.when}"
        f"{', ' + run.version if run.version else ''}), a whole `rim_rake` call on {rows:,} rows took {time_text(ours['seconds'])} (median of "
        f"{len(ours['timing'].times)} runs)" + (f": {compared}, each run to our stopping rule or for our number "
                                               f"of rounds, with weights that differ from ours by at most "
                                               f"{max(agreements):.1e} (largest relative difference)." if parts
                                               else "."),
        *peer_speed_lines(results),
        *grouped_speed_lines(results, rows),
        *replicate_speed_lines(results),
        "[docs/benchmarks.md](docs/benchmarks.md) has the tables of that run, the machine it ran on, the",
        "agreement figures, where the time goes, the peak memory and the project's speed goals; the run writes "
        "that page and this",
        f"paragraph. `bash scripts/compare.sh` runs it (`{run.command}` took {run.elapsed:.0f} s; "
        "`--ten-million` adds 10,000,000 rows), and `bash scripts/bench.sh` runs the module's own benchmarks.",
        "",
    ]
    return "\n".join(text)


def write_readme_speed(readme: pathlib.Path, run: Run) -> None:
    """Replaces the body of the README's "## Speed" section, up to the next heading."""
    if not readme.exists():
        return
    text = readme.read_text()
    found = re.search(r"^## Speed\n\n(.*?)(?=^## )", text, re.S | re.M)
    if not found:
        return
    readme.write_text(text[:found.start(1)] + speed_text(run) + "\n" + text[found.end(1):])
