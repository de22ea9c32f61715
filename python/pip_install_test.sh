#!/bin/sh
# The README's install of the Python module: pip install --no-build-isolation
# --no-index of the source tree into a venv made with --system-site-packages
# (so that it sees Debian's numpy), then a sort with the installed module.
#   $1 the Python to make the venv with, $2 the source folder
set -eu
python=$1
source=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zav-pip.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
"$python" -m venv --system-site-packages "$scratch/venv"
(cd "$scratch" && "$scratch/venv/bin/pip" install -q --no-build-isolation --no-index "$source")
cd "$scratch"
"$scratch/venv/bin/python" - <<'PY'
import sys
import numpy as np
import zavsort
assert zavsort.__file__.startswith(sys.prefix), zavsort.__file__
table = np.array([[3.0, 0], [np.nan, 1], [-1.0, 2]])
zavsort.sort(table, 0)
assert table[:, 1].tolist() == [2, 0, 1], table
print("pip install test: zavsort", zavsort.__version__, "installed and sorting in", sys.prefix)
PY
