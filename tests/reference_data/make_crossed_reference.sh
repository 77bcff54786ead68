#!/usr/bin/env bash
# Remakes the stored R figures of raking to a crossed margin (crossed_eusilc.csv.gz and
# crossed_targets.csv beside this script) inside the build root, installing R, its survey
# package and the laeken package (whose data it rakes) there first when missing. The tests
# read only the stored files and need no R.
#   tests/reference_data/make_crossed_reference.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
source tests/reference_data/r_in_root.sh
rerun_in_root_with_r tests/reference_data/make_crossed_reference.sh

folder=tests/reference_data
Rscript "$folder/make_crossed_reference.R" "$folder"
# No name or time stamp in the archive, so that the same figures give the same bytes.
gzip -9nf "$folder/crossed_eusilc.csv"
