#!/usr/bin/env bash
# zavsort.distributed on a local Dask cluster against the tool, out of core
# (bench/dask_cluster.py): builds zav-sort, zav-gen and the zavsort package
# (Release, in build-bench), then runs the sets. Needs Debian's python3-dask
# and python3-distributed, and about 18 GB of free disk in the folder
# (--folder, /tmp/zav-bench-distributed): the 4 GiB table, the tool's output,
# and the cluster's two work files (the second its result).
#   extra arguments go to bench/dask_cluster.py (--rows N, --workers 1,2,4,
#   --kinds distinct,ties-double, --folder DIR, --rounds N); every run starts
#   after a sync
set -euo pipefail
cd "$(dirname "$0")/.."

if ! /usr/bin/python3 -c 'import distributed' 2>/dev/null; then
    echo "bench: missing Debian packages: python3-dask python3-distributed" >&2
    exit 1
fi
build_dir=build-bench
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DZAV_SORT_TESTS=OFF -DZAV_SORT_BENCH=ON >/dev/null
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" --target zav-sort zav-gen zavsort >/dev/null
PYTHONPATH="$build_dir/python/distributed_path${PYTHONPATH:+:$PYTHONPATH}" \
    exec /usr/bin/python3 bench/dask_cluster.py "$build_dir/zav-sort" "$build_dir/zav-gen" "$@"
