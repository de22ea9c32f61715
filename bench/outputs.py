"""Out of core to outputs that cannot be the work area: medians of wall times.

    python3 bench/outputs.py ZAV_SORT TABLE... [--before OLD_ZAV_SORT]
                             [--rounds 5] [--pam 256] [--threads 6]

Each TABLE (rows of 2 doubles, for instance from `zav-gen distinct 67108864
dist.zav` and `zav-gen ties-double 67108864 ties.zav`, 1 GiB each) is sorted
within the budget --pam (MiB) to an output file (in place, the file's removal
timed as well, since the work file's removal is timed too), to /dev/null and
to a FIFO read by cat, and in memory (no -pam) to the FIFO; with --before,
the older binary to the file and to /dev/null too. The runs of a round are
interleaved; TMPDIR is the table's folder, so the work file lies on the
table's disk. Prints every case's median, exit statuses and times.
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time


def run(words, output, fifo, env):
    # A reader is there before the tool opens the FIFO: an end that is never
    # read, and cat, which reads everything.
    holder = reader = None
    if output == fifo:
        holder = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        reader = subprocess.Popen(["cat", fifo], stdout=subprocess.DEVNULL)
    start = time.monotonic()
    status = subprocess.run(words, stdout=subprocess.DEVNULL, env=env).returncode
    if output not in ("/dev/null", fifo):
        os.remove(output)
    took = time.monotonic() - start
    if reader is not None:
        os.close(holder)
        reader.wait()
    return took, status


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("zav_sort")
    parser.add_argument("tables", nargs="+")
    parser.add_argument("--before")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--pam", default="256")
    parser.add_argument("--threads", default="6")
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="zav-outputs-")
    fifo = os.path.join(scratch, "fifo")
    os.mkfifo(fifo)
    try:
        for table in args.tables:
            folder = os.path.dirname(os.path.abspath(table))
            env = dict(os.environ, TMPDIR=folder)
            out_file = os.path.join(folder, "outputs-bench.zav")
            cases = {}
            for name, tool in (("before", args.before), ("after", args.zav_sort)):
                if tool is not None:
                    cases[name + ", file"] = (tool, out_file, True)
                    cases[name + ", /dev/null"] = (tool, "/dev/null", True)
            cases["after, FIFO"] = (args.zav_sort, fifo, True)
            cases["in memory, FIFO"] = (args.zav_sort, fifo, False)
            times = {name: [] for name in cases}
            statuses = {name: set() for name in cases}
            for _ in range(args.rounds):
                for name, (tool, output, budget) in cases.items():
                    words = [tool, "-fic", table, "-foc", output, "-nvl", args.threads]
                    if budget:
                        words += ["-pam", args.pam]
                    took, status = run(words, output, fifo, env)
                    times[name].append(took)
                    statuses[name].add(status)
            for name in cases:
                print(f"{os.path.basename(table)} {name:18s} median "
                      f"{statistics.median(times[name]):.2f} s  exit {sorted(statuses[name])}  "
                      + " ".join(f"{t:.2f}" for t in times[name]), flush=True)
    finally:
        os.remove(fifo)
        os.rmdir(scratch)


if __name__ == "__main__":
    main()
