"""Type stubs of _tarvo_engine: RIM weighting (raking) of Arrow tables.

The module takes any object that offers ``__arrow_c_stream__`` (the Arrow PyCapsule
Interface) and returns the same table with a weight column appended, wrapped in an
``_ArrowData``, together with the diagnostics of the run in ``RakeResult`` objects.
Guide and reference: docs/guide.md and docs/reference.md.
"""

from collections.abc import Sequence
from types import CapsuleType
from typing import Any, Literal, Protocol, SupportsIndex, TypeAlias, TypedDict, final, type_check_only

__all__ = ["RakeResult", "_ArrowData", "rim_rake", "rim_rake_grouped", "rim_rake_by_scheme"]

# The dict parameters must be real dicts (or dict subclasses) at run time, so they are
# typed as dict; their keys and values are typed Any because dict is invariant: a
# dict[int, int] of percentages would otherwise be refused where dict[int, float] is
# written. What the module accepts:
#   category key: str (a text category), or an int or any object with __index__, or a
#       float (truncated toward zero) for a numeric column; for a crossed column a tuple
#       of such keys, one per crossed column in order;
#   target value: a float, or anything with __float__ or __index__ (not a str);
#   group key (schemes, group_totals): str, int or float, matched against the text of
#       the group column's value (1, 1.0 and "1" name the same group).
_CategoryKey: TypeAlias = Any
_TargetValue: TypeAlias = Any
_GroupKey: TypeAlias = Any
_Targets: TypeAlias = dict[str, dict[_CategoryKey, _TargetValue]]

@type_check_only
class ArrowStreamExportable(Protocol):
    """Any table that exports an Arrow stream through the Arrow PyCapsule Interface.

    pyarrow Tables and RecordBatchReaders, pandas and polars DataFrames, DuckDB
    relations and ``_ArrowData`` all qualify. The module calls the method once, with
    None as the only (positional) argument, and requires a capsule named
    "arrow_array_stream" back.
    """

    def __arrow_c_stream__(self, requested_schema: None, /) -> object: ...

@type_check_only
class Margin(TypedDict):
    """One category of one target column, as RakeResult.margins() reports it."""

    column: str
    category: str | int | tuple[str | int, ...] | None
    """The category: text for a text column, the integer for a numeric one, a tuple of those for a crossed column, None for the rows of no category."""
    target: float | None
    """The target as a share (percentages divided by 100); None for a category the targets leave out."""
    start_share: float
    """The category's share of the raked rows' start weights (design weights or 1.0 each); NaN when no row was raked."""
    start_count: float
    """start_share times the sum of all raked rows' weights: the count before the rake, scaled as weighted_count."""
    weighted_count: float
    """Sum of the category's weights among the raked rows, on the scale of the returned weight column."""
    weighted_share: float
    """weighted_count over the sum of all raked rows' weights (NaN when no row was raked)."""
    rows: int
    """How many raked rows hold the category."""
    status: Literal["target below 1e-10", "no rows", "raked", "no target", "no category"]

@final
class RakeResult:
    """Diagnostics of one rake; read-only, made only by the module's functions."""

    @property
    def n_valid(self) -> int:
        """Number of rows raked (rows missing a value in a target column, null or NaN, are left out when drop_nulls)."""

    @property
    def iterations(self) -> int:
        """Number of iterations run (0 when none ran)."""

    @property
    def converged(self) -> bool:
        """The largest target gap of an iteration fell below convergence_threshold (True when nothing was raked)."""

    @property
    def stalled(self) -> bool:
        """The run ended because the gap stopped shrinking for three iterations in a row."""

    @property
    def max_target_gap(self) -> float:
        """Largest |weighted count - target count| / (target count + 1) over all target categories, on the final weights."""

    @property
    def efficiency(self) -> float:
        """Kish weighting efficiency in percent: 100 * (sum w)^2 / (n * sum w^2)."""

    @property
    def weight_min(self) -> float:
        """Smallest weight, on the raking scale (mean weight 1.0), before scaling to total."""

    @property
    def weight_max(self) -> float:
        """Largest weight, on the raking scale, before scaling to total."""

    @property
    def weight_ratio(self) -> float:
        """weight_max / weight_min, or inf when weight_min is not above 0."""

    def summary(self) -> dict[str, float]:
        """The nine diagnostics as floats, rounded for display; the key order is not fixed."""

    def margins(self) -> list[Margin]:
        """One dict per category of every target column, in target order: what the run met.

        Within a column: its targets in their order, then the categories the targets leave
        out (status "no target") in order of first appearance among the raked rows, then
        the raked rows missing a value ("no category", with drop_nulls=False). A target
        is skipped by the rake as "target below 1e-10" (its target count) or "no rows";
        otherwise it is "raked". pandas.DataFrame(result.margins()) gives a table.
        """

    def replicates(self) -> dict[str, RakeResult]:
        """Each replicate weight column's result, by the column's name in the order given.

        A new dict each call; empty when no replicate_weight_columns were named, and in a
        replicate's own result.
        """

@final
class _ArrowData:
    """Wraps an Arrow RecordBatch and exports it via the Arrow PyCapsule Interface."""

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> CapsuleType:
        """A new capsule named "arrow_array_stream" holding a stream of the one batch.

        requested_schema may be None or a capsule; a capsule is accepted and ignored:
        the stream always carries the table's own schema.
        """

def rim_rake(
    data: ArrowStreamExportable,
    target_columns: Sequence[str],
    targets: _Targets,
    weight_column: str = "weight",
    max_iterations: SupportsIndex = 1000,
    convergence_threshold: float = 0.01,
    min_cap: float | None = None,
    max_cap: float | None = None,
    drop_nulls: bool = True,
    total: float | None = None,
    cap_correction: bool = True,
    *,
    base_weight_column: str | None = None,
    target_scale: Literal["auto", "shares", "percent", "counts"] = "auto",
    strict: bool = False,
    replicate_weight_columns: Sequence[str] = (),
    crossed_columns: dict[str, Sequence[str]] | None = None,
    bounds: tuple[float, float] | list[float] | None = None,
) -> tuple[_ArrowData, RakeResult]:
    """Rakes the whole table to the targets; returns (weighted table, diagnostics).

    target_columns: the columns to code (a list or tuple of names, not a bare str).
    targets: {column: {category: target}}, shares or, when a column's targets sum to
    more than 1.5, percentages; every target a finite number of 0 or more. target_scale
    names the scale instead ("shares", "percent"), or reads the targets as population
    counts ("counts": the raked rows' weights then sum to the count total, unless total
    is given). A null, a null dictionary
    entry or a Float64 NaN is a missing value: left out with drop_nulls, of no category
    otherwise. The weights of rows left out are 1.0, and total scales only the raked rows.
    base_weight_column: a column of design weights (integer or float, every value finite and
    0 or more) that the rows start from: targets are then shares of their sum (or counts),
    the caps bound each weight over its design weight, rows left out keep their design
    weight, and a row of design weight 0 is out of the sample (weight 0, in no count). The
    weights' unit does not matter: c times the design weights gives c times the weights.
    strict: raise ValueError, before the keys are matched, for a targets column not in
    target_columns, a column's targets not summing to 1 (or 100) within 1e-6, rows left
    out for a missing value while total or counts scale the weights, a target key no raked
    row holds, or a category of raked rows without a target.
    crossed_columns: {name: [column, column, ...]}, each name (not a column of the table) a
    column that target_columns and targets may name, whose categories are the tuples of the
    named columns' categories (two or more columns, of any kind a target column may be); its
    targets' keys are tuples, one key per column in order, and a row missing any of their
    values misses its value. The weights are those of a text column glued from the columns.
    bounds: (low, high) with 0 < low < 1 < high: bounded raking, which keeps every raked row's
    adjustment g = w / (d * T / D) within the bounds (d its design weight or 1.0, T and D the
    sums of the weights and of d); not with min_cap or max_cap. Bounds that the targets
    cannot meet end not converged.
    """

def rim_rake_grouped(
    data: ArrowStreamExportable,
    target_columns: Sequence[str],
    targets: _Targets,
    group_columns: Sequence[str],
    weight_column: str = "weight",
    max_iterations: SupportsIndex = 1000,
    convergence_threshold: float = 0.01,
    min_cap: float | None = None,
    max_cap: float | None = None,
    drop_nulls: bool = True,
    total: float | None = None,
    cap_correction: bool = True,
    *,
    base_weight_column: str | None = None,
    target_scale: Literal["auto", "shares", "percent", "counts"] = "auto",
    strict: bool = False,
    replicate_weight_columns: Sequence[str] = (),
    crossed_columns: dict[str, Sequence[str]] | None = None,
    bounds: tuple[float, float] | list[float] | None = None,
) -> tuple[_ArrowData, dict[str, RakeResult]]:
    """Rakes every group of rows (rows sharing the values of group_columns) to the same targets.

    Returns the weighted table and one RakeResult per group, keyed by the group's text
    (several group columns joined with "||", nulls as "__null__"), in order of first
    occurrence. total scales the whole weight column. With base_weight_column every group
    starts from its rows' design weights, as rim_rake on that group alone. target_scale
    "counts" is refused: it would bring every group to the whole population. strict: the
    checks of rim_rake, each group's on its own rows, its texts ending " in group '{key}'".
    crossed_columns: as rim_rake's.
    """

def rim_rake_by_scheme(
    data: ArrowStreamExportable,
    group_column: str,
    schemes: dict[_GroupKey, _Targets],
    default_scheme: _Targets | None = None,
    weight_column: str = "weight",
    max_iterations: SupportsIndex = 1000,
    convergence_threshold: float = 0.01,
    min_cap: float | None = None,
    max_cap: float | None = None,
    drop_nulls: bool = True,
    group_totals: dict[_GroupKey, _TargetValue] | None = None,
    total: float | None = None,
    cap_correction: bool = True,
    *,
    base_weight_column: str | None = None,
    target_scale: Literal["auto", "shares", "percent", "counts"] = "auto",
    strict: bool = False,
    replicate_weight_columns: Sequence[str] = (),
    crossed_columns: dict[str, Sequence[str]] | None = None,
    bounds: tuple[float, float] | list[float] | None = None,
) -> tuple[_ArrowData, dict[str, RakeResult]]:
    """Rakes every group of group_column to its own targets (its scheme, else default_scheme).

    Groups without either keep weight 1.0 (or, with base_weight_column, their design
    weights, which every raked group starts from). With target_scale="counts" each scheme's
    counts bring its group to its own count total (a default scheme of counts may serve one
    group only). group_totals brings groups to shares (or percentages, or counts' shares of
    their sum, as target_scale reads them) of the table's row count, or of the sum of all its
    design weights; total then scales the whole weight column.
    strict: a schemes or group_totals key that matches no group, and the checks of rim_rake
    but target_columns', each group's against its own scheme, ending " in group '{key}'".
    crossed_columns: as rim_rake's; every scheme may name them.
    """
