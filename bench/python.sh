#!/usr/bin/env bash
# The Python package's benchmark: builds zavsort (Release, in build-bench) and
# times zavsort.sort and zavsort.argsort against numpy's stable and default
# sorts (argsort and take) on 8M rows of 2 doubles with distinct keys, 8M rows
# of 2 int32 with 1000 key values, 8M rows of 2 int64 with distinct keys, 1M rows of 16 doubles in C and in Fortran
# order, and the row order of the first, on all threads and on one, with each
# call's extra peak memory. Installs nothing: it says what is missing and
# stops.
#   extra arguments go to bench/python_bench.py (--rows N, --rounds N,
#   --tables distinct,values,int64,wide,fortran,argsort)
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
if [ ! -x /usr/bin/python3 ]; then
    missing+=(python3 python3-numpy)
elif ! /usr/bin/python3 -c 'import numpy' 2>/dev/null; then
    missing+=(python3-numpy)
fi
[ -f /usr/lib/cmake/pybind11/pybind11Config.cmake ] || missing+=(pybind11-dev)
/usr/bin/python3 -c 'import sysconfig, os, sys; sys.exit(not os.path.exists(sysconfig.get_paths()["include"] + "/Python.h"))' ||
    missing+=(python3-dev)
if [ ${#missing[@]} -gt 0 ]; then
    echo "bench: missing Debian packages: ${missing[*]} (install them with apt-get install ${missing[*]})" >&2
    exit 1
fi

build_dir=build-bench
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DZAV_SORT_TESTS=OFF -DZAV_SORT_BENCH=ON \
    -DZAV_SORT_PYTHON=ON -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" --target zavsort >/dev/null
PYTHONPATH="$build_dir/python" exec /usr/bin/python3 bench/python_bench.py "$@"
