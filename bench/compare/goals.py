"""The team's goals, each judged at 1,000,000 rows from the figures of one run alone: met,
missed, or not measured when the run lacks a figure the goal needs (and then why)."""

from dataclasses import dataclass

from data import REPLICATES
from figures import ms_text, reference_row, stage_figures
from labels import (DESIGN, DESIGN_PER_ROW, DESIGN_PER_ROW_UNIT, DESIGN_UNIT, NUMPY_BESIDE, NUMPY_GROUPS, OURS,
                    OURS_BESIDE_CELLS, OURS_BESIDE_NUMPY, POLARS_CELLS, POLARS_KINDS, POLARS_REFERENCE, R_RAKE,
                    REPLICATES_T1, SAME_TABLE, SVY_REPLICATES, polars_export_aside_label, polars_export_label,
                    polars_whole_call_label, replicates_label)
from timing import Timing

GOAL_ROWS = 1_000_000
# Peers that must be slower than ours: (peer, kind of our row, how many times slower it must be).
SPEED_GOALS = [
    (R_RAKE, "plain", 100.0),
]
# Ours in turn with a peer (timing.alternating_runs): (our row, the peer's row, the peer's name,
# how many times slower the peer must be).
ALTERNATING_SPEED_GOALS = [
    (OURS_BESIDE_NUMPY, NUMPY_BESIDE, "the numpy loop", 8.0),
    (OURS_BESIDE_CELLS, POLARS_CELLS, "the polars cells script", 1.3),
]
# rim_rake at GOAL_ROWS against its row-order floor (table_bench's row_order_floor_seconds):
# (fewest cores, largest ratio).
FLOOR_GOALS = [(4, 1.5), (2, 2.0)]
MANY_CORES = 4  # "on 4 or more cores"
TEN_MILLION = 10_000_000
TEN_MILLION_SPEED_UP = 2.0  # rim_rake at 10M rows on MANY_CORES or more against one core
# rim_rake_grouped (50 groups) against the numpy loop over the groups: (fewest cores, how many times faster).
GROUPED_NUMPY_GOALS = [(4, 12.0), (2, 9.0)]
SPEED_UP_PER_CORE = 0.6  # rim_rake_grouped from one core to c cores: at least 0.6 c ...
SPEED_UP_CORES = 8  # ... for c up to 8
DESIGN_OVER_UNIT = 1.1  # from the comparison's design weights against from 1.0
PER_ROW_DESIGN_OVER_UNIT = 1.25  # from a different design weight on every row against from 1.0
GROUPED_MEMORY_BYTES_PER_ROW = 20  # one rim_rake_grouped call (50 groups), the output column included
FAULTS_BEYOND_OUTPUT = 500  # a warm rim_rake call's minor faults beyond its output column's pages
# Our calls against each other: the largest ratio of their median times.
CALL_OVER_ITERATIONS = 1.15  # the whole rim_rake call against the engine's iterations alone
GROUPED_OVER_PLAIN = 0.75  # rim_rake_grouped, 50 groups, against rim_rake on the same table
POLARS_OVER_PYARROW = 1.15  # a polars DataFrame, its export aside, against a pyarrow Table
TWO_OVER_ONE_GROUP_COLUMN = 1.3  # the same groups named by two columns against one
GROUPED_THREADS = 2  # the thread count the grouped goals are set for
MEMORY_BYTES_PER_ROW = 24  # one rim_rake call with four target columns, beyond its input table, output included
# rim_rake with REPLICATES replicate weight columns on c threads: at most this many times
# REPLICATES x t1 / c, t1 being the same table raked from its design weights alone on one thread.
REPLICATES_OVER_T1 = 1.25
REPLICATES_OVER_SVY = 20.0  # how many times faster than svy's rake of the same replicate design
REPLICATE_CORES = 4  # the replicate goals are set for this many cores or more
REPLICATE_BYTES_PER_ROW_PER_THREAD = 24  # the replicate call's peak beyond its input and output columns


@dataclass
class Goal:
    text: str  # what is asked
    figure: str  # what the run measured, or why it did not
    met: bool | None  # None: not measured


def median_text(row) -> str:
    """A row's median with its number of runs."""
    return f"{ms_text(row['seconds'] * 1e3)} (median of {len(row['timing'].times)} runs)"


def not_measured(text: str, why: str) -> Goal:
    return Goal(text, f"not measured: {why}", None)


def at_most(text: str, ratio: float, limit: float, figure: str) -> Goal:
    return Goal(text, f"{ratio:.2f}x; {figure}", ratio <= limit)


def speed_goals(results) -> list:
    out = []
    for tool, kind, factor in SPEED_GOALS:
        ours = reference_row(results, kind, GOAL_ROWS)
        theirs = results.find(tool, GOAL_ROWS)
        what = f"at least {factor:g}x faster than {tool}"
        text = f"`{OURS}` {what}" if kind == "plain" else grouped_text(results, what)
        if ours is None or theirs is None:
            missing = "row of ours" if ours is None else f"{tool} row"
            out.append(not_measured(text, f"this run has no {missing} at {GOAL_ROWS:,} rows"))
            continue
        ratio = theirs["seconds"] / ours["seconds"]
        out.append(Goal(text, f"{ratio:.1f}x: {ours['tool']} {median_text(ours)} against {median_text(theirs)}",
                        ratio >= factor))
    return out


def iterations_goal(results, stages: dict) -> Goal:
    text = f"the whole `rim_rake` call within {CALL_OVER_ITERATIONS:g}x of the engine's iterations alone"
    ours = results.find(OURS, GOAL_ROWS)
    if ours is None:
        return not_measured(text, f"this run has no `rim_rake` row at {GOAL_ROWS:,} rows")
    if GOAL_ROWS not in stages:
        return not_measured(text, f"table_bench did not run on the {GOAL_ROWS:,}-row table")
    f = stage_figures(stages[GOAL_ROWS])
    if not {"engine, warm memory", "set-up and diagnostics", "runs"} <= f.keys():
        return not_measured(text, "table_bench's output does not give the engine's run without iterations, so "
                                  "the iterations cannot be told apart from the rest of the engine")
    iterating = f["engine, warm memory"] - f["set-up and diagnostics"]
    return at_most(text, ours["seconds"] * 1e3 / iterating, CALL_OVER_ITERATIONS,
                   f"the call from Python {median_text(ours)} against {ms_text(iterating)} of iterations: "
                   f"table_bench's engine on the same table and targets with warm memory, "
                   f"{ms_text(f['engine, warm memory'])}, less its run without iterations (set-up and "
                   f"diagnostics), {ms_text(f['set-up and diagnostics'])}, each the median of {f['runs']} runs in "
                   f"that process")


def grouped_text(results, what: str) -> str:
    pool = results.threads.get("pool")
    asked = f"`rim_rake_grouped` (50 groups, {GROUPED_THREADS} threads) {what}"
    return asked if pool in (None, GROUPED_THREADS) else f"{asked} (this run had {pool} threads)"


def grouped_over_plain_goal(results) -> Goal:
    text = grouped_text(results, f"at most {GROUPED_OVER_PLAIN:g}x the time of `rim_rake` on the same table")
    pool = reference_row(results, "grouped", GOAL_ROWS)
    plain = results.find(SAME_TABLE, GOAL_ROWS)
    if pool is None or plain is None:
        return not_measured(text, f"this run has no grouped rows at {GOAL_ROWS:,} rows")
    return at_most(text, pool["seconds"] / plain["seconds"], GROUPED_OVER_PLAIN,
                   f"{median_text(pool)} against {median_text(plain)}")


def two_group_columns_goal(results) -> Goal:
    text = grouped_text(results, f"with two group columns within {TWO_OVER_ONE_GROUP_COLUMN:g}x of one group "
                                 f"column: `wave` and `mode` against `panel`, all Int32, the same 50 groups with "
                                 f"the same rows")
    pool = reference_row(results, "grouped", GOAL_ROWS)
    two = pool and results.find(f"{pool['tool']}, two group columns", GOAL_ROWS)
    if not two:
        return not_measured(text, f"this run has no grouped rows at {GOAL_ROWS:,} rows")
    return at_most(text, two["seconds"] / pool["seconds"], TWO_OVER_ONE_GROUP_COLUMN,
                   f"{median_text(two)} against {median_text(pool)}")


def polars_goals(results) -> list:
    out = []
    reference = results.find(POLARS_REFERENCE, GOAL_ROWS)
    for kind in POLARS_KINDS:
        text = (f"`rim_rake` on a polars DataFrame with {kind} text columns, polars' export aside, within "
                f"{POLARS_OVER_PYARROW:g}x of the same data as a pyarrow Table")
        aside = results.find(polars_export_aside_label(kind), GOAL_ROWS)
        whole = results.find(polars_whole_call_label(kind), GOAL_ROWS)
        export = results.find(polars_export_label(kind), GOAL_ROWS)
        if reference is None or aside is None or whole is None or export is None:
            measured = any(r["kind"] == "polars" for r in results.rows)
            out.append(not_measured(text, f"this run has no polars rows at {GOAL_ROWS:,} rows" if measured else
                                          "polars could not be imported"))
            continue
        less_export = (whole["seconds"] - export["seconds"]) / reference["seconds"]
        out.append(at_most(text, aside["seconds"] / reference["seconds"], POLARS_OVER_PYARROW,
                           f"the call on the exported table {median_text(aside)} against {median_text(reference)}; "
                           f"the whole call on the DataFrame {median_text(whole)}, less polars' export alone "
                           f"{median_text(export)}, gives {less_export:.2f}x"))
    return out


def memory_goal(memory: list, call: str = "rim_rake", what: str = "`rim_rake` call with 4 target columns",
                limit: float = MEMORY_BYTES_PER_ROW) -> Goal:
    text = f"peak of one {what}, beyond its input table, the output column included, at most {limit:g} bytes per row"
    m = next((m for m in memory if m["call"] == call and m["rows"] == GOAL_ROWS), None)
    if m is None:
        return not_measured(text, f"this run has no size of {GOAL_ROWS:,} rows")
    return Goal(text, f"{m['bytes_per_row']:.1f} bytes per row (one call in a fresh process)",
                m["bytes_per_row"] <= limit)


def replicate_text(results, what: str, cores: bool = True) -> str:
    pool = results.threads.get("pool")
    where = f", on {REPLICATE_CORES} or more cores," if cores else ","
    asked = f"`rim_rake` with {REPLICATES} replicate weight columns{where} {what}"
    return asked if pool is None else f"{asked} (this run had {pool} threads)"


def few_cores(text: str, results) -> Goal | None:
    """not measured when the run's pool has fewer threads than the replicate goals are set for."""
    pool = results.threads.get("pool", 0)
    if pool >= REPLICATE_CORES:
        return None
    return not_measured(text, f"this run's pool had {pool} threads, fewer than {REPLICATE_CORES}")


def replicate_bound(results, threads: int):
    """(our replicate row on `threads` threads, the t1 row, the bound 1.25 x REPLICATES x t1 / c in
    seconds), or None when the run lacks either row."""
    ours = results.find(replicates_label(threads, REPLICATES), GOAL_ROWS)
    t1 = results.find(REPLICATES_T1, GOAL_ROWS)
    if ours is None or t1 is None:
        return None
    return ours, t1, REPLICATES_OVER_T1 * REPLICATES * t1["seconds"] / threads


def replicate_bound_text(ours, bound: float, threads: int) -> str:
    return (f"{median_text(ours)} on {threads} threads against {REPLICATES_OVER_T1:g} x {REPLICATES} x t1 / "
            f"{threads} = {ms_text(bound * 1e3)}")


def replicate_speed_goal(results) -> Goal:
    text = replicate_text(results, f"at most {REPLICATES_OVER_T1:g} x {REPLICATES} x t1 / c, t1 one `rim_rake` of "
                                   f"the same table from its design weights on one thread, c the cores used")
    found = few_cores(text, results)
    if found:
        return found
    pool = results.threads["pool"]
    bound = replicate_bound(results, pool)
    if bound is None:
        return not_measured(text, f"this run has no replicate rows at {GOAL_ROWS:,} rows")
    ours, t1, limit = bound
    figure = f"{replicate_bound_text(ours, limit, pool)}; t1 {median_text(t1)}"
    two = replicate_bound(results, 2)
    if two:
        figure += (f"; on 2 cores {two[0]['seconds'] / two[2]:.2f}x: "
                   f"{replicate_bound_text(two[0], two[2], 2)}")
    return at_most(text, ours["seconds"] / limit, 1.0, figure)


def replicate_svy_goal(results) -> Goal:
    text = replicate_text(results, f"at least {REPLICATES_OVER_SVY:g}x faster than svy's rake of the same "
                                   f"replicate design")
    found = few_cores(text, results)
    if found:
        return found
    ours = results.find(replicates_label(results.threads["pool"], REPLICATES), GOAL_ROWS)
    theirs = results.find(SVY_REPLICATES, GOAL_ROWS)
    if ours is None or theirs is None:
        return not_measured(text, f"this run has no replicate rows at {GOAL_ROWS:,} rows")
    if theirs["seconds"] is None:
        return not_measured(text, theirs["note"])
    ratio = theirs["seconds"] / ours["seconds"]
    return Goal(text, f"{ratio:.1f}x: {median_text(ours)} against {median_text(theirs)}", ratio >= REPLICATES_OVER_SVY)


def replicate_memory_goal(results, memory: list) -> Goal:
    text = replicate_text(results, f"peak beyond its input and output columns at most "
                                   f"{REPLICATE_BYTES_PER_ROW_PER_THREAD} bytes per row per thread at work",
                          cores=False)
    pool = results.threads.get("pool")
    found = [m for m in memory if m["call"] == "rim_rake_replicates" and m["rows"] == GOAL_ROWS]
    m = next((m for m in found if m["threads"] == pool), None)
    if m is None:
        return not_measured(text, f"this run has no replicate memory figure at {GOAL_ROWS:,} rows")
    figure = "; ".join(f"{m['working_bytes_per_row_per_thread']:.1f} bytes per row per thread with {m['threads']} "
                       f"threads ({(m['call_peak_beyond_baseline'] - m['output_column_bytes']) / 2**20:.0f} MiB)"
                       for m in found)
    return Goal(text, f"{figure} (one call in a fresh process each)",
                m["working_bytes_per_row_per_thread"] <= REPLICATE_BYTES_PER_ROW_PER_THREAD)


def alternating_speed_goals(results) -> list:
    out = []
    for ours_label, peer, name, factor in ALTERNATING_SPEED_GOALS:
        text = f"`{OURS}` at least {factor:g}x faster than {name}, the two timed in turn"
        ours, theirs = results.find(ours_label, GOAL_ROWS), results.find(peer, GOAL_ROWS)
        if ours is None or theirs is None:
            out.append(not_measured(text, f"this run has no peers' section at {GOAL_ROWS:,} rows"))
            continue
        ratio = theirs["seconds"] / ours["seconds"]
        out.append(Goal(text, f"{ratio:.2f}x: {median_text(ours)} against {median_text(theirs)}", ratio >= factor))
    return out


def scaling_median(results, call: str, rows: int, cpus: int):
    """The scaling table's median for `call` at `rows` rows on `cpus` cores, with its runs; None if absent."""
    for found in results.scaling:
        if found["rows"] == rows and found["cpus"] == cpus:
            times = found["times"][call]
            return Timing(times).median, len(times)
    return None


def scaling_text(figure) -> str:
    return f"{ms_text(figure[0] * 1e3)} (median of {figure[1]} runs)"


def cores_goal(text: str, cores: int, pool: int):
    """not measured when the machine has fewer cores than the goal is set for."""
    if pool < cores:
        return not_measured(text, f"this machine lets the run use {pool} cores, fewer than {cores}")
    return None


def floor_goals(results, stages: dict) -> list:
    out = []
    pool = results.threads.get("pool", 0)
    floor = stage_figures(stages[GOAL_ROWS]).get("row_order_floor_seconds") if GOAL_ROWS in stages else None
    for cores, limit in FLOOR_GOALS:
        text = (f"`{OURS}` within {limit:g}x of its row-order floor on "
                f"{f'{cores} or more cores' if cores == MANY_CORES else f'{cores} cores'}")
        found = cores_goal(text, cores, pool)
        if found:
            out.append(found)
            continue
        if floor is None:
            out.append(not_measured(text, "table_bench's output gives no row_order_floor_seconds"))
            continue
        if cores == MANY_CORES:
            ours = results.find(OURS, GOAL_ROWS)
            figure = ours and (ours["seconds"], len(ours["timing"].times))
            where = f"the whole-table row, {pool} cores"
        else:
            figure = scaling_median(results, "rim_rake", GOAL_ROWS, cores)
            where = f"the scaling table, {cores} cores"
        if not figure:
            out.append(not_measured(text, f"this run has no `{OURS}` figure at {GOAL_ROWS:,} rows on {cores} cores"))
            continue
        out.append(at_most(text, figure[0] / floor, limit, f"{scaling_text(figure)} ({where}) against the floor "
                                                           f"{ms_text(floor * 1e3)} (table_bench)"))
    return out


def ten_million_goal(results) -> Goal:
    text = (f"`{OURS}` at {TEN_MILLION:,} rows on {MANY_CORES} or more cores at least {TEN_MILLION_SPEED_UP:g}x "
            f"faster than on one")
    pool = results.threads.get("pool", 0)
    found = cores_goal(text, MANY_CORES, pool)
    if found:
        return found
    many, one = (scaling_median(results, "rim_rake", TEN_MILLION, c) for c in (pool, 1))
    if not many or not one:
        return not_measured(text, f"this run's scaling table has no {TEN_MILLION:,}-row figures")
    ratio = one[0] / many[0]
    return Goal(text, f"{ratio:.2f}x: {scaling_text(many)} on {pool} cores against {scaling_text(one)} on one",
                ratio >= TEN_MILLION_SPEED_UP)


def grouped_numpy_goals(results) -> list:
    out = []
    pool = results.threads.get("pool", 0)
    numpy = results.find(NUMPY_GROUPS, GOAL_ROWS)
    for cores, factor in GROUPED_NUMPY_GOALS:
        where = f"{cores} or more cores" if cores == MANY_CORES else f"{cores} cores"
        text = f"`rim_rake_grouped` (50 groups) at least {factor:g}x faster than {NUMPY_GROUPS} on {where}"
        found = cores_goal(text, cores, pool)
        if found:
            out.append(found)
            continue
        if cores == MANY_CORES:
            ours = reference_row(results, "grouped", GOAL_ROWS)
            figure = ours and (ours["seconds"], len(ours["timing"].times))
            source = f"{pool} cores, the grouped section"
        else:
            figure = scaling_median(results, "rim_rake_grouped", GOAL_ROWS, cores)
            source = f"{cores} cores, the scaling table"
        if not figure or numpy is None:
            out.append(not_measured(text, f"this run has no grouped figures at {GOAL_ROWS:,} rows on {cores} cores"))
            continue
        ratio = numpy["seconds"] / figure[0]
        out.append(Goal(text, f"{ratio:.1f}x: {scaling_text(figure)} ({source}) against {median_text(numpy)}",
                        ratio >= factor))
    return out


def grouped_speed_up_goal(results) -> Goal:
    text = (f"`rim_rake_grouped` (50 groups) from one core to c cores at least {SPEED_UP_PER_CORE:g} c times faster, "
            f"for c up to {SPEED_UP_CORES}")
    pool = results.threads.get("pool", 0)
    one = scaling_median(results, "rim_rake_grouped", GOAL_ROWS, 1)
    judged = sorted({f["cpus"] for f in results.scaling if f["rows"] == GOAL_ROWS and 1 < f["cpus"] <= SPEED_UP_CORES})
    if not one or not judged:
        return not_measured(text, f"this run's scaling table has no {GOAL_ROWS:,}-row figures on more than one core")
    parts, met = [], True
    for c in judged:
        many = scaling_median(results, "rim_rake_grouped", GOAL_ROWS, c)
        speed_up = one[0] / many[0]
        met = met and speed_up >= SPEED_UP_PER_CORE * c
        parts.append(f"{speed_up:.2f}x on {c} (goal {SPEED_UP_PER_CORE * c:.1f}x)")
    fewer = "" if pool >= SPEED_UP_CORES else f"; judged up to {pool} cores: the run could use no more"
    return Goal(text, f"{'; '.join(parts)}, from {scaling_text(one)} on one core{fewer}", met)


def design_goals(results) -> list:
    out = []
    for ours_label, unit_label, limit, what in (
            (DESIGN, DESIGN_UNIT, DESIGN_OVER_UNIT, "the comparison's design weights (few values, following region "
                                                    "and age)"),
            (DESIGN_PER_ROW, DESIGN_PER_ROW_UNIT, PER_ROW_DESIGN_OVER_UNIT, "a different design weight on every row "
                                                                            "(lognormal)")):
        text = f"`{OURS}` from {what} at most {limit:g}x the same table from 1.0, in turn"
        ours, unit = results.find(ours_label, GOAL_ROWS), results.find(unit_label, GOAL_ROWS)
        if ours is None or unit is None:
            out.append(not_measured(text, f"this run has no design rows at {GOAL_ROWS:,} rows"))
            continue
        out.append(at_most(text, ours["seconds"] / unit["seconds"], limit,
                           f"{median_text(ours)} against {median_text(unit)}"))
    return out


def faults_goal(results) -> Goal:
    text = (f"a warm `{OURS}` call at most {FAULTS_BEYOND_OUTPUT} minor page faults beyond its output column's own "
            f"pages")
    found = [f for f in results.faults if f["rows"] == GOAL_ROWS]
    system = next((f for f in found if f["huge_pages"] == "the system's"), None)
    if system is None:
        return not_measured(text, f"this run counted no faults at {GOAL_ROWS:,} rows")
    figure = "; ".join(f"{f['beyond_output']:,} beyond the {f['output_pages']:,} output pages ({f['minor_faults']:,} "
                       f"in all) with huge pages {f['huge_pages']}" for f in found)
    return Goal(text, f"{figure}; transparent huge pages: {results.hugepages}",
                system["beyond_output"] <= FAULTS_BEYOND_OUTPUT)


def goals(results, stages: dict, memory: list, sizes: list) -> list:
    """Every goal with this run's figure and verdict, in the order the report lists them."""
    found = [*floor_goals(results, stages), *alternating_speed_goals(results), iterations_goal(results, stages),
             *speed_goals(results), ten_million_goal(results), faults_goal(results), *grouped_numpy_goals(results),
             grouped_speed_up_goal(results), grouped_over_plain_goal(results), two_group_columns_goal(results),
             *design_goals(results), *polars_goals(results), memory_goal(memory),
             memory_goal(memory, "rim_rake_grouped", "`rim_rake_grouped` call (50 groups)", GROUPED_MEMORY_BYTES_PER_ROW),
             replicate_speed_goal(results), replicate_svy_goal(results), replicate_memory_goal(results, memory)]
    if GOAL_ROWS in sizes:
        return found
    return [not_measured(goal.text, f"this run has no size of {GOAL_ROWS:,} rows") for goal in found]
