#!/usr/bin/env bash
# Builds zav-sort and sorts the sample table: rows of two doubles, keyed on
# the first column. Shows the rows before and after with od, read as
# little-endian doubles on every host.
set -euo pipefail
cd "$(dirname "$0")/.."

bash .ci/install-deps
# A new build folder is made for Ninja, which starts every compile as soon as
# its own inputs are there (an existing folder keeps its generator).
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
cmake -S . -B build -DZAV_SORT_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target zav-sort >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

echo "== rows before (offset, column 1, column 2) =="
od --endian=little -A d -t f8 -w16 -v examples/sample.zav
./build/zav-sort -fic examples/sample.zav -foc "$out/sorted.zav" -nsl 2 -sl 1
echo "== rows after =="
od --endian=little -A d -t f8 -w16 -v "$out/sorted.zav"
