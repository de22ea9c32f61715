#!/usr/bin/env python3
"""Times two builds of zav-sort on the same tables, interleaved, and checks
that they write the same bytes and print the same text.

    python3 bench/before_after.py OLD_ZAV_SORT NEW_ZAV_SORT ZAV_GEN [--rounds N] [--scale F]

Makes, in a temporary folder under /tmp (removed afterwards; about 1.3 GB),
8M rows of 2 doubles with distinct keys and of 2 -long values of 1000 keys,
sorted in memory on all threads and on one, and 32M rows of 2 doubles
(512 MiB) with distinct keys and of 1000 key values, sorted out of core at
-pam 64. With --shapes, also the 8M-row shapes on which the middle pivot
splits badly (the organ pipe, also with -decr, the V, the noisy tent, the
plateau, the sine and the -long adversary; about 1 GB more) on all threads,
on one, and out of core at -pam a quarter of the file. Each round runs both
builds once, in turns that alternate, and the medians are printed; a
difference in the bytes or the text fails it.
"""
import argparse
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("zav_gen")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--shapes", action="store_true")
    args = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="zav-before-after-", dir="/tmp"))
    try:
        def table(kind, rows, name):
            subprocess.run([args.zav_gen, kind, str(int(rows * args.scale)), str(work / name), "1"],
                           check=True)
            return str(work / name)

        small = 8 << 20
        large = 32 << 20
        distinct = table("distinct", small, "distinct.zav")
        ties = table("ties", small, "ties.zav")
        large_distinct = table("distinct", large, "large-distinct.zav")
        large_ties = table("ties-double", large, "large-ties.zav")
        sets = [
            ("8M distinct, in memory, all threads", [distinct, "-nsl", "2"]),
            ("8M 1000 keys -long, in memory, all threads", [ties, "-nsl", "2", "-long"]),
            ("8M distinct, in memory, -nvl 1", [distinct, "-nsl", "2", "-nvl", "1"]),
            ("32M distinct, -pam 64", [large_distinct, "-nsl", "2", "-pam", "64"]),
            ("32M 1000 keys, -pam 64", [large_ties, "-nsl", "2", "-pam", "64"]),
        ]
        if args.shapes:
            for kind, extra in (("organ", []), ("organ", ["-decr"]), ("vee", []),
                                ("noisy-tent", []), ("plateau", []), ("sine", []),
                                ("adversary", ["-long"])):
                fic = str(work / (kind + ".zav"))
                if not Path(fic).exists():
                    fic = table(kind, small, kind + ".zav")
                quarter = str(max(1, Path(fic).stat().st_size // 4 >> 20))
                name = " ".join([kind, *extra])
                sets += [
                    (f"8M {name}, in memory, all threads", [fic, "-nsl", "2", *extra]),
                    (f"8M {name}, in memory, -nvl 1", [fic, "-nsl", "2", "-nvl", "1", *extra]),
                    (f"8M {name}, -pam {quarter}", [fic, "-nsl", "2", "-pam", quarter, *extra]),
                ]
        failed = False
        for name, (fic, *words) in sets:
            times = {args.old: [], args.new: []}
            texts = {}
            for r in range(args.rounds):
                order = (args.old, args.new) if r % 2 == 0 else (args.new, args.old)
                for build in order:
                    out = work / ("old.out" if build == args.old else "new.out")
                    start = time.perf_counter()
                    run = subprocess.run([build, "-fic", fic, "-foc", str(out), *words],
                                         stdout=subprocess.PIPE, check=True)
                    times[build].append(time.perf_counter() - start)
                    texts[build] = run.stdout.replace(str(out).encode(), b"OUT")
            same_bytes = subprocess.run(["cmp", "-s", str(work / "old.out"),
                                         str(work / "new.out")]).returncode == 0
            same_text = texts[args.old] == texts[args.new]
            failed = failed or not same_bytes or not same_text
            print(f"{name}: old {statistics.median(times[args.old]):.3f} s, "
                  f"new {statistics.median(times[args.new]):.3f} s "
                  f"(medians of {args.rounds}); same bytes {same_bytes}, same text {same_text}",
                  flush=True)
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
