"""Times zav-sort against the numpy script and cp on the benchmark's tables.

Run through bench/run.sh, which builds the tools first:

    bench.py ZAV_SORT ZAV_GEN [--rounds N] [--scale F] [--threads LIST]
                              [--big] [--out-of-core] [--only NAMES] [--timeout S]

Each round runs every contender once on every table, so slow drifts of the
machine hit all of them alike; zav-sort runs once for each thread count of
the sweep (-nvl N; numpy and cp are single-threaded). The report gives, for
each thread count, medians over the rounds, the ratios of the medians, the
peak resident memory of each run relative to the table's file size, and
whether zav-sort wrote exactly numpy's bytes on the tables with distinct keys
(where only one order is correct); then the ratios of all thread counts side
by side, and which targets were met. A run that takes longer than the timeout
is stopped and reported as "timeout", and is not tried again in later rounds.

--out-of-core runs, in place of these tables, the sets of tables sorted
within a memory budget (bench/out_of_core.py says which, and what they take).
"""
import argparse
import collections
import filecmp
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SEED = "20260611"
CORES = os.cpu_count() or 1

# name (of the file and in the report), kind (zav-gen's name), description,
# rows, columns, key column (from 1), element type, whether the keys are
# distinct, whether zav-sort sorts descending (-decr).
Table = collections.namedtuple("Table", "name kind description rows nsl sl dtype distinct decr")
TABLES = [
    Table("distinct", "distinct", "x 2 doubles, distinct keys", 8_000_000, 2, 1, "f8", True, False),
    Table("ties", "ties", "x 2 -long, 1000 key values", 8_000_000, 2, 1, "i4", False, False),
    Table("wide", "wide", "x 16 doubles, key column 5", 1_000_000, 16, 5, "f8", True, False),
    Table("ascending", "ascending", "x 2 doubles, ascending", 8_000_000, 2, 1, "f8", True, False),
    Table("descending", "descending", "x 2 doubles, descending", 8_000_000, 2, 1, "f8", True,
          False),
    Table("organ", "organ", "x 2 doubles, organ pipe 0..n/2-1..0", 8_000_000, 2, 1, "f8", False,
          False),
    Table("organ-distinct", "organ-distinct", "x 2 doubles, organ pipe, distinct keys", 8_000_000,
          2, 1, "f8", True, False),
    Table("organ-reversed", "organ-reversed", "x 2 doubles, that organ pipe reversed, -decr",
          8_000_000, 2, 1, "f8", True, True),
    Table("sine", "sine", "x 2 doubles, round(1000 sin(pi t))", 8_000_000, 2, 1, "f8", False,
          False),
    Table("adversary", "adversary", "x 2 -long, middle-pivot adversary", 8_000_000, 2, 1, "i4",
          False, False),
]
# Behind --big: 1 GB of table, about 4.5 GB of disk in all while it runs, 3 GB of
# memory for numpy.
BIG = Table("big", "distinct", "x 2 doubles, distinct keys", 64_000_000, 2, 1, "f8", True, False)

# The most zav-sort may take, as a ratio of its median to another's median:
# (tables, thread count, the other contender, ratio). The thread count "all"
# is the machine's core count; None applies to every thread count.
SHAPES = ("organ", "organ-distinct", "organ-reversed", "sine", "adversary")
TARGETS = [
    (("distinct", "ties", "wide", "ascending", "descending", "big"), "all", "cp", 2.0),
    (("ascending", "descending"), "all", "cp", 1.3),
    (("distinct",), 1, "numpy", 0.25),
    (("ties",), 1, "numpy", 0.35),
    (("wide",), 1, "numpy", 0.5),
    (SHAPES, None, "numpy", 1.0),
]


def children(pid):
    """The ids of the processes `pid` started (Linux; none where /proc is missing)."""
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as text:
                found += [int(word) for word in text.read().split()]
    except OSError:
        pass
    return found


def timed_run(command, timeout, env=None):
    """Wall seconds and peak resident bytes of one run of `command` (in the
    environment `env`, or this one's), or None for the seconds when it was
    stopped after `timeout` seconds."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, env=env)
    stopped = threading.Event()

    def stop():
        stopped.set()
        # A wrapper's command (/usr/bin/time's) goes with it.
        for child in children(process.pid):
            try:
                os.kill(child, signal.SIGKILL)
            except OSError:
                pass
        process.kill()

    timer = threading.Timer(timeout, stop)
    timer.start()
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    timer.cancel()
    process.returncode = os.waitstatus_to_exitcode(status)
    if stopped.is_set():
        return None, usage.ru_maxrss * 1024
    if process.returncode != 0:
        sys.exit(f"bench: {' '.join(command)} failed with status {process.returncode}")
    return elapsed, usage.ru_maxrss * 1024  # KiB on Linux


def zav_name(threads):
    return f"zav-sort -nvl {threads}"


def commands(args, folder, table):
    """The command of each contender on `table`, and its output file."""
    source = os.path.join(folder, table.name + ".zav")
    names = ["numpy", "cp"] + [zav_name(t) for t in args.threads]
    out = {c: os.path.join(folder, f"{table.name}.out-{c.replace(' ', '')}") for c in names}
    runs = {
        "numpy": ["/usr/bin/python3", os.path.join(HERE, "numpy_sort.py"), source, out["numpy"],
                  str(table.nsl), str(table.sl), table.dtype] + (["decr"] if table.decr else []),
        "cp": ["cp", source, out["cp"]],
    }
    for threads in args.threads:
        zav = [args.zav_sort, "-fic", source, "-foc", out[zav_name(threads)], "-nsl",
               str(table.nsl), "-sl", str(table.sl), "-nvl", str(threads)]
        if table.dtype == "i4":
            zav.append("-long")
        if table.decr:
            zav.append("-decr")
        runs[zav_name(threads)] = zav
    return names, runs, out


def remove(path):
    if os.path.exists(path):
        os.remove(path)


def rows_of(args, table):
    return max(2, int(table.rows * args.scale))


def measure(args, folder, tables):
    """Runs the rounds; returns the times (None: timed out), the peaks and
    whether each zav-sort output equalled numpy's, by (table, contender)."""
    times = collections.defaultdict(list)
    peaks = collections.defaultdict(int)
    same = {}
    for round_number in range(args.rounds):
        print(f"round {round_number + 1} of {args.rounds}", file=sys.stderr, flush=True)
        for table in tables:
            names, runs, out = commands(args, folder, table)
            for contender in names:
                key = (table.name, contender)
                if None in times[key]:
                    continue  # timed out before: not tried again
                remove(out[contender])
                elapsed, peak = timed_run(runs[contender], args.timeout)
                times[key].append(elapsed)
                peaks[key] = max(peaks[key], peak)
                if contender == "cp":
                    remove(out[contender])
                elif contender != "numpy":
                    if table.distinct and elapsed is not None and os.path.exists(out["numpy"]):
                        equal = filecmp.cmp(out[contender], out["numpy"], shallow=False)
                        same[key] = same.get(key, True) and equal
                    remove(out[contender])
            remove(out["numpy"])
    return times, peaks, same


def print_table(head, lines):
    widths = [max(len(line[k]) for line in [head] + lines) for k in range(len(head))]
    for line in [head] + lines:
        print("| " + " | ".join(cell.ljust(w) for cell, w in zip(line, widths)) + " |")
        if line is head:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    print()


def report(args, folder, tables, times, peaks, same):
    def median(table, contender):
        values = times[(table.name, contender)]
        return None if not values or None in values else statistics.median(values)

    def ratio(a, b):
        return None if a is None or b is None else a / b

    def shown(value, form):
        return "timeout" if value is None else form.format(value)

    def ms(seconds):
        return shown(None if seconds is None else seconds * 1e3, "{:.0f} ms")

    print(f"zav-sort benchmark: {CORES} cores, {args.rounds} rounds, median wall times, "
          f"timeout {args.timeout:g} s;")
    print("peak = largest resident memory of a run / file size; "
          "limit = 1.1 x file + 16 MiB, as a multiple of the file")
    print()
    verdicts = []
    for threads in args.threads:
        zav = zav_name(threads)
        print(f"zav-sort -nvl {threads}:")
        head = ["table", "file MB", "zav-sort", "numpy", "cp", "zav/numpy", "zav/cp",
                "zav peak", "limit", "numpy peak", "same as numpy"]
        lines = []
        for table in tables:
            size = os.path.getsize(os.path.join(folder, table.name + ".zav"))
            m = {c: median(table, c) for c in (zav, "numpy", "cp")}
            zav_peak = peaks[(table.name, zav)] / size
            limit = (1.1 * size + 16 * 2**20) / size
            equal = same.get((table.name, zav))
            lines.append([f"{rows_of(args, table) / 1e6:g}M {table.description}",
                          f"{size / 1e6:.0f}", ms(m[zav]), ms(m["numpy"]), ms(m["cp"]),
                          shown(ratio(m[zav], m["numpy"]), "{:.3f}"),
                          shown(ratio(m[zav], m["cp"]), "{:.2f}"), f"{zav_peak:.3f}",
                          f"{limit:.3f}", f"{peaks[(table.name, 'numpy')] / size:.3f}",
                          "-" if equal is None else "yes" if equal else "NO"])
            if m[zav] is not None:
                verdicts.append(f"{table.name} -nvl {threads}: peak memory {zav_peak:.3f} x file, "
                                f"limit {limit:.3f}: {'met' if zav_peak <= limit else 'NOT met'}")
            if equal is False:
                verdicts.append(f"{table.name} -nvl {threads}: zav-sort's output DIFFERS "
                                "from numpy's")
        print_table(head, lines)

    print("zav-sort / numpy and zav-sort / cp by thread count:")
    head = ["table"] + [f"-nvl {t} /numpy" for t in args.threads] + \
        [f"-nvl {t} /cp" for t in args.threads]
    lines = []
    for table in tables:
        m = {t: median(table, zav_name(t)) for t in args.threads}
        lines.append([table.name] +
                     [shown(ratio(m[t], median(table, "numpy")), "{:.3f}") for t in args.threads] +
                     [shown(ratio(m[t], median(table, "cp")), "{:.2f}") for t in args.threads])
        finished = [m[t] for t in sorted(args.threads) if m[t] is not None]
        if len(args.threads) > 1 and len(finished) == len(args.threads):
            falls = all(a > b for a, b in zip(finished, finished[1:]))
            verdicts.append(f"{table.name}: time falls with the threads "
                            f"({', '.join(f'{v * 1e3:.0f}' for v in finished)} ms): "
                            f"{'met' if falls else 'NOT met'}")
    print_table(head, lines)

    for names, threads, other, most in TARGETS:
        for table in tables:
            if table.name not in names:
                continue
            for t in args.threads:
                if threads is not None and t != (CORES if threads == "all" else threads):
                    continue
                r = ratio(median(table, zav_name(t)), median(table, other))
                verdicts.append(f"{table.name} -nvl {t}: zav-sort/{other} {shown(r, '{:.3f}')}, "
                                f"target at most {most}: "
                                f"{'met' if r is not None and r <= most else 'NOT met'}")
    print("\n".join(sorted(verdicts, key=lambda v: v.split(":")[0])))
    return 1 if any("DIFFERS" in v for v in verdicts) else 0


def thread_counts(text):
    counts = []
    for word in text.split(","):
        counts.append(CORES if word == "all" else int(word))
        if counts[-1] < 1:
            raise argparse.ArgumentTypeError("thread counts are 1 or more, or all")
    return list(dict.fromkeys(counts))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("zav_sort")
    parser.add_argument("zav_gen")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies every row count")
    parser.add_argument("--threads", type=thread_counts, default=thread_counts("1,2,4,all"),
                        help="the -nvl values of zav-sort, e.g. 1,2,4,all (all: the cores)")
    parser.add_argument("--big", action="store_true",
                        help="add the 64M-row table of 1 GB (needs 4.5 GB of disk, 3 GB of memory)")
    parser.add_argument("--out-of-core", action="store_true",
                        help="run the sets sorted within a memory budget (-pam) instead: 4 GiB "
                        "tables against cp, the bad-pivot shapes against in-memory runs, 16M "
                        "rows against GNU sort on text (about 13 GB of disk at the peak; "
                        "--scale 0.1 for a quick run)")
    parser.add_argument("--only", help="the tables to run, by name, e.g. distinct,ascending "
                        "(with --out-of-core: ooc-distinct,ooc-ties,organ,organ-distinct,"
                        "organ-reversed,sine,adversary,text, and organ-eighth to "
                        "adversary-sixteenth)")
    parser.add_argument("--timeout", type=float,
                        help="seconds after which a run is stopped and reported as timeout "
                        "(default 120, with --out-of-core 600)")
    args = parser.parse_args()
    if args.timeout is None:
        args.timeout = 600.0 if args.out_of_core else 120.0

    if args.out_of_core:
        import out_of_core
        folder = tempfile.mkdtemp(prefix="zav-bench-")
        try:
            status = out_of_core.run(args, folder)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        sys.exit(status)

    tables = TABLES + ([BIG] if args.big else [])
    if args.only:
        wanted = args.only.split(",")
        unknown = set(wanted) - {t.name for t in TABLES + [BIG]}
        if unknown:
            sys.exit(f"bench: unknown tables: {', '.join(sorted(unknown))}")
        tables = [t for t in TABLES + [BIG] if t.name in wanted]

    folder = tempfile.mkdtemp(prefix="zav-bench-")
    try:
        for table in tables:
            subprocess.run([args.zav_gen, table.kind, str(rows_of(args, table)),
                            os.path.join(folder, table.name + ".zav"), SEED], check=True)
        times, peaks, same = measure(args, folder, tables)
        status = report(args, folder, tables, times, peaks, same)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
