"""Times zav-sort against the numpy script and cp on the benchmark's tables.

Run through bench/run.sh, which builds the tools first:

    bench.py ZAV_SORT ZAV_GEN [--rounds N] [--scale F] [--threads N]

Each round runs every contender once on every table, so slow drifts of the
machine hit all of them alike; the report gives medians over the rounds, the
ratios of the medians, the peak resident memory of each run relative to the
table's file size, and whether zav-sort wrote exactly numpy's bytes on the
tables with distinct keys (where only one order is correct).
"""
import argparse
import filecmp
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SEED = "20260611"
CONTENDERS = ("zav-sort", "numpy", "cp")

# kind (zav-gen's name), description, rows, columns, key column (from 1),
# element type, whether the keys are distinct.
TABLES = [
    ("distinct", "x 2 doubles, distinct keys", 8_000_000, 2, 1, "f8", True),
    ("ties", "x 2 -long, 1000 key values", 8_000_000, 2, 1, "i4", False),
    ("wide", "x 16 doubles, key column 5", 1_000_000, 16, 5, "f8", True),
    ("ascending", "x 2 doubles, ascending", 8_000_000, 2, 1, "f8", True),
    ("descending", "x 2 doubles, descending", 8_000_000, 2, 1, "f8", True),
]

# The most zav-sort may take, as a ratio of its median to another's median.
TARGETS = {
    "distinct": [("numpy", 0.25), ("cp", 3.0)],
    "ties": [("numpy", 0.5)],
    "wide": [("numpy", 0.5)],
    "ascending": [("cp", 2.0)],
    "descending": [("cp", 2.0)],
}


def timed_run(command):
    """Wall seconds and peak resident bytes of one run of `command`."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"bench: {' '.join(command)} failed with status {code}")
    return elapsed, usage.ru_maxrss * 1024  # KiB on Linux


def commands(args, folder, table):
    kind, _, _, nsl, sl, dtype, _ = table
    source = os.path.join(folder, kind + ".zav")
    out = {c: os.path.join(folder, f"{kind}.out-{c}") for c in CONTENDERS}
    zav = [args.zav_sort, "-fic", source, "-foc", out["zav-sort"], "-nsl", str(nsl), "-sl", str(sl)]
    if dtype == "i4":
        zav.append("-long")
    if args.threads > 0:
        zav += ["-nvl", str(args.threads)]
    numpy = ["/usr/bin/python3", os.path.join(HERE, "numpy_sort.py"), source, out["numpy"],
             str(nsl), str(sl), dtype]
    cp = ["cp", source, out["cp"]]
    return {"zav-sort": zav, "numpy": numpy, "cp": cp}, out


def run(args, folder):
    for kind, _, rows, *_ in TABLES:
        rows = max(2, int(rows * args.scale))
        subprocess.run([args.zav_gen, kind, str(rows), os.path.join(folder, kind + ".zav"), SEED],
                       check=True)

    times = {t[0]: {c: [] for c in CONTENDERS} for t in TABLES}
    peaks = {t[0]: {c: 0 for c in CONTENDERS} for t in TABLES}
    for round_number in range(args.rounds):
        print(f"round {round_number + 1} of {args.rounds}", file=sys.stderr, flush=True)
        for table in TABLES:
            runs, out = commands(args, folder, table)
            for contender in CONTENDERS:
                if os.path.exists(out[contender]):
                    os.remove(out[contender])
                elapsed, peak = timed_run(runs[contender])
                times[table[0]][contender].append(elapsed)
                peaks[table[0]][contender] = max(peaks[table[0]][contender], peak)

    print(f"zav-sort benchmark: {os.cpu_count()} cores, {args.rounds} rounds, median wall times;")
    print("peak = largest resident memory of a run / file size; "
          "limit = 1.1 x file + 16 MiB, as a multiple of the file")
    print()
    head = ["table", "file MB", "zav-sort", "numpy", "cp", "zav/numpy", "zav/cp",
            "zav peak", "limit", "numpy peak", "same as numpy"]
    lines = [head]
    verdicts = []
    for kind, description, rows, _, _, _, distinct in TABLES:
        description = f"{max(2, int(rows * args.scale)) / 1e6:g}M {description}"
        size = os.path.getsize(os.path.join(folder, kind + ".zav"))
        median = {c: statistics.median(times[kind][c]) for c in CONTENDERS}
        _, out = commands(args, folder, next(t for t in TABLES if t[0] == kind))
        same = "-"
        if distinct:
            same = "yes" if filecmp.cmp(out["zav-sort"], out["numpy"], shallow=False) else "NO"
        zav_peak = peaks[kind]["zav-sort"] / size
        limit = (1.1 * size + 16 * 2**20) / size
        lines.append([description, f"{size / 1e6:.0f}",
                      f"{median['zav-sort'] * 1e3:.0f} ms", f"{median['numpy'] * 1e3:.0f} ms",
                      f"{median['cp'] * 1e3:.0f} ms",
                      f"{median['zav-sort'] / median['numpy']:.3f}",
                      f"{median['zav-sort'] / median['cp']:.2f}",
                      f"{zav_peak:.3f}", f"{limit:.3f}",
                      f"{peaks[kind]['numpy'] / size:.3f}", same])
        for other, most in TARGETS[kind]:
            ratio = median["zav-sort"] / median[other]
            verdicts.append(f"{kind}: zav-sort/{other} {ratio:.3f}, target at most {most}: "
                            f"{'met' if ratio <= most else 'NOT met'}")
        verdicts.append(f"{kind}: peak memory {zav_peak:.3f} x file, limit {limit:.3f}: "
                        f"{'met' if zav_peak <= limit else 'NOT met'}")
        if same == "NO":
            verdicts.append(f"{kind}: zav-sort's output DIFFERS from numpy's")

    widths = [max(len(line[k]) for line in lines) for k in range(len(head))]
    for line in lines:
        print("| " + " | ".join(cell.ljust(w) for cell, w in zip(line, widths)) + " |")
        if line is head:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    print()
    for verdict in verdicts:
        print(verdict)
    return 1 if any("DIFFERS" in v for v in verdicts) else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("zav_sort")
    parser.add_argument("zav_gen")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies every row count")
    parser.add_argument("--threads", type=int, default=0, help="-nvl for zav-sort (0: its default)")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="zav-bench-")
    try:
        status = run(args, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
