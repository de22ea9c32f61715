#!/usr/bin/env bash
# Cross-builds zav-sort and its whole test suite for ARM64 and s390x Linux
# (s390x is big-endian) with Debian's cross compilers, and runs the suite
# under qemu-user, the tool under test started through the emulator too.
# Each build's tool is compared with the native one (CrossBuild tests), and
# its property tests must sort every table to the native build's bytes.
#   tests/cross/run.sh [aarch64] [s390x] [-D...]   (default: both targets)
#   arguments starting with -D go to every cmake configure step
#   BUILD_DIR            native build folder (default: build)
#   ZAV_SORT_TEST_SCALE  share of the property tests' cases run under the
#                        emulator (default: 1 on 8 or more cores, less on fewer)
# Needs g++-aarch64-linux-gnu, g++-s390x-linux-gnu, qemu-user and googletest;
# names what is missing instead of installing it (.ci/run installs them).
set -euo pipefail
cd "$(dirname "$0")/../.."

targets=()
cmake_args=()
for word in "$@"; do
    case $word in
    -D*) cmake_args+=("$word") ;;
    *) targets+=("$word") ;;
    esac
done
[ ${#targets[@]} -gt 0 ] || targets=(aarch64 s390x)
missing=()
for tool in cmake; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
for target in "${targets[@]}"; do
    case $target in
    aarch64 | s390x) ;;
    *) echo "unknown target: $target (aarch64 or s390x)" >&2 && exit 2 ;;
    esac
    command -v "$target-linux-gnu-g++" >/dev/null 2>&1 || missing+=("g++-$target-linux-gnu")
    command -v "qemu-$target" >/dev/null 2>&1 || missing+=("qemu-user")
done
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=("googletest")
if [ ${#missing[@]} -gt 0 ]; then
    echo "missing: ${missing[*]}" >&2
    echo "on Debian: bash .ci/install-deps $(printf '%s\n' "${missing[@]}" | sort -u | tr '\n' ' ')" >&2
    exit 1
fi

source tests/cross/native-build.sh
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zav-cross.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
native_digests "$scratch/native"

status=0
for target in "${targets[@]}"; do
    dir=build-$target
    # A toolchain file counts only when a build folder is first configured.
    toolchain=()
    [ -f "$dir/CMakeCache.txt" ] || toolchain=(--toolchain "cmake/$target-linux-gnu.cmake")
    cmake "${toolchain[@]}" -S . -B "$dir" -DZAV_SORT_TESTS=ON "${cmake_args[@]}" >/dev/null
    # The static links warn about glibc's name lookup in GoogleTest, which the
    # tests do not use; the log is shown when the build fails.
    cmake --build "$dir" -j "$jobs" >"$scratch/build-$target.log" 2>&1 ||
        { cat "$scratch/build-$target.log" >&2; exit 1; }
    echo "== $target under $(qemu-"$target" --version | head -n 1), test scale $scale =="
    mkdir "$scratch/$target"
    ZAV_SORT_REFERENCE_BIN=$reference ZAV_SORT_DIGEST_DIR=$scratch/$target ZAV_SORT_TEST_SCALE=$scale \
        ctest --test-dir "$dir" --output-on-failure -j "$jobs" || status=1
    bash tests/cross/same-digests.sh "$scratch/native" "$scratch/$target" "$target" || status=1
done
exit $status
