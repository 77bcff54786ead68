"""The peers' own folders: each peer's pinned packages (env/requirements-bench.txt) installed with
pip into build/bench-peers/<peer>, which only that peer's process puts first on its path.

    python3 bench/compare/peer_folders.py PEER [PEER ...]    installs the folders that are missing
"""

import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
TOP = HERE.parent.parent
REQUIREMENTS = TOP / "env" / "requirements-bench.txt"
FOLDERS = TOP / "build" / "bench-peers"
# What each peer's process imports to prove its folder works.
MODULES = {"svy": "svy", "balance": "balance", "samplics": "samplics", "ipfn": "ipfn", "leafblower": "leafblower",
           "weightipy": "weightipy"}


def packages(peer: str) -> list:
    """The pinned packages of `peer`'s folder, in the file's order."""
    found = []
    for line in REQUIREMENTS.read_text().splitlines():
        requirement, _, owners = line.partition("#")
        if requirement.strip() and peer in owners.split():
            found.append(requirement.strip())
    return found


def folder(peer: str) -> pathlib.Path:
    return FOLDERS / peer


def importable(peer: str) -> tuple:
    """(whether `peer` imports from its folder, the error text when it does not)."""
    proc = subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); import " + MODULES[peer],
                           str(folder(peer))], capture_output=True, text=True)
    return proc.returncode == 0, (proc.stderr.strip().splitlines() or [""])[-1]


def ensure(peer: str) -> tuple:
    """(the folder `peer` imports from, '' when it cannot; why not, or '')."""
    ok, _ = importable(peer)
    if ok:
        return str(folder(peer)), ""
    wanted = packages(peer)
    print(f"  installing {' '.join(wanted)} into {folder(peer)}", flush=True)
    proc = subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--no-deps",
                           "--upgrade", "--target", str(folder(peer)), *wanted], capture_output=True, text=True,
                          env=dict(os.environ, PIP_CERT="/etc/ssl/certs/ca-certificates.crt"))
    if proc.returncode != 0:
        last = [line for line in proc.stderr.strip().splitlines() if line.strip()]
        return "", f"{' '.join(wanted)} did not install: {last[-1] if last else 'pip failed'}"
    ok, error = importable(peer)
    return (str(folder(peer)), "") if ok else ("", f"installed, but `import {MODULES[peer]}` fails: {error}")


def main() -> None:
    for peer in sys.argv[1:]:
        path, why = ensure(peer)
        print(f"{peer}: {path or why}")


if __name__ == "__main__":
    main()
