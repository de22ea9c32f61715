"""Times the package zavsort against what a numpy user writes instead, on
all threads and on one, and measures each call's extra peak memory. The
tables:
  distinct  8M rows of 2 float64, distinct keys in random order
  values    8M rows of 2 int32, keys of 1000 values
  int64     8M rows of 2 int64, distinct keys in random order
  wide      1M rows of 16 float64 (distinct keys), C order, in place
  fortran   the same in Fortran order, in place
  argsort   the row order of `distinct`
The contenders: zavsort (sort, or argsort) on all threads and on one;
numpy's stable sort, a[np.argsort(a[:, 0], kind='stable')] (for argsort
np.argsort(a[:, 0], kind='stable')), and numpy's default sort (quicksort,
which is not stable). Every measurement runs in a fresh process; the peak is
the process's resident high-water mark (VmHWM), reset just before the call.
Where the keys are distinct, zavsort's bytes must be numpy's stable bytes.
Usage: python_bench.py [--rows N] [--rounds N] [--tables distinct,values,...]"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

MIB = 1 << 20
TABLES = ["distinct", "values", "int64", "wide", "fortran", "argsort"]
CONTENDERS = [("numpy", "stable"), ("numpy", "default"), ("zavsort", None), ("zavsort", 1)]


def table_shape(name, rows):
    """(rows, columns, dtype) of a table for --rows (8M by default); the wide
    tables have an eighth of the rows."""
    if name in ("wide", "fortran"):
        return rows // 8, 16, "<f8"
    if name == "values":
        return rows, 2, "<i4"
    if name == "int64":
        return rows, 2, "<i8"
    return rows, 2, "<f8"


def make_table(name, rows):
    import numpy as np
    random = np.random.default_rng(2026)
    rows, columns, dtype = table_shape(name, rows)
    table = np.empty((rows, columns), dtype=dtype, order="F" if name == "fortran" else "C")
    if name == "values":
        table[:, 0] = random.integers(0, 1000, rows, dtype="<i4")
        table[:, 1] = random.integers(-2**31, 2**31 - 1, rows, dtype="<i4")
    elif name == "int64":
        # Distinct keys over the whole range of int64, in random order.
        table[:, 0] = random.permutation(rows).astype("<i8") * 2**39 - 2**62
        table[:, 1] = random.integers(-2**63, 2**63 - 1, rows, dtype="<i8")
    else:
        # Distinct keys in random order, the other columns random.
        table[:, 0] = random.permutation(rows) * 0.5 - rows / 7
        table[:, 1:] = random.random((rows, columns - 1))
    return table


def high_water():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return -1


def reset_high_water():
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")


def one_run(name, how, variant, rows):
    """Runs once in this process; prints seconds, extra peak bytes, a digest
    of the result and one of its keys."""
    import numpy as np
    import zavsort
    table = make_table(name, rows)
    kind = "stable" if variant == "stable" else "quicksort"
    reset_high_water()
    before = high_water()
    started = time.perf_counter()
    if name == "argsort":
        if how == "zavsort":
            result = zavsort.argsort(table, 0, threads=variant)
        else:
            result = np.argsort(table[:, 0], kind=kind)
    else:
        if how == "zavsort":
            zavsort.sort(table, 0, threads=variant)
            result = table
        else:
            result = table[np.argsort(table[:, 0], kind=kind)]
    seconds = time.perf_counter() - started
    extra = high_water() - before
    # The keys in the order found, for the check, outside the time: for a
    # row order that is a gather of the rows, as long as a sort's take.
    keys = table[result, 0] if name == "argsort" else result[:, 0]
    print(json.dumps({"seconds": seconds, "extra": extra,
                      "digest": hash(np.ascontiguousarray(result).tobytes()),
                      "keys": hash(np.ascontiguousarray(keys).tobytes())}))


def measure(name, how, variant, rows):
    args = [sys.executable, __file__, "--one", name, how, str(variant), "--rows", str(rows)]
    out = subprocess.run(args, check=True, capture_output=True, text=True,
                         env=dict(os.environ, PYTHONHASHSEED="0")).stdout
    return json.loads(out)


def targets(name, rows, threads):
    """(the most seconds as a share of numpy's stable sort, the most extra
    bytes) that zavsort may take on a table, on all threads (None) or on
    one; None where there is no target. The narrow tables: x0.1 on all
    threads and x0.3 on one; the wide ones x0.3 on all threads. The extra
    memory: a tenth of the table plus 16 MiB, and for Fortran order one
    column and 8 bytes a row beside it; a row order's is the result and as
    much again, which has no target of its own."""
    shape_rows, columns, dtype = table_shape(name, rows)
    width = int(dtype[2:])
    table_bytes = shape_rows * columns * width
    if name in ("wide", "fortran"):
        share = 0.3 if threads is None else None
    else:
        share = 0.1 if threads is None else 0.3
    budget = None if name == "argsort" else table_bytes / 10 + 16 * MIB
    if name == "fortran":
        budget += shape_rows * (width + 8)
    return share, budget


def label_of(how, variant):
    if how == "numpy":
        return f"numpy {variant}"
    return f"zavsort threads={variant or 'all'}"


def report(name, rows, rounds):
    """Times one table; returns whether zavsort's results were right."""
    shape_rows, columns, dtype = table_shape(name, rows)
    table_bytes = shape_rows * columns * int(dtype[2:])
    print(f"\n{name}: {shape_rows} rows x {columns} {dtype}, {table_bytes / MIB:.0f} MiB")
    runs = {c: [] for c in CONTENDERS}
    for _ in range(rounds):
        for contender in CONTENDERS:
            runs[contender].append(measure(name, *contender, rows))
    stable = statistics.median(r["seconds"] for r in runs[("numpy", "stable")])
    right = True
    for contender in CONTENDERS:
        seconds = statistics.median(r["seconds"] for r in runs[contender])
        extra = max(r["extra"] for r in runs[contender])
        line = f"  {label_of(*contender):22} {seconds:8.3f} s  x{seconds / stable:6.3f} of " \
               f"numpy stable  extra peak {extra / MIB:7.1f} MiB"
        if contender[0] == "zavsort":
            share, budget = targets(name, rows, contender[1])
            said = []
            if share is not None:
                said.append(f"x{share} {'met' if seconds <= share * stable else 'MISSED'}")
            if budget is not None:
                said.append(f"{budget / MIB:.1f} MiB {'met' if extra <= budget else 'MISSED'}")
            if said:
                line += f"  (targets {', '.join(said)})"
        print(line)
    stable_runs = runs[("numpy", "stable")]
    for contender in CONTENDERS[2:]:
        for run in runs[contender]:
            # Every sort puts the keys in the same order; with distinct keys
            # the rows (or the row order) are numpy's stable ones as well.
            right = right and run["keys"] == stable_runs[0]["keys"]
            if name != "values":
                right = right and run["digest"] == stable_runs[0]["digest"]
    what = "keys" if name == "values" else "bytes"
    print(f"  zavsort's {what} as numpy's stable sort's: {'yes' if right else 'NO'}")
    return right


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=8_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tables", default=",".join(TABLES))
    parser.add_argument("--one", nargs=3, metavar=("TABLE", "HOW", "VARIANT"))
    options = parser.parse_args()
    if options.one:
        name, how, variant = options.one
        if how == "zavsort":
            variant = None if variant == "None" else int(variant)
        one_run(name, how, variant, options.rows)
        return 0

    tables = options.tables.split(",")
    unknown = set(tables) - set(TABLES)
    if unknown:
        parser.error(f"no such tables: {', '.join(sorted(unknown))}")
    load = os.getloadavg()[0]
    print(f"{len(os.sched_getaffinity(0))} hardware threads for this process, "
          f"load average {load:.1f} at the start; median of {options.rounds} rounds")
    right = all([report(name, options.rows, options.rounds) for name in tables])
    return 0 if right else 1


if __name__ == "__main__":
    sys.exit(main())
