#!/usr/bin/env bash
# The micro-benchmark of the sort's kernels: builds zav-kernels (Release, in
# build-bench, on Google Benchmark) and runs it. Installs nothing: it says
# what is missing and stops.
#   extra arguments go to zav-kernels (--benchmark_filter=REGEX, ...)
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
dpkg -s libbenchmark-dev >/dev/null 2>&1 || missing+=(libbenchmark-dev)
if [ ${#missing[@]} -gt 0 ]; then
    echo "bench: missing Debian packages: ${missing[*]} (install them with apt-get install ${missing[*]})" >&2
    exit 1
fi

build_dir=build-bench
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DZAV_SORT_TESTS=OFF -DZAV_SORT_BENCH=ON >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target zav-kernels >/dev/null
exec "$build_dir/zav-kernels" "$@"
