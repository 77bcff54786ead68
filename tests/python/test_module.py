"""The module's surface: exported names, docstrings, and how its functions are bound."""

import ast
import inspect
import json
import os
import pathlib
import subprocess
import sys

import pyarrow as pa
import pytest

import _tarvo_engine as te
from conftest import diagnostics_of, weights_of

SIGNATURES = {
    "rim_rake": (
        '(data, target_columns, targets, weight_column="weight", max_iterations=1000, '
        "convergence_threshold=0.01, min_cap=None, max_cap=None, drop_nulls=True, total=None, "
        "cap_correction=True, *, base_weight_column=None, "
        'target_scale="auto", strict=False, replicate_weight_columns=(), crossed_columns=None, bounds=None)'
    ),
    "rim_rake_grouped": (
        '(data, target_columns, targets, group_columns, weight_column="weight", max_iterations=1000, '
        "convergence_threshold=0.01, min_cap=None, max_cap=None, drop_nulls=True, total=None, "
        "cap_correction=True, *, base_weight_column=None, "
        'target_scale="auto", strict=False, replicate_weight_columns=(), crossed_columns=None, bounds=None)'
    ),
    "rim_rake_by_scheme": (
        '(data, group_column, schemes, default_scheme=None, weight_column="weight", max_iterations=1000, '
        "convergence_threshold=0.01, min_cap=None, max_cap=None, drop_nulls=True, group_totals=None, "
        "total=None, cap_correction=True, *, base_weight_column=None, "
        'target_scale="auto", strict=False, replicate_weight_columns=(), crossed_columns=None, bounds=None)'
    ),
}
STUBS = pathlib.Path(__file__).resolve().parents[2] / "src" / "python" / "_tarvo_engine.pyi"


def test_all_lists_the_classes_then_the_functions_in_order():
    assert te.__all__ == ["RakeResult", "_ArrowData", "rim_rake", "rim_rake_grouped", "rim_rake_by_scheme"]
    for name in te.__all__:
        assert hasattr(te, name)


def test_module_docstring_is_empty():
    assert te.__doc__ == ""


def test_internal_error_is_not_exported():
    assert "InternalError" not in te.__all__


@pytest.mark.parametrize("name", ["rim_rake", "rim_rake_grouped", "rim_rake_by_scheme"])
def test_functions_are_builtins_bound_to_the_module(name):
    f = getattr(te, name)
    assert type(f).__name__ == "builtin_function_or_method"
    assert f.__name__ == name
    assert f.__module__ == "_tarvo_engine"
    assert f.__self__ is te
    assert f.__doc__ is None
    assert f.__text_signature__.startswith("(data, ")


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_docstring_is_the_signature_only(name):
    f = getattr(te, name)
    assert f.__text_signature__ == SIGNATURES[name]
    assert f.__doc__ is None
    # inspect renders defaults with repr(), so the quotes differ from the signature line.
    assert str(inspect.signature(f)) == SIGNATURES[name].replace('"weight"', "'weight'").replace('"auto"', "'auto'")


def parameters_of(function: ast.FunctionDef) -> list[tuple[str, str | None, bool]]:
    """Each parameter as (name, default as source text or None, keyword-only)."""
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
    return [(p.arg, d and ast.unparse(d), False) for p, d in zip(positional, defaults)] + [
        (p.arg, d and ast.unparse(d), True) for p, d in zip(args.kwonlyargs, args.kw_defaults)
    ]


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_stub_signatures_are_the_text_signatures(name):
    # The stubs are written by hand: their names, defaults and keyword-only marker must be the
    # module's own, which its parameter tables write.
    stubs = {node.name: node for node in ast.parse(STUBS.read_text()).body if isinstance(node, ast.FunctionDef)}
    (built,) = ast.parse(f"def {name}{getattr(te, name).__text_signature__}: pass").body
    assert parameters_of(stubs[name]) == parameters_of(built)


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_the_written_defaults_are_the_ones_used(name):
    # Every default that the text signature writes, passed explicitly, changes nothing. The
    # rake takes several iterations and leaves out the row missing its sex.
    f = getattr(te, name)
    table = pa.table({"sex": ["m", "f", "f", "m", "f", None, "m", "f"], "age": [1, 2, 2, 3, 1, 2, 3, 3],
                      "g": ["a", "a", "b", "b", "a", "b", "a", "b"]})
    targets = {"sex": {"m": 0.3, "f": 0.7}, "age": {1: 0.5, 2: 0.2, 3: 0.3}}
    args = {
        "rim_rake": (table, ["sex", "age"], targets),
        "rim_rake_grouped": (table, ["sex", "age"], targets, ["g"]),
        "rim_rake_by_scheme": (table, "g", {"a": targets, "b": targets}),
    }[name]
    defaults = {p.name: p.default for p in inspect.signature(f).parameters.values() if p.default is not p.empty}

    def outcome(weighted, results):
        results = results.values() if isinstance(results, dict) else [results]
        return weights_of(weighted), [(r.n_valid, *diagnostics_of(r)) for r in results]

    assert outcome(*f(*args, **defaults)) == outcome(*f(*args))


@pytest.mark.parametrize(
    ("cls", "name"), [(te.RakeResult, "RakeResult"), (te._ArrowData, "_ArrowData")], ids=["RakeResult", "_ArrowData"]
)
def test_classes_are_builtins_that_cannot_be_made_or_subclassed(cls, name):
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__module__ == "builtins"
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_method_text_signatures():
    assert te.RakeResult.summary.__text_signature__ == "($self)"
    assert te._ArrowData.__arrow_c_stream__.__text_signature__ == "($self, requested_schema=None)"


def test_class_docstrings():
    assert te.RakeResult.__doc__ is None
    assert te._ArrowData.__doc__ == "Wraps an Arrow RecordBatch and exports it via the Arrow PyCapsule Interface."


SUBINTERPRETER_REFUSAL = "module _tarvo_engine does not support loading in subinterpreters"


# The type objects are process-wide, so a subinterpreter must not load the module: one that
# shares the interpreter lock is refused as much as one with its own.
@pytest.mark.parametrize("gil", ["shared", "own"])
def test_a_subinterpreter_cannot_import_the_module(gil):
    interpreters = pytest.importorskip("_interpreters")
    interpreter = interpreters.create(interpreters.new_config("isolated", gil=gil))
    try:
        failure = interpreters.exec(interpreter, "import _tarvo_engine")
    finally:
        interpreters.destroy(interpreter)
    assert failure is not None
    assert failure.type.__name__ == "ImportError"
    assert failure.msg == SUBINTERPRETER_REFUSAL


# A process whose legacy subinterpreters (Py_NewInterpreter, which does not check the module's
# Py_mod_multiple_interpreters slot) try the import one after the other, before the main
# interpreter has made the module. pyarrow loads in one interpreter per process, here the main
# one, and the loader goes on to the extension without it only where the process holds the
# extension already: the extension file is loaded, its module not yet made.
LEGACY_SUBINTERPRETERS = """
import ctypes, json, os, sys
import _testcapi
import pyarrow as pa
folder = os.path.dirname(sys.argv[1])
sys.path.insert(0, folder)
ctypes.CDLL(sys.argv[1])
read, write = os.pipe()
attempt = f'''
import json, os, sys
sys.path.insert(0, {folder!r})
try:
    import _tarvo_engine
    outcome = ["imported", None]
except BaseException as error:
    outcome = [type(error).__name__, str(error)]
os.write({write}, json.dumps(outcome).encode())
'''
outcome = {"subinterpreters": []}
for _ in range(2):
    assert _testcapi.run_in_subinterp(attempt) == 0
    outcome["subinterpreters"].append(json.loads(os.read(read, 65536)))
import _tarvo_engine as te
weighted, result = te.rim_rake(pa.table({"s": ["a", "b", "b"]}), ["s"], {"s": {"a": 0.5, "b": 0.5}})
weights = pa.table(weighted)["weight"].to_pylist()
outcome["main"] = [te.__all__, type(result) is te.RakeResult, result.converged, weights]
print(json.dumps(outcome))
"""


def test_a_legacy_subinterpreter_cannot_import_the_module():
    pytest.importorskip("_testcapi")
    done = subprocess.run([sys.executable, "-c", LEGACY_SUBINTERPRETERS, os.path.realpath(te.__file__)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {
        "subinterpreters": [["ImportError", SUBINTERPRETER_REFUSAL]] * 2,
        "main": [te.__all__, True, True, [1.5, 0.75, 0.75]],
    }


# A process where pyarrow cannot be imported: the import fails with pyarrow's ImportError, and
# the extension, which would bring in an Arrow C++ library of its own choosing, stays unloaded.
NO_PYARROW = """
import json, sys
sys.path.insert(0, sys.argv[1])
sys.modules["pyarrow"] = None
outcome = {}
try:
    import _tarvo_engine
except ImportError as error:
    outcome = {"type": type(error).__name__, "name": error.name, "message": str(error)}
with open("/proc/self/maps") as maps:
    outcome["loaded"] = any(line.split()[-1] == sys.argv[2] for line in maps if "/" in line)
print(json.dumps(outcome))
"""


def test_without_pyarrow_the_import_fails_before_the_extension_is_loaded():
    extension = os.path.realpath(te.__file__)
    done = subprocess.run([sys.executable, "-c", NO_PYARROW, str(pathlib.Path(extension).parent), extension],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"type": "ModuleNotFoundError", "name": "pyarrow",
                                       "message": "import of pyarrow halted; None in sys.modules", "loaded": False}
