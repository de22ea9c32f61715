#!/bin/sh
# Runs the examples of README.md as they are written there, taken from its
# fenced code blocks, so that they stay in step with the library.
#   c BUILD SOURCE
#       installs the library's part of BUILD (component dev) into ~/.local of
#       a scratch HOME, writes the ```c block to prog.c, runs the ```sh block
#       and compares what it prints with the ```text block, once for each
#       program the block runs
#   python PYTHON SOURCE [TOOL_DIR]
#       runs every ```python block in turn with PYTHON in one scratch folder;
#       zav-sort comes from the PATH, after TOOL_DIR where given, the module
#       zavsort from the PYTHONPATH
set -eu
language=$1
shift
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zav-readme.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# block FILE LANGUAGE N: the lines of the Nth block fenced as ```LANGUAGE.
block() {
    awk -v language="$2" -v wanted="$3" '
        inside && /^```[[:space:]]*$/ { inside = 0; next }
        inside { if (count == wanted) print; next }
        $0 == "```" language { inside = 1; count++ }
    ' "$1"
}

case $language in
c)
    build=$1
    readme=$(cd "$2" && pwd)/README.md
    export HOME="$scratch/home"
    mkdir -p "$HOME" "$scratch/work"
    cmake --install "$build" --prefix "$HOME/.local" --component dev >/dev/null
    cd "$scratch/work"
    block "$readme" c 1 >prog.c
    block "$readme" sh 1 >commands.sh
    block "$readme" text 1 >expected.txt
    if [ ! -s prog.c ] || [ ! -s commands.sh ] || [ ! -s expected.txt ]; then
        echo "README example: README.md has no C example with its commands and output" >&2
        exit 1
    fi
    sh -eu commands.sh >printed.txt
    runs=$(grep -c '\./a\.out' commands.sh)
    : >wanted.txt
    run=0
    while [ "$run" -lt "$runs" ]; do
        cat expected.txt >>wanted.txt
        run=$((run + 1))
    done
    if ! cmp -s wanted.txt printed.txt; then
        echo "README example: the C example printed something else:" >&2
        diff wanted.txt printed.txt >&2 || true
        exit 1
    fi
    echo "README example: the C example builds $runs ways and prints what README.md shows"
    ;;
python)
    python=$1
    readme=$(cd "$2" && pwd)/README.md
    if [ $# -ge 3 ]; then
        PATH=$3:$PATH
    fi
    cd "$scratch"
    number=1
    while block "$readme" python "$number" >example.py && [ -s example.py ]; do
        if ! "$python" example.py >/dev/null; then
            echo "README example: Python example $number of README.md failed" >&2
            exit 1
        fi
        number=$((number + 1))
    done
    if [ "$number" -eq 1 ]; then
        echo "README example: README.md has no Python example" >&2
        exit 1
    fi
    echo "README example: the $((number - 1)) Python examples of README.md run"
    ;;
*)
    echo "README example: no examples in $language" >&2
    exit 2
    ;;
esac
