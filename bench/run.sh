#!/usr/bin/env bash
# The benchmark: builds zav-sort and the table generator (Release, in
# build-bench), writes the seeded tables to a temporary folder, times
# zav-sort, the numpy script and cp on them, interleaved, and prints the
# report. Installs nothing: it says what is missing and stops.
#   extra arguments go to bench/bench.py (--rounds N, --scale F, --threads LIST,
#   --big, --out-of-core, --only NAMES, --timeout S)
# --out-of-core runs, instead of the in-memory tables, the sets sorted within
# a memory budget (-pam): 4 GiB tables against cp, 1 GiB in 2 MiB on 64 threads
# against cp, 1 GiB at the default budget and threads under an address-space
# limit of 0.6 of the table against cp, the bad-pivot shapes against in-memory
# runs and GNU sort on 16M text lines. At full size it needs about
# 13 GB of free disk under /tmp and takes about 20 minutes (5 rounds, 15
# cores); --scale 0.1 is a quick run (1.3 GB, 2 minutes). It also needs
# /usr/bin/time (Debian: time).
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
for word in "$@"; do
    if [ "$word" = --out-of-core ] && [ ! -x /usr/bin/time ]; then
        missing+=(time)
    fi
done
if [ ! -x /usr/bin/python3 ]; then
    missing+=(python3 python3-numpy)
elif ! /usr/bin/python3 -c 'import numpy' 2>/dev/null; then
    missing+=(python3-numpy)
fi
if [ ${#missing[@]} -gt 0 ]; then
    echo "bench: missing Debian packages: ${missing[*]} (install them with apt-get install ${missing[*]})" >&2
    exit 1
fi

build_dir=build-bench
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DZAV_SORT_TESTS=OFF -DZAV_SORT_BENCH=ON >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target zav-sort zav-gen >/dev/null
exec /usr/bin/python3 bench/bench.py "$build_dir/zav-sort" "$build_dir/zav-gen" "$@"
