#!/bin/sh
# Renders the manual page named by $1 with man's warnings on: a warning, or a
# page that renders to nothing, fails the test. Exit 77 (skipped) where man
# is missing.
if ! command -v man >/dev/null 2>&1; then
    echo "man is missing: skipped"
    exit 77
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zav-man.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$1" >"$scratch/page" 2>"$scratch/warnings"
status=$?
if [ $status -ne 0 ] || [ -s "$scratch/warnings" ] || ! grep -q '^SYNOPSIS' "$scratch/page"; then
    echo "man exited $status for $1; its warnings:"
    cat "$scratch/warnings"
    exit 1
fi
