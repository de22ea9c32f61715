#!/bin/sh
# The README's install of the Python package: pip install --no-build-isolation
# --no-index into a venv made with --system-site-packages (so that it sees
# Debian's numpy), then a sort with the installed package, which must hold
# its extension, py.typed and stub. What pip installs: the source tree, or
# with "sdist" the source distribution that
# `setup.py sdist` makes of it, so that a tarball missing a file the build
# needs fails here.
#   $1 the Python to make the venv with, $2 the source folder, $3 tree or sdist
set -eu
python=$1
source=$2
from=${3:-tree}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zav-pip.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
"$python" -m venv --system-site-packages "$scratch/venv"
case $from in
tree)
    package=$source
    ;;
sdist)
    (cd "$source" && "$python" setup.py -q sdist -d "$scratch/dist" >/dev/null 2>&1) || {
        echo "pip install test: setup.py sdist failed" >&2
        exit 1
    }
    package=$(echo "$scratch"/dist/zavsort-*.tar.gz)
    for file in CMakeLists.txt LICENSE README.md include/zav_sort.h src/c_api/zav_sort.cpp \
        cmake/zav_sort.pc.in python/zavsort_module.cpp python/zavsort/__init__.py \
        python/zavsort/__init__.pyi python/zavsort/_parts.pyi python/zavsort/py.typed \
        doc/zav-sort.1; do
        if ! tar tzf "$package" | grep -qx "zavsort-[0-9.]*/$file"; then
            echo "pip install test: the source distribution lacks $file" >&2
            exit 1
        fi
    done
    ;;
*)
    echo "pip install test: nothing to install from $from" >&2
    exit 2
    ;;
esac
(cd "$scratch" && "$scratch/venv/bin/pip" install -q --no-build-isolation --no-index "$package")
cd "$scratch"
"$scratch/venv/bin/python" - <<'PY'
import inspect
import sys
from pathlib import Path
import numpy as np
import zavsort
assert zavsort.__file__.startswith(sys.prefix), zavsort.__file__
assert zavsort._core.__file__.startswith(sys.prefix), zavsort._core.__file__
import zavsort._parts  # zavsort.distributed's extension
assert zavsort._parts.__file__.startswith(sys.prefix), zavsort._parts.__file__
package = Path(zavsort.__file__).parent
for name in ("py.typed", "__init__.pyi", "_parts.pyi"):
    assert (package / name).is_file(), f"the installed package lacks {name}"
assert "memory_budget" in inspect.signature(zavsort.sort_file).parameters
table = np.array([[3.0, 0], [np.nan, 1], [-1.0, 2]])
zavsort.sort(table, 0)
assert table[:, 1].tolist() == [2, 0, 1], table
print("pip install test: zavsort", zavsort.__version__, "installed and sorting in", sys.prefix)
PY
