#!/bin/sh
# Installs the library's part of a build (cmake --install, component dev)
# into a scratch prefix, builds tests/install against it through
# find_package(zav_sort) and runs its programs, linked to the shared and to
# the static library.
#   $1 the build folder, $2 the source folder, further arguments go to the
#   consumer's configure step
set -eu
build=$1
source=$2
shift 2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zav-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" --component dev >/dev/null
for file in include/zav_sort.h include/zav_sort_version.h lib/libzav_sort.a lib/cmake/zav_sort/zav_sort-config.cmake; do
    if [ ! -f "$scratch/prefix/$file" ]; then
        echo "install test: $file is not installed" >&2
        exit 1
    fi
done
cmake -S "$source/tests/install" -B "$scratch/consumer" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
    "$@" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
"$scratch/consumer/c_api_zav_sort"
"$scratch/consumer/c_api_zav_sort_static"
echo "install test: both programs built against the installed library pass"
