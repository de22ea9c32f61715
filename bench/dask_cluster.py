"""zavsort.distributed against the tool, out of core.

4 GiB of two doubles (256M rows), with distinct keys and with 1000 key
values (zav-gen distinct and ties-double): the tool at 12 threads in 1 GiB
(zav-sort -fic in -foc out -nsl 2 -sl 1 -pam 1024 -nvl 12), then a local
Dask cluster of 1, 2 and 4 worker processes of 3 threads each, each worker
with a quarter of 1 GiB. Every output is compared with the tool's; the
machine's load average is printed beside each figure. Every run starts
after a sync, as in bench/out_of_core.py, so that none pays for the pages
another one left to be written; the tool's output, kept for the
comparisons, is then dropped from the page cache, so that the cluster's
runs find the memory that the tool's found. --rounds N repeats the tool
and the cluster's runs on each table N times, one after another.

    bash bench/dask_cluster.sh [--rows N] [--folder DIR] [--workers 1,2,4]
                               [--kinds distinct,ties-double] [--rounds N]

(the shell script builds zav-sort and zav-gen and runs this with Debian's
python3 and the built zavsort package on the PYTHONPATH).
"""
import argparse
import filecmp
import os
import subprocess
import sys
import time


def load():
    return os.getloadavg()[0]


def settle(*kept):
    """Writes every dirty page to the disk, and drops the pages of the
    files `kept` for the comparisons from the page cache."""
    os.sync()
    for path in kept:
        descriptor = os.open(path, os.O_RDONLY)
        try:
            os.posix_fadvise(descriptor, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(descriptor)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("gen")
    parser.add_argument("--rows", type=int, default=256 << 20)
    parser.add_argument("--folder", default="/tmp/zav-bench-distributed")
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--kinds", default="distinct,ties-double")
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()
    os.makedirs(args.folder, exist_ok=True)
    source = os.path.join(args.folder, "in.zav")
    want = os.path.join(args.folder, "tool.zav")
    got = os.path.join(args.folder, "dask.zav")
    size = args.rows * 16
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    print(f"{os.cpu_count()} cores, {memory / 2**30:.0f} GiB; {args.rows} rows of 2 doubles "
          f"({size / 2**30:.2f} GiB)")
    for kind in args.kinds.split(","):
        subprocess.run([args.gen, kind, str(args.rows), source], check=True,
                       stdout=subprocess.DEVNULL)
        for _ in range(args.rounds):
            run_round(args, kind, source, want, got, size)
        os.remove(want)
    os.remove(source)


def run_round(args, kind, source, want, got, size):
    """The tool, then the cluster on each number of workers."""
    import distributed
    import zavsort.distributed as zd

    if os.path.exists(want):
        os.remove(want)
    settle()
    before = load()
    started = time.monotonic()
    subprocess.run([args.tool, "-fic", source, "-foc", want, "-nsl", "2", "-sl", "1",
                    "-pam", "1024", "-nvl", "12"], check=True, stdout=subprocess.DEVNULL)
    took = time.monotonic() - started
    print(f"{kind:12} tool -nvl 12 -pam 1024      {took:7.2f} s  "
          f"{size / took / 2**20:6.0f} MiB/s  load {before:.1f}-{load():.1f}", flush=True)
    for workers in [int(w) for w in args.workers.split(",")]:
        settle(want)
        cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=3,
                                           processes=True, dashboard_address=None,
                                           silence_logs=50, memory_limit=0)
        with distributed.Client(cluster) as client:
            before = load()
            started = time.monotonic()
            report = zd.sort_file(source, got, 2, 0, client=client,
                                  worker_budget=256 << 20)
            took = time.monotonic() - started
        cluster.close()
        same = filecmp.cmp(want, got, shallow=False)
        print(f"{kind:12} dask {workers} x 3 threads, 256 MiB {took:7.2f} s  "
              f"{size / took / 2**20:6.0f} MiB/s  load {before:.1f}-{load():.1f}  "
              f"{'same bytes' if same else 'DIFFERENT BYTES'}  {report}", flush=True)
        if not same:
            sys.exit(1)
        os.remove(got)


if __name__ == "__main__":
    main()
