"""zav-sort's exact sort of a table file on a Dask cluster.

sort_file() sorts a ZAV table file that every worker can open (shared
storage) into an output file beside which the workers may make work files,
with byte for byte the bytes that ``zav-sort`` gives with the same settings.
The client runs the tool's procedure on the parts of the table and hands
each piece of work to a worker as a task; the tasks call the engine
through the extension zavsort._parts (the C interface's section "Parts of a
sort shared out among processes").

Why the bytes are the tool's:

  1. The procedure's result on a part depends only on the rows in it, and
     the two parts of a step never touch each other (the engine's
     fast_sort.cpp, 5, and out_of_core_sort.cpp, 1). So the parts may be
     worked on in any order, by any worker, at the same time, as long as
     each piece makes the procedure's exchanges on its part.
  2. A part too large for one task's budget takes one step of the procedure
     (its pivot the middle row's key), which gives the parts lo..j and
     i..hi; the rows between them are final. A part of more than four
     tasks' parts takes the step as the threads' team step takes it
     (part_files.cpp, 5): count tasks count its stops by chunks of blocks,
     the client pairs the left and right stops by rank from the counts as
     the team step does and shares the sure exchanges out by rank among
     share tasks, and one more task copies the rows before the first stops
     and makes the last sure pair and the plain step between it; a smaller
     part takes it in one step task, through the plain scans. A
     part that fits is sorted in memory by the fast sort (a sort task), which
     gives the procedure's bytes for it; a part on which the middle pivot
     keeps splitting badly, by the same leeway as the sort out of core, is
     sorted out of core on one worker by the engine, whose tree-driven steps
     make the same exchanges (a sort task with work files). Rows that are
     final are copied as they are.
  3. Where the rows live. The input is only read. Every step reads its part
     from one work file and writes it to the same rows of the other (the
     first step reads the input); sort and copy tasks read a part from where
     it lives and write it to the same rows of the result file. So no task
     ever writes the file it reads, and at any time the parts being worked on
     are disjoint rows: a task writes only its own part's rows, which no
     other task reads or writes meanwhile. A part's rows in a work file are
     written once, by the step that made the part, before the part's own
     task is given out; they are written again only by a step of a part
     inside it, which comes after the part's own step has ended.
  4. Retries. Dask runs a task again when its worker dies. A task reads a
     file that nobody writes while it runs and writes the same bytes to the
     same rows every time it runs (part_files.cpp, 4), so a second run, or
     two runs side by side, leave what one run leaves. The client takes a
     task's result as soon as it ends and then lets it go, and gives out a
     part's children only then: a finished task is never run again after
     work inside its rows has started.
  5. The result file is the output's size from the start, every row of it
     is written by exactly one part's sort or copy, and it replaces the
     output only once every task has ended. A job that fails (a task that
     raises, a lost scheduler) waits for the tasks still running, removes
     its work and result files and leaves the output as it was: what a tool
     run leaves that fails before it writes.
"""

from __future__ import annotations

import glob
import os
import secrets
import stat
import sys
import time
from concurrent.futures import CancelledError
from typing import Any, Callable, Optional, Sequence

from . import _parts

__all__ = ["sort_file", "DistributedSortError", "main"]

_KINDS = {"f8": (_parts.DOUBLE, 8), "<f8": (_parts.DOUBLE, 8),
          "i4": (_parts.INT32, 4), "<i4": (_parts.INT32, 4)}

# Parts up to this many rows are sorted or copied together in one task.
_SMALL_ROWS = 1 << 16


class DistributedSortError(RuntimeError):
    """A sort on the cluster that could not end: the scheduler went away, or a
    task could not run. The output is as it was before the call."""


# ---- The tasks, run on the workers ------------------------------------------


def _step_task(source: str, target: str, layout: tuple, lo: int, hi: int,
               budget: int) -> tuple:
    kind, columns, column, descending = layout
    started = time.monotonic()
    i, j = _parts.step(source, target, kind, columns, column, descending, lo, hi, budget)
    return i, j, time.monotonic() - started


def _sort_task(source: str, target: str, layout: tuple, lo: int, hi: int, budget: int,
               work: str) -> int:
    kind, columns, column, descending = layout
    # A name of its own for each run: a run again never meets the files of
    # one that died (the client removes those at the end).
    own = f"{work}-{lo}-{secrets.token_hex(4)}"
    started = time.monotonic()
    _parts.sort(source, target, kind, columns, column, descending, lo, hi, budget, 1, own)
    return hi - lo + 1, time.monotonic() - started


def _count_task(source: str, layout: tuple, lo: int, hi: int, first: int, count: int) -> tuple:
    kind, columns, column, descending = layout
    started = time.monotonic()
    left, right = _parts.count_stops(source, kind, columns, column, descending, lo, hi, first,
                                     count)
    return left, right, time.monotonic() - started


def _find(source: str, layout: tuple, lo: int, hi: int, left_side: bool, stop_query: tuple) -> int:
    kind, columns, column, descending = layout
    return _parts.find_stop(source, kind, columns, column, descending, lo, hi, left_side, *stop_query)


def _share_task(source: str, target: str, layout: tuple, lo: int, hi: int, budget: int,
                stop_queries: tuple, pairs: int) -> float:
    """One share of a team step: its first stops and the next share's (or
    the last sure pair) found, then its exchanges."""
    kind, columns, column, descending = layout
    started = time.monotonic()
    left_from, left_end = (_find(source, layout, lo, hi, True, stop_query) for stop_query in stop_queries[:2])
    right_from, right_end = (_find(source, layout, lo, hi, False, stop_query) for stop_query in stop_queries[2:])
    _parts.share(source, target, kind, columns, column, descending, lo, hi, budget, left_from,
                 left_end, right_from, right_end, pairs)
    return time.monotonic() - started


def _finish_task(source: str, target: str, layout: tuple, lo: int, hi: int, budget: int,
                 stop_queries: tuple, shares: int) -> tuple:
    """The rest of a team step: the rows before the first stops copied, the
    last sure pair exchanged and the plain step between it."""
    kind, columns, column, descending = layout
    started = time.monotonic()
    last_left = _find(source, layout, lo, hi, True, stop_queries[0])
    last_right = _find(source, layout, lo, hi, False, stop_queries[1])
    first_left = _find(source, layout, lo, hi, True, stop_queries[2]) if shares else last_left
    first_right = _find(source, layout, lo, hi, False, stop_queries[3]) if shares else last_right
    if first_left > lo:
        _parts.copy(source, target, kind, columns, lo, first_left - 1)
    if first_right < hi:
        _parts.copy(source, target, kind, columns, first_right + 1, hi)
    i, j = _parts.finish_step(source, target, kind, columns, column, descending, lo, hi, budget,
                              last_left, last_right)
    return i, j, time.monotonic() - started


def _batch_task(items: Sequence[tuple], target: str, layout: tuple, budget: int) -> int:
    """Small parts sorted (or copied, when final) one after another."""
    kind, columns, column, descending = layout
    started = time.monotonic()
    rows = 0
    for op, source, lo, hi in items:
        if op == "copy":
            _parts.copy(source, target, kind, columns, lo, hi)
        else:
            _parts.sort(source, target, kind, columns, column, descending, lo, hi, budget, 1)
        rows += hi - lo + 1
    return rows, time.monotonic() - started


# ---- The client -------------------------------------------------------------


def _kind_of(dtype: Any) -> tuple:
    name = dtype if isinstance(dtype, str) else getattr(dtype, "str", str(dtype))
    if name not in _KINDS:
        raise ValueError(f"dtype must be 'f8' or 'i4', not {dtype!r}")
    return _KINDS[name]


def _integer(value: Any, what: str) -> int:
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError(f"{what} must be an int")
    return value.__index__()


def _task_budget(client: Any, worker_budget: Optional[int]) -> int:
    """The bytes one task may keep: a worker's budget shared by its threads
    (each thread runs one task at a time)."""
    workers = client.scheduler_info().get("workers", {})
    if not workers:
        raise DistributedSortError("zavsort: the cluster has no workers")
    least = None
    for info in workers.values():
        threads = max(1, int(info.get("nthreads", 1)))
        budget = worker_budget
        if budget is None:
            limit = int(info.get("memory_limit") or 0)
            budget = limit // 2 if limit > 0 else 1 << 30
        share = budget // threads
        least = share if least is None else min(least, share)
    return max(least, 1 << 18)


def _stamp(info: os.stat_result) -> tuple:
    return info.st_size, info.st_mtime_ns, info.st_ctime_ns, info.st_ino


def _make_file(path: str, size: int) -> None:
    descriptor = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        if size > 0:
            if hasattr(os, "posix_fallocate"):
                os.posix_fallocate(descriptor, 0, size)
            else:
                os.ftruncate(descriptor, size)
    finally:
        os.close(descriptor)


class _Job:
    def __init__(self, client, source, output, rows, layout, budget, progress):
        self.client = client
        self.source = source
        self.rows = rows
        self.layout = layout
        self.budget = budget
        # The threads of the cluster, which team steps share their work
        # among, and the most rows a task sorts in memory (zav_sort_part_fits).
        self.threads = sum(max(1, int(w.get("nthreads", 1)))
                           for w in client.scheduler_info().get("workers", {}).values())
        self.part_rows = (budget - budget // 11) // (layout[1] * (8 if layout[0] == _parts.DOUBLE
                                                                   else 4))
        self.progress = progress
        folder, name = os.path.split(output)
        self.token = secrets.token_hex(6)
        self.prefix = os.path.join(folder, f".{name}.zavsort-{self.token}")
        self.result = self.prefix + "-out"
        self.work = (self.prefix + "-0", self.prefix + "-1")
        self.made = []
        self.in_flight = {}
        self.batch = []
        self.batch_rows = 0
        self.done_rows = 0
        self.count = 0
        # What the job did: steps (and the most steps above a part), parts
        # sorted out of core on one worker, tasks.
        # and the rows and seconds of the step tasks, and of the others.
        self.report = {"steps": 0, "team_steps": 0, "levels": 0, "tree_parts": 0, "tasks": 0,
                       "step_rows": 0, "step_seconds": 0.0, "sort_rows": 0,
                       "sort_seconds": 0.0}

    # Where the rows of a part go when it takes a step.
    def _next_file(self, where: str) -> str:
        return self.work[1] if where == self.work[0] else self.work[0]

    def _submit(self, function: Callable, *args, info: tuple) -> None:
        self.count += 1
        self.report["tasks"] += 1
        key = f"zavsort-{function.__name__.strip('_')}-{self.token}-{self.count}"
        future = self.client.submit(function, *args, key=key, pure=False, retries=0)
        self.in_flight[future] = info

    def _team_step(self, lo: int, hi: int, where: str, leeway: int, level: int) -> None:
        """A step of a large part shared out as the threads' team step shares
        it: counts of its stops by chunks of blocks first."""
        blocks, block_rows = _parts.stop_blocks(hi - lo + 1)
        chunks = max(1, min(self.threads, blocks))
        team = {"lo": lo, "hi": hi, "where": where, "leeway": leeway, "level": level,
                "blocks": blocks, "block_rows": block_rows, "left": [0] * blocks,
                "right": [0] * blocks, "pending": chunks, "target": self._next_file(where)}
        for c in range(chunks):
            first = blocks * c // chunks
            count = blocks * (c + 1) // chunks - first
            self._submit(_count_task, where, self.layout, lo, hi, first, count,
                         info=("count", team, first))

    def _team_plan(self, team: dict) -> None:
        """The exchanges that surely happen, paired by rank from the counts,
        shared out; one more task finishes the step."""
        from bisect import bisect_right
        from itertools import accumulate

        lo, hi, where, target = team["lo"], team["hi"], team["where"], team["target"]
        block_rows = team["block_rows"]
        left_before = [0, *accumulate(team["left"])]
        right_before = [0, *accumulate(team["right"])]
        total_right = right_before[-1]
        sure = max(min(left_before[b], total_right - right_before[b])
                   for b in range(team["blocks"] + 1))
        if sure == 0:  # no exchange is sure: the plain step
            self.report["steps"] += 1
            self._submit(_step_task, where, target, self.layout, lo, hi, self.budget,
                         info=("step", lo, hi, team["leeway"], target, team["level"]))
            return

        def left_query(rank):
            b = bisect_right(left_before, rank) - 1
            return lo + b * block_rows, left_before[b], rank

        def right_query(rank):
            from_left = total_right - 1 - rank
            b = bisect_right(right_before, from_left) - 1
            return min(hi + 1, lo + (b + 1) * block_rows) - 1, right_before[b + 1] - 1, from_left

        pairs = sure - 1
        shares = 0 if pairs == 0 else min(self.threads * 4, pairs // 1024 + 1)
        team["pending"] = shares + 1
        for s in range(shares):
            begin, end = pairs * s // shares, pairs * (s + 1) // shares
            stop_queries = (left_query(begin), left_query(end), right_query(begin), right_query(end))
            self._submit(_share_task, where, target, self.layout, lo, hi, self.budget, stop_queries,
                         end - begin, info=("share", team))
        stop_queries = (left_query(sure - 1), right_query(sure - 1), left_query(0), right_query(0))
        self._submit(_finish_task, where, target, self.layout, lo, hi, self.budget, stop_queries,
                     shares, info=("finish", team))

    def _fits(self, rows: int) -> bool:
        kind, columns, _, _ = self.layout
        return _parts.fits(kind, columns, rows, self.budget)

    def place(self, lo: int, hi: int, where: str, leeway: int, level: int = 0) -> None:
        """Gives out the work on part lo..hi, whose rows are in `where`, a
        part made by `level` steps."""
        rows = hi - lo + 1
        if rows <= 0:
            return
        if rows == 1 or self._fits(rows):
            if rows <= _SMALL_ROWS:
                self._add_to_batch("copy" if rows == 1 else "sort", where, lo, hi)
            else:
                self._submit(_sort_task, where, self.result, self.layout, lo, hi, self.budget,
                             self.prefix + "-part", info=("sort", lo, hi))
        elif _parts.takes_tree(leeway, rows):
            self.report["tree_parts"] += 1
            self._submit(_sort_task, where, self.result, self.layout, lo, hi, self.budget,
                         self.prefix + "-part", info=("sort", lo, hi))
        elif self.threads > 1 and rows > 4 * self.part_rows:
            self.report["steps"] += 1
            self.report["team_steps"] += 1
            self.report["levels"] = max(self.report["levels"], level + 1)
            self._team_step(lo, hi, where, leeway, level)
        else:
            self.report["steps"] += 1
            self.report["levels"] = max(self.report["levels"], level + 1)
            self._submit(_step_task, where, self._next_file(where), self.layout, lo, hi,
                         self.budget, info=("step", lo, hi, leeway, self._next_file(where), level))

    def _add_to_batch(self, op: str, where: str, lo: int, hi: int) -> None:
        self.batch.append((op, where, lo, hi))
        self.batch_rows += hi - lo + 1
        if self.batch_rows >= _SMALL_ROWS or len(self.batch) >= 4096:
            self._flush_batch()

    def _flush_batch(self) -> None:
        if self.batch:
            self._submit(_batch_task, list(self.batch), self.result, self.layout, self.budget,
                         info=("batch",))
            self.batch = []
            self.batch_rows = 0

    def _tell(self) -> None:
        if self.progress is not None:
            self.progress("sort", self.done_rows, self.rows)

    def _ended(self, future, info: tuple) -> None:
        if future.status == "error":
            error = future.exception()
            future.release()
            raise error
        if future.status != "finished":
            future.release()
            raise DistributedSortError(
                f"zavsort: a task was {future.status} (the scheduler went away?)")
        value = future.result()
        future.release()
        if info[0] == "count":
            _, team, first = info
            left, right, seconds = value
            team["left"][first:first + len(left)] = left
            team["right"][first:first + len(right)] = right
            self.report["step_seconds"] += seconds
            team["pending"] -= 1
            if team["pending"] == 0:
                self._team_plan(team)
            return
        if info[0] == "share":
            team = info[1]
            self.report["step_seconds"] += value
            team["pending"] -= 1
            if team["pending"] == 0:
                self._team_done(team)
            return
        if info[0] == "finish":
            team = info[1]
            team["i"], team["j"], seconds = value
            self.report["step_seconds"] += seconds
            team["pending"] -= 1
            if team["pending"] == 0:
                self._team_done(team)
            return
        if info[0] == "step":
            _, lo, hi, leeway, target, level = info
            i, j, seconds = value
            self.report["step_rows"] += hi - lo + 1
            self.report["step_seconds"] += seconds
            self._split(lo, hi, i, j, leeway, target, level)
        else:
            rows, seconds = value
            self.report["sort_rows"] += rows
            self.report["sort_seconds"] += seconds
            self.done_rows += rows
            self._tell()

    def _team_done(self, team: dict) -> None:
        self.report["step_rows"] += team["hi"] - team["lo"] + 1
        self._split(team["lo"], team["hi"], team["i"], team["j"], team["leeway"],
                    team["target"], team["level"])

    def _split(self, lo, hi, i, j, leeway, target, level) -> None:
        """The parts a step left, and the rows between them, final."""
        after = _parts.leeway_after(leeway, lo, hi, i, j)
        if i - j > 1:
            self._add_to_batch("copy", target, j + 1, i - 1)
        self.place(lo, j, target, after, level + 1)
        self.place(i, hi, target, after, level + 1)

    def run(self) -> None:
        from distributed import wait

        _make_file(self.result, self.rows * self._row_bytes())
        self.made.append(self.result)
        if self.rows > 1 and not self._fits(self.rows):
            for path in self.work:
                _make_file(path, self.rows * self._row_bytes())
                self.made.append(path)
        self._tell()
        self.place(0, self.rows - 1, self.source, _parts.leeway(self.rows))
        self._flush_batch()
        while self.in_flight:
            self._check_scheduler()
            try:
                done, _ = wait(list(self.in_flight), timeout=1, return_when="FIRST_COMPLETED")
            except TimeoutError:
                continue
            except CancelledError as error:
                raise DistributedSortError(
                    "zavsort: the scheduler dropped the job's tasks (it went away?)") from error
            for future in list(done):
                self._ended(future, self.in_flight.pop(future))
            if not self.in_flight or self.batch_rows >= _SMALL_ROWS:
                self._flush_batch()

    def _row_bytes(self) -> int:
        kind, columns, _, _ = self.layout
        return columns * (8 if kind == _parts.DOUBLE else 4)

    def _check_scheduler(self) -> None:
        if self.client.status != "running":
            raise DistributedSortError(
                f"zavsort: the connection to the scheduler is lost (client {self.client.status})")

    def drain(self) -> None:
        """Waits for the tasks still running, so that none writes after the
        clean-up; their outcomes no longer count."""
        from distributed import wait

        futures = list(self.in_flight)
        self.in_flight.clear()
        if futures and self.client.status == "running":
            try:
                wait(futures, timeout=120)
            except Exception:
                pass
        for future in futures:
            try:
                future.release()
            except Exception:
                pass

    def clean(self) -> None:
        for path in self.made + glob.glob(glob.escape(self.prefix) + "-part-*"):
            try:
                os.remove(path)
            except FileNotFoundError:
                pass


def sort_file(input: "os.PathLike | str", output: "os.PathLike | str", columns: int,
              column: int, *, dtype: Any = "f8", descending: bool = False,
              client: Any = None, worker_budget: Optional[int] = None,
              progress: Optional[Callable[[str, int, int], None]] = None) -> dict:
    """Sorts the ZAV table file `input` (rows of `columns` elements of dtype
    'f8' or 'i4') by `column` (counted from 0) into `output`, on a Dask
    cluster, with exactly the bytes of ``zav-sort`` with the same settings.

    Both are paths that every worker opens; the workers make work files
    beside `output` (up to three times the table; see the README). `client`
    is a distributed.Client; None starts a LocalCluster of this machine's
    cores and closes it again. `worker_budget`: the bytes each worker may
    keep, shared by its threads (None: half a worker's memory limit, or
    1 GiB). `progress(phase, done, total)` is called on the client as rows
    reach their final place. Raises FileNotFoundError and other OSErrors
    for files that cannot be had, ValueError for a size that is no whole
    number of rows, DistributedSortError when the scheduler goes away; the
    output is then as it was. Returns what the job did: its steps, the most
    steps above a part (levels), of the steps those shared out among tasks
    (team_steps), the parts sorted out of core on one worker (tree_parts),
    its tasks, and the rows and seconds of the step tasks and
    of the other tasks (step_rows, step_seconds, sort_rows, sort_seconds)."""
    kind, width = _kind_of(dtype)
    columns = _integer(columns, "columns")
    column = _integer(column, "column")
    if columns < 1 or columns > 2**31 - 1:
        raise ValueError(f"columns must be from 1 to 2147483647, got {columns}")
    if not 0 <= column < columns:
        raise ValueError(f"column {column} is out of range for {columns} columns")
    if worker_budget is not None:
        worker_budget = _integer(worker_budget, "worker_budget")
        if worker_budget < 1:
            raise ValueError("worker_budget must be positive")
    source = os.path.abspath(os.fspath(input))
    target = os.path.abspath(os.fspath(output))
    info = os.stat(source)
    if not stat.S_ISREG(info.st_mode):
        raise OSError(f"zavsort: the input is not an ordinary file: {source}")
    row_bytes = columns * width
    if info.st_size % width != 0 or info.st_size % row_bytes != 0:
        raise ValueError(f"zavsort: the size of {source} is not a whole number of "
                         f"{columns}-column rows of {dtype}")
    if os.path.exists(target) and os.path.samefile(source, target):
        raise ValueError(f"zavsort: input and output are the same file: {source}")
    folder = os.path.dirname(target)
    if not os.path.isdir(folder):
        raise FileNotFoundError(2, "zavsort: the output's folder does not exist", folder)

    cluster = None
    if client is None:
        from distributed import Client, LocalCluster

        cluster = LocalCluster(n_workers=1, threads_per_worker=os.cpu_count() or 1,
                               processes=True, dashboard_address=None)
        client = Client(cluster)
    try:
        layout = (kind, columns, column, bool(descending))
        job = _Job(client, source, target, info.st_size // row_bytes, layout,
                   _task_budget(client, worker_budget), progress)
        try:
            job.run()
            # As the tool does: an input changed meanwhile may have given rows
            # that are neither its old nor its new ones.
            after = os.stat(source)
            if _stamp(after) != _stamp(info):
                raise OSError(f"zavsort: the input changed during the sort: {source}")
            os.replace(job.result, target)
            job.made.remove(job.result)
            return job.report
        except BaseException:
            job.drain()
            raise
        finally:
            job.clean()
    finally:
        if cluster is not None:
            client.close()
            cluster.close()


# ---- The command line -------------------------------------------------------

_USAGE = """\
python3 -m zavsort.distributed [--scheduler ADDRESS] [--workers N]
        -fic in.zav -foc out.zav -nsl 2 -sl 1 [-long] [-decr] [-pam MiB] [-nvl N]

The tool's options, for the same bytes as zav-sort: -fic input, -foc output,
-nsl numbers per row, -sl key column (from 1), -long 4-byte integers, -decr
descending, -pam each worker's budget in MiB (shared by its threads), -nvl
threads of each worker of a local cluster. --scheduler: the address of the
cluster's scheduler (tcp://host:8786); without it a local cluster of --workers
worker processes (1) is started for the job."""


def _number(word: str) -> int:
    text = word.strip()
    digits = len(text) - len(text.lstrip("+-"))
    sign = text[:digits]
    rest = text[digits:]
    lead = len(rest) - len(rest.lstrip("0123456789"))
    if digits > 1 or lead == 0:
        raise ValueError(word)
    value = int(rest[:lead]) * (-1 if sign == "-" else 1)
    return max(-2**31, min(2**31 - 1, value))


def main(argv: Optional[Sequence[str]] = None) -> int:
    words = list(sys.argv[1:] if argv is None else argv)
    if not words or words[0] in ("-h", "--help"):
        print(_USAGE)
        return 0
    settings = {"-fic": "in.zav", "-foc": "out.zav", "-nsl": 2, "-sl": 1, "-pam": None,
                "-nvl": None, "--scheduler": None, "--workers": 1}
    switches = {"-long": False, "-decr": False}
    numbers = ("-nsl", "-sl", "-pam", "-nvl", "--workers")
    k = 0
    while k < len(words):
        word = words[k]
        if word in switches:
            switches[word] = True
            k += 1
            continue
        if word not in settings or k + 1 >= len(words):
            print(f"Chyba: neznamy parametr >{word}<")
            return 2
        value = words[k + 1]
        if word in numbers:
            try:
                settings[word] = _number(value)
            except ValueError:
                print(f"Chyba: nespravny typ argumentu >{value}<, ocekavan typ long")
                return 2
        else:
            settings[word] = value
        k += 2
    nsl, sl = settings["-nsl"], settings["-sl"]
    if nsl < 1 or not 1 <= sl <= nsl:
        print("Chyba: hodnota parametru mimo rozsah")
        return 2
    for name in ("-pam", "-nvl", "--workers"):
        if settings[name] is not None and settings[name] < 1:
            print("Chyba: hodnota parametru mimo rozsah")
            return 2
    budget = settings["-pam"] << 20 if settings["-pam"] is not None else None
    from distributed import Client, LocalCluster

    cluster = None
    try:
        if settings["--scheduler"]:
            client = Client(settings["--scheduler"], timeout=30)
        else:
            cluster = LocalCluster(n_workers=settings["--workers"],
                                   threads_per_worker=settings["-nvl"] or os.cpu_count() or 1,
                                   processes=True, dashboard_address=None)
            client = Client(cluster)
    except (OSError, TimeoutError) as error:
        print(f"Chyba: planovac nedostupny ({error})")
        return 1
    try:
        started = time.monotonic()
        sort_file(settings["-fic"], settings["-foc"], nsl, sl - 1,
                  dtype="i4" if switches["-long"] else "f8", descending=switches["-decr"],
                  client=client, worker_budget=budget)
        print(f"Setrideno za {time.monotonic() - started:.2f} s")
        return 0
    except FileNotFoundError as error:
        print(f"Chyba: soubor nelze otevrit ({error.filename})")
        return 1
    except ValueError as error:
        print(f"Chyba: spatny format souboru ({error})")
        return 1
    except (OSError, DistributedSortError) as error:
        print(f"Chyba: uloha selhala ({error})")
        return 1
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


if __name__ == "__main__":
    from zavsort.distributed import main as _main

    sys.exit(_main())
