#!/usr/bin/env python3
"""Checks that no file of a lower layer includes a file of a higher one.

The layers of src/, lowest first: platform, engine, out_of_core, job, then
the faces command_line and c_api, which never include each other. Every
project include is rooted at src/ ("engine/sort/key_codec.h"). Prints each
include that goes the wrong way and exits with 1 if there is one.
"""
import pathlib
import re
import sys

RANK = {"platform": 0, "engine": 1, "out_of_core": 2, "job": 3, "command_line": 4, "c_api": 4}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    wrong = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        layer = path.relative_to(src).parts[0]
        if layer not in RANK:
            wrong.append(f"{path}: not in a layer's folder")
            continue
        for target in INCLUDE.findall(path.read_text()):
            top = target.split("/")[0]
            if top not in RANK:
                continue  # the C header and the generated version header
            if RANK[top] > RANK[layer] or (RANK[top] == RANK[layer] and top != layer):
                wrong.append(f"{path}: {layer} includes {target}")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
