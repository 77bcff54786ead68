"""The type stubs: they match the built module (stubtest) and type a real program (mypy --strict)."""

import os
import pathlib
import subprocess
import sys

import pytest

import _tarvo_engine as te

pytest.importorskip("mypy")
pytest.importorskip("polars")

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUBS = ROOT / "src" / "python"
EXAMPLE = pathlib.Path(__file__).with_name("typing_example.py")
MODULE_DIR = pathlib.Path(te.__file__).parent


def run_mypy_tool(*args: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=str(MODULE_DIR), MYPYPATH=str(STUBS))
    # The cache lives beside the built module, so repeated runs take well under a second.
    return subprocess.run(
        [sys.executable, "-m", *args],
        cwd=MODULE_DIR,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_stubs_match_the_built_module():
    done = run_mypy_tool("mypy.stubtest", "_tarvo_engine", "--concise")
    assert done.returncode == 0, done.stdout + done.stderr


def test_typed_program_passes_strict_mypy():
    # The example also holds lines that the stubs must make mypy reject, each marked with
    # the expected error code: --strict reports a marker that no error needs.
    done = run_mypy_tool("mypy", "--strict", "--cache-dir", str(MODULE_DIR / ".mypy_cache"), str(EXAMPLE))
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("Success: no issues found in 1 source file"), done.stdout


def test_typed_program_runs():
    pytest.importorskip("polars")
    done = subprocess.run(
        [sys.executable, str(EXAMPLE)], env=dict(os.environ, PYTHONPATH=str(MODULE_DIR)),
        capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert "RakeResult(n_valid=5" in done.stdout
