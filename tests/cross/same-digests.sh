#!/usr/bin/env bash
# Compares the digests of the property tests' tables (ZAV_SORT_DIGEST_DIR)
# listed by a build for another host with those of the native build: every
# case the other build ran must have the native input and sorted bytes.
#   tests/cross/same-digests.sh NATIVE_DIR OTHER_DIR NAME
set -euo pipefail

native_dir=${1:?usage: same-digests.sh NATIVE_DIR OTHER_DIR NAME}
other_dir=${2:?usage: same-digests.sh NATIVE_DIR OTHER_DIR NAME}
name=${3:-other}

native=$(cat "$native_dir"/*.txt 2>/dev/null | sort -u)
other=$(cat "$other_dir"/*.txt 2>/dev/null | sort -u)
if [ -z "$other" ]; then
    echo "$name: the property tests listed no digests" >&2
    exit 1
fi
differing=$(comm -13 <(printf '%s\n' "$native") <(printf '%s\n' "$other"))
if [ -n "$differing" ]; then
    echo "$name: $(printf '%s\n' "$differing" | wc -l) property test tables not sorted to the native bytes:" >&2
    printf '%s\n' "$differing" | head -n 10 >&2
    exit 1
fi
echo "$name: $(printf '%s\n' "$other" | wc -l) property test tables sorted to the native bytes"
