#!/usr/bin/env bash
# Checks that the libraries export only the C names zav_sort_* and C++ names
# of the namespace zav_sort, so that a program linking them meets no name of
# theirs in its own space. The compiler's weak copies of standard-library
# templates (std::, and the library's own __gnu_cxx::, left out of line in a
# Debug build, as are the placement forms of operator new and delete) and its exception-handling references are allowed: every copy of
# them is the same. Usage: check_exports.sh libzav_sort.a [libzav_sort.so]
set -euo pipefail
status=0
for library in "$@"; do
    if [[ $library == *.so* ]]; then
        symbols=$(nm -D --defined-only "$library" | awk 'NF >= 3 {print $2, $3}')
    else
        symbols=$(nm --defined-only "$library" 2>/dev/null | awk 'NF >= 3 && $2 ~ /^[A-Zu]$/ {print $2, $3}')
    fi
    stray=$(printf '%s\n' "$symbols" | awk '
        $2 ~ /^zav_sort_/ || $2 ~ /8zav_sort/ { next }
        $1 ~ /^[WVu]$/ && ($2 ~ /^_Z(N|NK|Z|ZN|ZNK|T[VIS])?(St|Sa|Sb|Ss|Si|So|Sd|9__gnu_cxx)/ || $2 ~ /^_Z(nw|na|dl|da)/ || $2 ~ /^DW\.ref\./) { next }
        $1 == "A" { next }
        { print }' | sort -u)
    if [[ -n $stray ]]; then
        echo "$library exports names outside zav_sort:" >&2
        printf '%s\n' "$stray" >&2
        status=1
    fi
done
exit $status
