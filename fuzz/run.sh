#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each of them for SECONDS,
# all at once, each on its seed corpus and its kept regressions.
#   fuzz/run.sh SECONDS
#   FUZZ_BUILD_DIR   build folder (default: build-fuzz); new corpus entries
#                    gather in its corpus/ and faults in its artifacts/
# Exits non-zero when any target finds a fault; its input is then in
# artifacts/, to be copied into fuzz/regressions/<target>/ once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: fuzz/run.sh SECONDS}
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
targets=(command_line table_sort table_files)

if ! command -v clang++-14 >/dev/null; then
    echo "fuzz/run.sh needs clang++-14: install the Debian packages clang-14 and libclang-rt-14-dev" >&2
    exit 1
fi
if ! compgen -G "$(clang++-14 -print-resource-dir)/lib/linux/libclang_rt.fuzzer-*.a" >/dev/null; then
    echo "fuzz/run.sh needs libFuzzer: install the Debian package libclang-rt-14-dev" >&2
    exit 1
fi

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build_dir" -DZAV_SORT_FUZZ=ON -DZAV_SORT_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "$(nproc)" >/dev/null

pids=()
for target in "${targets[@]}"; do
    mkdir -p "$build_dir/corpus/$target" "$build_dir/artifacts"
    folders=("$build_dir/corpus/$target" "fuzz/corpus/$target")
    [ -d "fuzz/regressions/$target" ] && folders+=("fuzz/regressions/$target")
    "$build_dir/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
        -print_final_stats=1 -artifact_prefix="$build_dir/artifacts/$target-" "${folders[@]}" \
        >"$build_dir/$target.log" 2>&1 &
    pids+=($!)
done

failed=0
for k in "${!targets[@]}"; do
    target=${targets[$k]}
    if wait "${pids[$k]}"; then
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build_dir/$target.log" | grep -o '[0-9]*$')
        echo "$target: ${runs:-?} inputs in ${seconds} s, no fault"
    else
        failed=1
        echo "$target: FAULT (log: $build_dir/$target.log)"
        tail -n 40 "$build_dir/$target.log"
    fi
done
exit $failed
