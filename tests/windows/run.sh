#!/usr/bin/env bash
# Builds zav-sort.exe as a 32-bit and a 64-bit Windows console program with
# MinGW-w64, together with the unit and property tests (GoogleTest built from
# Debian's googletest sources). Under Wine it runs those tests, whose property
# tests must sort every table to the native build's bytes, and the native
# end-to-end tests against both programs, comparing them with the native
# build as well. Wine runs headless in a fresh prefix in a temporary folder,
# shut down and removed at the end.
#   BUILD_DIR   native build folder, whose e2e_tests (the end-to-end, cross
#               build and fault tests) are run against the .exe files
#               (default: build)
#   ZAV_SORT_TEST_SCALE  share of the property tests' cases run under Wine
#               (default: 1 on 8 or more cores, less on fewer)
#   extra arguments go to every cmake configure step, e.g. -DZAV_SORT_WERROR=ON
# Needs the MinGW-w64 -posix cross compilers, Wine with its 32-bit part and
# googletest; names what is missing instead of installing it (.ci/run
# installs them).
set -euo pipefail
cd "$(dirname "$0")/../.."

missing=()
for tool in cmake i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix wine wineserver; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=("/usr/src/googletest (googletest)")
if [ ${#missing[@]} -gt 0 ]; then
    echo "missing: ${missing[*]}" >&2
    echo "on Debian: bash .ci/install-deps g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine64 wine32:i386 googletest" >&2
    echo "(wine32:i386 needs 'dpkg --add-architecture i386' first; install-deps does that)" >&2
    exit 1
fi

cmake_args=("$@")
source tests/cross/native-build.sh
# A toolchain file counts only when a build folder is first configured. A test
# may run for 15 minutes here: under Wine each read and write of a file goes
# through Wine's server, and the property tests with budgets of a few KiB make
# about a million of them (about 6 minutes in all, against 8 s natively).
for target in i686:build-win32 x86_64:build-win64; do
    dir=${target#*:}
    toolchain=()
    [ -f "$dir/CMakeCache.txt" ] || toolchain=(--toolchain "cmake/mingw-${target%%:*}.cmake")
    cmake "${toolchain[@]}" -S . -B "$dir" -DZAV_SORT_TESTS=ON -DZAV_SORT_TEST_TIMEOUT=900 "$@" \
        >/dev/null
    cmake --build "$dir" -j "$jobs" >/dev/null
done

# Wine's prefix, its server's socket folder and the tests' scratch folders
# all go into one temporary folder (through TMPDIR), removed at the end.
suite=$(realpath "$build_dir/tests/e2e_tests")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zav-wine.XXXXXX")
export TMPDIR=$scratch WINEPREFIX=$scratch/prefix WINEDEBUG=-all
# Wine reads command-line words and file names in the locale's character set,
# and in the C locale it mangles every byte above 0x7F; the suites' names are
# UTF-8. In this locale Wine's ANSI code page is 1252, which holds them.
export LC_ALL=C.UTF-8
stop_wine() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$scratch"
}
trap stop_wine EXIT
# Wine's first start leaves background processes behind; with their input and
# output on /dev/null they hold no pipe of this script open. Mono and Gecko are
# not needed by a console program, so the prefix is made without them.
mkdir "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1 || { echo "wineserver did not start" >&2; exit 1; }
WINEDLLOVERRIDES="mscoree,mshtml=" wine wineboot -i </dev/null >/dev/null 2>&1 ||
    { echo "wineboot could not make the Wine prefix" >&2; exit 1; }

# The property tests' digests of the native build, to compare with each program's.
native_digests "$scratch/native"

status=0
for dir in build-win32 build-win64; do
    exe=$dir/zav-sort.exe
    echo "== $exe under $(wine --version) =="
    # A Wine without the part for this program may exit 0 having run nothing.
    screens=$(wine "$exe" </dev/null 2>/dev/null || true)
    if [[ $screens != "Program ZAV-SORT"* ]]; then
        echo "$exe does not run under this Wine (for a 32-bit program: is wine32 installed?)" >&2
        status=1
        continue
    fi
    # The unit, property and fuzz replay tests, built for Windows; ctest starts
    # them through Wine (the toolchain's emulator).
    mkdir "$scratch/$dir"
    ZAV_SORT_DIGEST_DIR=$(winepath -w "$scratch/$dir") ZAV_SORT_TEST_SCALE=$scale \
        ctest --test-dir "$dir" --output-on-failure -j "$jobs" || status=1
    bash tests/cross/same-digests.sh "$scratch/native" "$scratch/$dir" "$dir" || status=1
    ZAV_SORT_BIN="$exe" ZAV_SORT_RUNNER=wine ZAV_SORT_CRLF=1 \
        ZAV_SORT_REFERENCE_BIN="$reference" "$suite" --gtest_brief=1 || status=1
done
exit $status
