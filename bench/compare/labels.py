"""The tool names of the comparison's rows, shared by the runs that add the rows and by the
report and the goals that look them up."""

OURS = "rim_rake"
NUMPY_WHOLE = "numpy: coding + raking"
PANDAS = "pandas groupby, category columns"
PANDAS_OBJECT_TEXT = "pandas groupby, object-dtype text"
R_RAKE = "survey::rake, our rounds"
NUMPY_GROUPS = "numpy per-group loop: coding + raking"
R_GROUPS = "survey::rake per-group loop, our rounds"
SAME_TABLE = "rim_rake, the same table"
DESIGN = "rim_rake from design weights"
DESIGN_UNIT = "rim_rake from 1.0, the same table"
NUMPY_DESIGN = "numpy: coding + raking from design weights"
R_DESIGN = "survey::rake from design weights, our rounds"
POLARS_REFERENCE = "rim_rake, pyarrow Table (Utf8 texts)"
POLARS_KINDS = ("String", "Categorical", "Enum")
REPLICATES_T1 = "t1: rim_rake from design weights, 1 thread"
REPLICATES_ONE_BY_ONE = "rim_rake once per replicate, on its rows above 0"
REPLICATES_LONG = "rim_rake_grouped on the long table of every replicate's rows above 0"
SVY_REPLICATES = "svy rake of the replicate design"


def thread_text(threads: int) -> str:
    return f"{threads} thread{'s' if threads != 1 else ''}"


def grouped_label(threads: int) -> str:
    return f"rim_rake_grouped, {thread_text(threads)}"


def two_columns_label(threads: int) -> str:
    return f"{grouped_label(threads)}, two group columns"


def schemes_label(threads: int, schemes: int) -> str:
    return f"rim_rake_by_scheme, {thread_text(threads)}, {schemes} schemes"


def polars_whole_call_label(kind: str) -> str:
    return f"rim_rake, polars DataFrame ({kind})"


def polars_export_label(kind: str) -> str:
    return f"polars export alone ({kind}): pa.table(df)"


def polars_export_aside_label(kind: str) -> str:
    return f"rim_rake, polars DataFrame ({kind}), export aside"


def replicates_label(threads: int, replicates: int) -> str:
    return f"rim_rake, {replicates} replicate weight columns, {thread_text(threads)}"
DESIGN_PER_ROW = "rim_rake from per-row design weights"
DESIGN_PER_ROW_UNIT = "rim_rake from 1.0, the per-row design table"
NUMPY_DESIGN_PER_ROW = "numpy: coding + raking from per-row design weights"
OURS_BESIDE_CELLS = "rim_rake, in turn with the polars cells script"
POLARS_CELLS = "polars cells script: group_by, rake the cells, join"
OURS_BESIDE_NUMPY = "rim_rake, in turn with numpy"
NUMPY_BESIDE = "numpy: coding + raking, in turn with rim_rake"
OURS_BESIDE_PEERS = "rim_rake, beside the peers"
# The peers that run in processes of their own (peer_rake.py), by the name of their folder.
PEER_LABELS = {"svy": "svy Sample.weighting.rake", "balance": "balance rake", "ipfn": "ipfn on the 720 cells",
               "leafblower": "leafblower harvest (raking)", "samplics": "samplics SampleWeight.rake"}
PLAIN_BESIDE_CROSSED = "rim_rake, in turn with crossed_columns"
PLAIN_BESIDE_BOUNDS = "rim_rake, in turn with bounds"
CROSSED = "rim_rake, region x sex crossed"
CROSSED_GLUED = "rim_rake, region x sex glued by hand"
BOUNDS = "rim_rake, bounds=(0.2, 4.0)"
