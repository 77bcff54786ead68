#!/usr/bin/env bash
# Remakes the stored R figures of raking within bounds (bounds_eusilc.csv.gz and
# bounds_targets.csv beside this script) inside the build root, installing R, its survey
# package and the laeken package (whose data it calibrates) there first when missing, and
# keeps what R wrote about the run in bounds_reference.txt. The tests read only the stored
# files and need no R.
#   tests/reference_data/make_bounds_reference.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
source tests/reference_data/r_in_root.sh
rerun_in_root_with_r tests/reference_data/make_bounds_reference.sh

folder=tests/reference_data
Rscript "$folder/make_bounds_reference.R" "$folder" 2>&1 | tee "$folder/bounds_reference.txt"
# No name or time stamp in the archive, so that the same figures give the same bytes.
gzip -9nf "$folder/bounds_eusilc.csv"
