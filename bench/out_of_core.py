"""The out-of-core sets of the benchmark (bench.py --out-of-core).

Each set is a table sorted by zav-sort within a memory budget (-pam N, in
MiB), so that it is sorted out of core, against one other contender:

- ooc-distinct, ooc-ties: 256M rows of 2 doubles (4 GiB), distinct keys and
  1000 key values, budget 1 GiB, against cp of the same file;
- the five bad-pivot shapes of the 8M-row bench, budget a quarter of the
  table, against zav-sort's own in-memory run (no -pam); and the same
  shapes in an eighth and in a sixteenth of the table (sets named
  SHAPE-eighth and SHAPE-sixteenth), where they may take up to 4 times
  their in-memory time;
- ooc-threads: 64M rows of 2 doubles (1 GiB), 1000 key values, budget 2 MiB
  on 64 threads (-nvl 64, more than the cores), against cp: the peak must
  stay within the budget whatever the thread count;
- ooc-address-limit: 64M rows of 2 doubles (1 GiB), distinct keys, at the
  tool's default budget and threads under an address-space limit of 0.6 of
  the table (ulimit -v), against cp: the threads' reserved stacks and arenas
  must not shrink the budget to its least;
- text: 16M rows of 2 doubles with distinct keys, budget 64 MiB, against GNU
  sort on the same rows written as text lines (zav-gen text), with the same
  buffer and all cores; only the sorts are timed.

--scale multiplies the row counts and the budgets of the first two kinds of
set (never below the least budget zav-sort accepts). zav-sort runs on all
cores. The sets run one after another, each generated, measured over the
rounds with its contenders interleaved and a sync before every run, then
removed. Once per table, zav-sort's out-of-core output is compared byte for
byte with its in-memory output, and the text sorter's output with zav-sort's
output written as text (the keys are distinct, so only one order is right).

Disk and time at full size (15 cores): about 12.9 GB of free disk under /tmp
at the peak (a 4 GiB table, its in-memory output kept for the comparison and
an output), 4.3 GB of memory for the one in-memory run of each 4 GiB table,
and about 20 minutes with 5 rounds (the text sorter 7 of them); --scale 0.1
takes about 1.3 GB and 2 minutes.
"""
import collections
import filecmp
import os
import re
import shutil
import statistics
import subprocess
import sys

import bench

MIB = 2**20

# name, zav-gen kind, description, rows at full size, columns, element type,
# -decr, the other contender ("cp", "in memory" or "text sort"), the budget in
# MiB at full size (None: a quarter of the table; Share(n): an n-th of it),
# and the most zav-sort may take as a ratio of its median to the other's.
Set = collections.namedtuple("Set", "name kind description rows nsl dtype decr other budget most")
Share = collections.namedtuple("Share", "parts")
SHARE_NAMES = {8: "eighth", 16: "sixteenth"}
SETS = [
    Set("ooc-distinct", "distinct", "x 2 doubles, distinct keys", 256 * MIB, 2, "f8", False, "cp",
        1024, 3.0),
    Set("ooc-ties", "ties-double", "x 2 doubles, 1000 key values", 256 * MIB, 2, "f8", False,
        "cp", 1024, 5.0),
] + [
    Set(t.name, t.kind, t.description, t.rows, t.nsl, t.dtype, t.decr, "in memory", None, 3.0)
    for t in bench.TABLES if t.name in bench.SHAPES
] + [
    Set(f"{t.name}-{SHARE_NAMES[parts]}", t.kind, f"{t.description}, in 1/{parts}", t.rows, t.nsl,
        t.dtype, t.decr, "in memory", Share(parts), 4.0)
    for parts in (8, 16) for t in bench.TABLES if t.name in bench.SHAPES
] + [
    Set("ooc-threads", "ties-double", "x 2 doubles, 1000 key values, -nvl 64", 64 * MIB, 2, "f8",
        False, "cp", 2, 50.0),
    # The default budget and threads under an address-space limit well below
    # the table (ulimit -v): the threads' stacks and arenas must not eat it.
    Set("ooc-address-limit", "distinct", "x 2 doubles, distinct keys, ulimit -v 0.6 table",
        64 * MIB, 2, "f8", False, "cp", "default", 3.0),
] + [
    Set("text", "distinct", "x 2 doubles, distinct keys, as text lines", 16 * MIB, 2, "f8", False,
        "text sort", 64, 1 / 30),
]
NAMES = [s.name for s in SETS]
# zav-sort's threads where a set does not run on all cores (None: the tool's
# default, no -nvl).
THREADS = {"ooc-threads": 64, "ooc-address-limit": None}
# Sets run under an address-space limit: that share of the table's size, at
# least 256 MiB.
ADDRESS_LIMIT = {"ooc-address-limit": 0.6}


def zav_command(args, source, out, table, budget):
    command = [args.zav_sort, "-fic", source, "-foc", out, "-nsl", str(table.nsl), "-sl", "1"]
    threads = THREADS.get(table.name, bench.CORES)
    if threads is not None:
        command += ["-nvl", str(threads)]
    if table.dtype == "i4":
        command.append("-long")
    if table.decr:
        command.append("-decr")
    if budget is not None:
        command += ["-pam", str(budget)]
    return command


def least_budget(args, folder, source, table):
    """The least -pam zav-sort takes for this table, in MiB (it names it when
    refusing -pam 1), or None when zav-sort has no -pam option."""
    out = os.path.join(folder, "probe.out")
    probe = subprocess.run(zav_command(args, source, out, table, 1), capture_output=True, text=True)
    bench.remove(out)
    found = re.search(r"nejmene (\d+) MiB", probe.stdout)
    if found:
        return int(found.group(1))
    if probe.returncode == 0:
        return 1
    if "spatne argumenty" in probe.stdout:
        return None
    sys.exit(f"bench: zav-sort -pam 1 failed with status {probe.returncode}:\n{probe.stdout}")


def limited(table, size, command):
    """The command under the set's address-space limit, if it has one."""
    if table.name not in ADDRESS_LIMIT:
        return command
    kib = max(256 * MIB, int(size * ADDRESS_LIMIT[table.name])) // 1024
    return ["sh", "-c", 'ulimit -v "$0" && exec "$@"', str(kib)] + command


def budget_of(args, table, size, least):
    if table.budget == "default":
        return None
    if table.budget is None:
        wanted = size // MIB // 4
    elif isinstance(table.budget, Share):
        wanted = size // MIB // table.budget.parts
    else:
        wanted = round(table.budget * args.scale)
    return max(least, wanted)


def timed(args, folder, command, env=None):
    """Wall seconds and peak resident bytes of one run after a sync. The peak
    is the one /usr/bin/time reports: its own few MiB are the floor of a
    command it starts, where this script's would be the floor of a command
    started from here."""
    os.sync()
    peak_file = os.path.join(folder, "peak")
    elapsed, _ = bench.timed_run(["/usr/bin/time", "-f", "%M", "-o", peak_file] + command,
                                 args.timeout, env)
    try:
        with open(peak_file) as lines:
            words = lines.read().split()
    except OSError:
        words = []  # a run stopped at the timeout may leave none
    bench.remove(peak_file)
    return elapsed, int(words[-1]) * 1024 if words and words[-1].isdigit() else 0


def measure_set(args, folder, table):
    """Generates the set's table, runs its rounds and checks; returns its record."""
    rows = bench.rows_of(args, table)
    source = os.path.join(folder, table.name + ".zav")
    subprocess.run([args.zav_gen, table.kind, str(rows), source, bench.SEED], check=True)
    size = os.path.getsize(source)
    least = None if table.budget == "default" else least_budget(args, folder, source, table)
    budget = None if least is None else budget_of(args, table, size, least)
    sort_buffer = budget or budget_of(args, table, size, 1)
    record = {"rows": rows, "size": size, "budget": budget, "times": collections.defaultdict(list),
              "peaks": collections.defaultdict(int), "same": None, "text same": None,
              "memory once": None}
    out = {c: os.path.join(folder, f"{table.name}.out-{c.replace(' ', '-')}")
           for c in ("zav-sort", "in memory", "cp", "text sort")}
    reference = os.path.join(folder, table.name + ".in-memory")
    text_source = os.path.join(folder, table.name + ".txt")

    if table.other != "in memory":
        # The in-memory output, once, for the byte comparison.
        elapsed, peak = timed(args, folder, zav_command(args, source, reference, table, None))
        record["memory once"] = (elapsed, peak)
    if table.other == "text sort":
        subprocess.run([args.zav_gen, "text", source, str(table.nsl), text_source], check=True)

    runs = {
        "zav-sort": limited(table, size, zav_command(args, source, out["zav-sort"], table, budget)),
        "in memory": zav_command(args, source, out["in memory"], table, None),
        "cp": ["cp", source, out["cp"]],
        # General numeric (-g): the keys printed with %.17g may have exponents
        # (7.7902849625388626e-05 among the 16M keys), which -n reads as 7.79
        # and puts out of order. LC_ALL=C: the sorter's fastest locale, and
        # one whose decimal point is the text's.
        "text sort": ["sort", "-g", "-k1,1", "-S", f"{sort_buffer}M",
                      f"--parallel={bench.CORES}", "-T", folder, "-o", out["text sort"],
                      text_source],
    }
    env = dict(os.environ, LC_ALL="C")
    for round_number in range(args.rounds):
        print(f"{table.name}: round {round_number + 1} of {args.rounds}", file=sys.stderr,
              flush=True)
        for contender in (table.other, "zav-sort"):
            if None in record["times"][contender]:
                continue  # timed out before: not tried again
            bench.remove(out[contender])
            elapsed, peak = timed(args, folder, runs[contender],
                                  env if contender == "text sort" else None)
            record["times"][contender].append(elapsed)
            record["peaks"][contender] = max(record["peaks"][contender], peak)
            if elapsed is None:
                continue
            if contender == "in memory" and record["same"] is None:
                shutil.move(out[contender], reference)
            if contender == "text sort" and record["text same"] is None:
                as_text = reference + ".txt"
                subprocess.run([args.zav_gen, "text", reference, str(table.nsl), as_text],
                               check=True)
                record["text same"] = filecmp.cmp(out[contender], as_text, shallow=False)
                bench.remove(as_text)
            if contender == "zav-sort" and record["same"] is None and os.path.exists(reference):
                record["same"] = filecmp.cmp(out[contender], reference, shallow=False)
                bench.remove(reference)
            bench.remove(out[contender])
    for path in [source, text_source, reference] + list(out.values()):
        bench.remove(path)
    return record


def report(args, records):
    def median(record, contender):
        values = record["times"][contender]
        return None if not values or None in values else statistics.median(values)

    def seconds(value):
        return "timeout" if value is None else f"{value:.2f} s"

    def verdict(ok):
        return "met" if ok else "NOT met"

    print(f"zav-sort out-of-core benchmark: {bench.CORES} cores (zav-sort -nvl {bench.CORES}), "
          f"{args.rounds} rounds, median wall times, sync before every run, timeout "
          f"{args.timeout:g} s, scale {args.scale:g}")
    print("budget = zav-sort's -pam (and the text sorter's -S); peak limit = budget + 16 MiB")
    print()
    head = ["set", "file MiB", "budget MiB", "zav-sort", "other", "other time", "zav/other",
            "target", "zav peak MiB", "limit MiB", "other peak MiB", "same as in memory"]
    lines = []
    verdicts = []
    failed = False
    for table in SETS:
        record = records.get(table.name)
        if record is None:
            continue
        zav, other = median(record, "zav-sort"), median(record, table.other)
        ratio = None if zav is None or other is None else zav / other
        budget = record["budget"]
        zav_peak = record["peaks"]["zav-sort"] / MIB
        limit = None if budget is None else budget + 16
        if table.other == "text sort":
            target = f"other/zav >= {1 / table.most:g}"
            shown_ratio = "-" if ratio is None else f"1/{1 / ratio:.1f}"
        else:
            target = f"<= {table.most:g}"
            shown_ratio = "-" if ratio is None else f"{ratio:.2f}"
        same = record["same"]
        lines.append([f"{record['rows'] / 1e6:.3g}M {table.description}",
                      f"{record['size'] / MIB:.0f}", "none" if budget is None else str(budget),
                      seconds(zav), table.other, seconds(other), shown_ratio, target,
                      f"{zav_peak:.0f}", "-" if limit is None else str(limit),
                      f"{record['peaks'][table.other] / MIB:.0f}",
                      "-" if same is None else "yes" if same else "NO"])
        name = table.name
        verdicts.append(f"{name}: zav-sort/{table.other} {shown_ratio}, target {target}: "
                        f"{verdict(ratio is not None and ratio <= table.most)}")
        if limit is not None and zav is not None:
            verdicts.append(f"{name}: peak {zav_peak:.0f} MiB, at most budget + 16 = {limit} MiB: "
                            f"{verdict(zav_peak <= limit)}")
        if same is False:
            verdicts.append(f"{name}: the out-of-core output DIFFERS from the in-memory output")
            failed = True
        if record["text same"] is not None:
            verdicts.append(f"{name}: the text sorter's output is zav-sort's output as text: "
                            f"{'yes' if record['text same'] else 'NO, it DIFFERS'}")
            failed = failed or not record["text same"]
        once = record["memory once"]
        if once is not None:
            verdicts.append(f"{name}: in memory (no -pam, once): {seconds(once[0])}, "
                            f"peak {once[1] / MIB:.0f} MiB")
            if once[1] < record["size"]:
                verdicts.append(f"{name}: the run without -pam stayed below the table's size, "
                                "so it was out of core too: the byte check compares two "
                                "out-of-core runs")
    bench.print_table(head, lines)
    if any(r["budget"] is None and table.budget != "default"
           for table in SETS for r in [records.get(table.name)] if r is not None):
        print("zav-sort has no -pam option: every zav-sort run above was in memory\n")
    print("\n".join(verdicts))
    return 1 if failed else 0


def run(args, folder):
    """Measures the wanted sets one after another and prints the report;
    returns the exit status (1 when an output differs)."""
    wanted = args.only.split(",") if args.only else NAMES
    unknown = set(wanted) - set(NAMES)
    if unknown:
        sys.exit(f"bench: unknown out-of-core sets: {', '.join(sorted(unknown))}")
    records = {}
    for table in SETS:
        if table.name in wanted:
            records[table.name] = measure_set(args, folder, table)
    return report(args, records)
