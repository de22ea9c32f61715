#!/usr/bin/env bash
# Builds zav-sort and its tests from scratch and runs the whole suite.
#   BUILD_DIR   build folder (default: build)
#   JOBS        parallel compiles and tests (default: the machine's cores)
#   extra arguments go to cmake's configure step
set -euo pipefail
cd "$(dirname "$0")/.."

# The Python package and its tests need Debian's pybind11, numpy, pytest and
# mypy (whose stubtest checks the package's stub), the README's progress bar
# tqdm, its pip install test venv, setuptools and wheel, and
# zavsort.distributed Dask's scheduler and workers (python3-dask,
# python3-distributed).
bash .ci/install-deps pybind11-dev python3-dev python3-numpy python3-pytest python3-mypy \
    python3-tqdm python3-venv python3-setuptools python3-wheel pkg-config python3-dask \
    python3-distributed
# A new build folder is made for Ninja, which starts every compile as soon as
# its own inputs are there (an existing folder keeps its generator).
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DZAV_SORT_TESTS=ON "$@" >/dev/null
jobs=${JOBS:-$(nproc)}
cmake --build "$build_dir" -j "$jobs"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"
