#!/bin/sh
# Builds tests/install, a C-only project, against the library in one of the
# ways a user takes it, and runs its programs, linked to zav_sort::zav_sort
# and to zav_sort::zav_sort_static; or builds the same C program with cc and
# pkg-config.
#   $1 the way:
#      install     cmake --install (component dev) into a scratch prefix, then
#                  find_package(zav_sort) from there
#      build-tree  find_package(zav_sort) from the build folder itself
#      subdirectory add_subdirectory of the source folder (its own build, of
#                  the few carriers, so that it stays quick)
#      pkg-config  cc with pkg-config's flags from the installed zav_sort.pc,
#                  against the shared library and against the static one alone
#   $2 the build folder, $3 the source folder, further arguments go to the
#   consumer's configure step (CC and LDFLAGS from the environment go to cc)
set -eu
way=$1
build=$2
source=$3
shift 3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zav-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# The programs make their table files in the folder they run in: each way
# runs in a folder of its own, so that the ways run at once never share one.
cd "$scratch"

install_library() {
    cmake --install "$build" --prefix "$scratch/prefix" --component dev >/dev/null
    for file in include/zav_sort.h include/zav_sort_version.h lib/libzav_sort.a \
        lib/cmake/zav_sort/zav_sort-config.cmake lib/pkgconfig/zav_sort.pc \
        share/doc/zav-sort-dev/copyright; do
        if [ ! -f "$scratch/prefix/$file" ]; then
            echo "install test: $file is not installed" >&2
            exit 1
        fi
    done
}

build_consumer() {
    cmake -S "$source/tests/install" -B "$scratch/consumer" "$@" >/dev/null
    cmake --build "$scratch/consumer" --target c_api_zav_sort c_api_zav_sort_static >/dev/null
    "$scratch/consumer/c_api_zav_sort"
    "$scratch/consumer/c_api_zav_sort_static"
}

case $way in
install)
    install_library
    build_consumer -DCMAKE_PREFIX_PATH="$scratch/prefix" "$@"
    ;;
build-tree)
    build_consumer -Dzav_sort_DIR="$build" "$@"
    ;;
subdirectory)
    jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
    export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
    build_consumer -DZAV_SORT_SOURCE="$source" -DZAV_SORT_FEW_CARRIERS=ON "$@"
    ;;
pkg-config)
    if ! command -v pkg-config >/dev/null; then
        echo "install test: pkg-config is missing" >&2
        exit 77
    fi
    install_library
    export PKG_CONFIG_PATH="$scratch/prefix/lib/pkgconfig"
    cc=${CC:-cc}
    program="$source/tests/c_api_test.c"
    if [ -f "$scratch/prefix/lib/libzav_sort.so" ]; then
        # shellcheck disable=SC2046,SC2086 # pkg-config's flags are words
        "$cc" -std=c11 -o "$scratch/shared" "$program" $(pkg-config --cflags --libs zav_sort) \
            -lm ${LDFLAGS:-}
        LD_LIBRARY_PATH="$scratch/prefix/lib" "$scratch/shared"
    fi
    # With the static library alone, -lzav_sort takes it, and --static adds
    # what it needs.
    rm -f "$scratch/prefix/lib"/libzav_sort.so*
    # shellcheck disable=SC2046,SC2086
    "$cc" -std=c11 -o "$scratch/static" "$program" $(pkg-config --static --cflags --libs zav_sort) \
        -lm ${LDFLAGS:-}
    "$scratch/static"
    ;;
*)
    echo "install test: no way $way" >&2
    exit 2
    ;;
esac
echo "install test ($way): the C programs built against the library pass"
