# Sourced by the scripts that test builds for other hosts (tests/cross/run.sh,
# tests/windows/run.sh): builds the native build they compare with, passing
# the caller's array cmake_args to its configure step, and sets
#   jobs        parallel jobs, the machine's cores
#   scale       ZAV_SORT_TEST_SCALE for the other hosts' tests: the caller's,
#               or 1 on 8 or more cores and less on fewer
#   build_dir   the native build folder (BUILD_DIR, default: build)
#   reference   the native zav-sort
# native_digests DIR lists the native property tests' table digests in DIR.

jobs=$(nproc)
scale=${ZAV_SORT_TEST_SCALE:-$(awk -v n="$jobs" 'BEGIN { print (n >= 8 ? 1 : n / 8) }')}
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DZAV_SORT_TESTS=ON "${cmake_args[@]}" >/dev/null
cmake --build "$build_dir" -j "$jobs" >/dev/null
reference=$(realpath "$build_dir/zav-sort")

native_digests() {
    mkdir -p "$1"
    ZAV_SORT_DIGEST_DIR=$1 "$build_dir/tests/unit_tests" --gtest_filter='SortProperty.*' \
        --gtest_brief=1 >/dev/null
}
