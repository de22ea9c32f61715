"""Times zavsort.sort against what a numpy user writes instead,
a[np.argsort(a[:, k], kind='stable')], on rows of 2 doubles (or of
--columns doubles, keyed on --key) with distinct keys, on all threads and on
one, and measures each call's extra peak memory. Every measurement runs in a
fresh process; the peak is the process's resident high-water mark (VmHWM),
reset just before the call.
Usage: python_bench.py [--rows N] [--columns N] [--key K] [--rounds N]"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

MIB = 1 << 20


def make_table(rows, columns, key):
    import numpy as np
    random = np.random.default_rng(2026)
    # Distinct keys in random order, the other columns random.
    table = random.random((rows, columns))
    table[:, key] = random.permutation(rows) * 0.5 - rows / 7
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


def one_run(how, threads, rows, columns, key):
    """Runs once in this process; prints seconds, extra peak bytes, a digest."""
    import numpy as np
    import zavsort
    table = make_table(rows, columns, key)
    reset_high_water()
    before = high_water()
    started = time.perf_counter()
    if how == "zavsort":
        zavsort.sort(table, key, threads=threads)
        result = table
    else:
        result = table[np.argsort(table[:, key], kind="stable")]
    seconds = time.perf_counter() - started
    extra = high_water() - before
    digest = hash(result.tobytes())
    print(json.dumps({"seconds": seconds, "extra": extra, "digest": digest}))


def measure(how, threads, rows, columns, key):
    args = [sys.executable, __file__, "--one", how, "--rows", str(rows),
            "--columns", str(columns), "--key", str(key)]
    if threads is not None:
        args += ["--threads", str(threads)]
    out = subprocess.run(args, check=True, capture_output=True, text=True,
                         env=dict(os.environ, PYTHONHASHSEED="0")).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=8_000_000)
    parser.add_argument("--columns", type=int, default=2)
    parser.add_argument("--key", type=int, default=0)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--one", choices=["zavsort", "numpy"])
    parser.add_argument("--threads", type=int)
    options = parser.parse_args()
    if options.one:
        one_run(options.one, options.threads, options.rows, options.columns, options.key)
        return 0

    rows, columns, key = options.rows, options.columns, options.key
    if not 0 <= key < columns:
        parser.error(f"--key must be from 0 to {columns - 1}")
    table_bytes = rows * columns * 8
    cores = os.cpu_count()
    print(f"{rows} rows x {columns} float64 keyed on column {key}, distinct keys ({table_bytes / MIB:.0f} MiB); "
          f"{cores} hardware threads; median of {options.rounds} rounds")
    contenders = [("numpy", None), ("zavsort", None), ("zavsort", 1)]
    runs = {c: [] for c in contenders}
    for _ in range(options.rounds):
        for contender in contenders:
            runs[contender].append(measure(*contender, rows, columns, key))
    digests = {run["digest"] for c in contenders for run in runs[c]}
    numpy_time = statistics.median(r["seconds"] for r in runs[("numpy", None)])
    budget = table_bytes / 10 + 16 * MIB
    met = True
    for contender in contenders:
        how, threads = contender
        seconds = statistics.median(r["seconds"] for r in runs[contender])
        extra = max(r["extra"] for r in runs[contender])
        label = how if how == "numpy" else f"zavsort threads={threads or 'all'}"
        line = f"{label:24} {seconds:8.3f} s  x{seconds / numpy_time:6.3f} of numpy  " \
               f"extra peak {extra / MIB:7.1f} MiB"
        if how == "zavsort":
            # Rows of two move in place as they are sorted; wider ones are
            # sorted through (key, row) entries and then moved into order.
            if columns <= 2:
                target = 0.1 if threads is None else 0.3
            else:
                target = 0.3 if threads is None else 0.5
            time_ok = seconds <= target * numpy_time
            memory_ok = extra <= budget
            met = met and time_ok and memory_ok
            line += f"  (targets: x{target} {'met' if time_ok else 'MISSED'}, " \
                    f"{budget / MIB:.1f} MiB {'met' if memory_ok else 'MISSED'})"
        print(line)
    same = len(digests) == 1
    print("same bytes as numpy's stable sort:", "yes" if same else "NO")
    print("all targets met" if met else "some targets missed")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
