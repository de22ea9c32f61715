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
     each piece makes the procedure's exchanges on its part. (The client
     asks the scheduler to run the work on larger parts first; that order
     is only a priority and the bytes do not depend on it.)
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
     gives the procedure's bytes for it; so is a part that fits a whole
     worker's budget but not a task's, on the whole worker, its threads and
     its budget (9). A part on which the middle pivot keeps splitting badly,
     by the leeway of the sort out of core and two badly splitting steps
     more (none more after a step that splits off less than a 1024th), is
     sorted out of core on the whole worker by the engine, whose tree-driven
     steps make the same exchanges (a sort task with work files, on the
     worker's threads, which give the same bytes as one thread). Rows that
     are final are copied to the result as they are, unless a step wrote
     them there.
  3. Where the rows live. The input is only read. There are two work
     files, and the second is the result file. Every step reads its part
     from one of the three files and writes it to the same rows of the work
     file it does not read (the first step reads the input and writes the
     first work file). A sort or copy task reads a part from where it lives
     and writes it to the same rows of the result; a part that lives in the
     result is sorted to its rows of the first work file instead, and a
     later copy task, given out once that sort has ended (4), copies it to
     the result; the rows a step left final are already in place when the
     step wrote the result. So no task ever writes the file it reads, and
     at any time the parts being worked on are disjoint rows: a task writes
     only its own part's rows, which no other task reads or writes
     meanwhile. A part's rows in a work file are written by the step that
     made the part, before the part's own task is given out; they are
     written again only by the work on the part itself or on a part inside
     it (a step, a sort aside, a copy back), each given out after the work
     before it on those rows has ended, and none of it reads those rows in
     the file it writes.
  4. Retries. Dask runs a task again when its worker dies. A task reads a
     file that nobody writes while it runs and writes the same bytes to the
     same rows every time it runs (part_files.cpp, 4), so a second run, or
     two runs side by side, leave what one run leaves. The client takes a
     task's result as soon as it ends and then lets it go, and gives out
     the work that follows on its rows (a part's children, a sorted part's
     copy back to the result) only then: a finished task is never run
     again after work that writes the rows it read has started. A value
     lost with its worker before the client took it is the value of a task
     that Dask runs again, before any of the work that follows from it.
  5. The result file is the output's size from the start. Every row of it
     ends with its final bytes, written by the last work on its rows (a
     step that left it final, or the sort or copy of its part), after
     which no task writes it; and it replaces the output only once every
     task has ended. A job that fails (a task that raises, a lost
     scheduler) waits for the tasks still running, removes its work files
     (the result among them) and leaves the output as it was: what a tool
     run leaves that fails before it writes.
  6. The distribution of distinct keys (part_files.cpp, 6 to 9). A table
     that does not fit one task is first tried as a table of distinct keys,
     whose one sorted order is the procedure's: a splitters task samples
     its keys (two equal ones there give up at once, before anything is
     written); a group task per chunk of the input writes the chunk's rows
     to its own rows of the first work file, grouped by range, and returns
     its counts; the client gives each range its place from the counts, and
     a range task per range gathers its groups from every chunk, sorts them
     (in memory, or out of core on one worker when the sample misjudged the
     range) and checks its keys, writing the range at its place in the
     result (the second work file, which nothing else writes meanwhile).
     Every key of a range is before every key of the next.
  7. The checks of all the ranges together are an exact test of distinct
     keys, since equal keys share a range: when one range finds two equal
     keys, the client waits for every task of the distribution to end and
     sorts the table by the procedure's steps from the input (2): the
     first one writes every row of the first work file again, and every
     row of the result gets its final bytes again (5), none of them read or
     written by a task still running.
  8. The distribution's tasks keep to 3 and 4: a group task reads the
     input and writes only its chunk's rows of the first work file; a range
     task reads that file, which no task writes once the groups have ended,
     and writes only its range's rows of the result. The range tasks are
     given out only once every group task has ended and been let go.
  9. The budget. Each task of a job takes one share of its worker's budget
     (worker_budget over the worker's threads) while it runs, and a part
     sorted on the whole worker takes every share, once the tasks that hold
     one have ended; the tasks that come meanwhile wait until it has ended.
     So a worker's tasks never keep more than its budget together. Which
     task sorts a part, on how many threads and in what budget, and how many
     badly splitting steps a part takes before it is sorted on one worker,
     choose only how fast the job is, never its bytes: every piece makes the
     procedure's exchanges on its part (1, 2). A task waiting for its share
     has read and written nothing yet, so the wait keeps to 3 and 4.
"""

from __future__ import annotations

import glob
import os
import secrets
import stat
import sys
import threading
import time
from concurrent.futures import CancelledError
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple, TypedDict, Union

import numpy as np
import numpy.typing as npt

from . import _parts

if TYPE_CHECKING:  # names for the annotations alone
    from collections.abc import Callable, Sequence

    from distributed import Client, Future

__all__ = ["sort_file", "DistributedSortError", "SortReport", "main"]

_KINDS = {"f8": (_parts.DOUBLE, 8), "<f8": (_parts.DOUBLE, 8),
          "i4": (_parts.INT32, 4), "<i4": (_parts.INT32, 4)}

# Parts up to this many rows are sorted or copied together in one task.
_SMALL_ROWS = 1 << 16

# The badly splitting steps (each splitting off less than an eighth) a part
# may take beyond the leeway of the sort out of core before it is sorted out
# of core on one worker: on a cluster a step is shared out among all the
# threads, where the tree-driven steps are one worker's, so a part that a few
# unlucky pivots sent there (keys of a few values, the middle row's key near
# an end by chance) is cheaper stepped further. A step that splits off less
# than a 1024th, as the shapes that go on doing so take, spends it all.
_EXTRA_LEEWAY = 2

# The table's kind, columns, key column and direction, as the tasks take them.
Layout = Tuple[int, int, int, bool]
# Where a share finds a stop: the row it scans from, the rank of the first
# stop there, the rank it looks for (zavsort._parts.find_stop).
StopQuery = Tuple[int, int, int]
Counts = npt.NDArray[np.int64]


class DistributedSortError(RuntimeError):
    """A sort on the cluster that could not end: the scheduler went away, or a
    task could not run. The output is as it was before the call."""


class SortReport(TypedDict):
    """What a job did: its steps, the most steps above a part (levels), of the
    steps those shared out among tasks (team_steps), the parts sorted out of
    core on one worker (tree_parts), the parts sorted on a whole worker, its
    threads and budget (worker_parts, the tree parts among them), its
    tasks, the rows and seconds of the
    step tasks and of the other tasks; and whether the keys proved distinct
    and were sorted by ranges (distributed), in how many ranges, with the
    seconds of its tasks (distribute_seconds)."""
    steps: int
    team_steps: int
    levels: int
    tree_parts: int
    worker_parts: int
    tasks: int
    step_rows: int
    step_seconds: float
    sort_rows: int
    sort_seconds: float
    distributed: bool
    ranges: int
    distribute_seconds: float


# ---- The tasks, run on the workers ------------------------------------------


class _Shares:
    """A worker's budget as one share for each of its threads. Each task of
    a job takes one while it runs; a part sorted on the whole worker takes
    them all, once the tasks holding one have ended, and the tasks that come
    meanwhile wait until it has ended (so that it is not kept waiting)."""

    def __init__(self, threads: int) -> None:
        self.threads = threads
        self.taken = 0
        self.waiting = 0  # tasks that want the whole worker
        self.changed = threading.Condition()

    def take(self, whole: bool) -> int:
        wanted = self.threads if whole else 1
        with self.changed:
            self.waiting += int(whole)
            while self.taken + wanted > self.threads or (not whole and self.waiting):
                self.changed.wait()
            self.waiting -= int(whole)
            self.taken += wanted
        return wanted

    def give_back(self, taken: int) -> None:
        with self.changed:
            self.taken -= taken
            self.changed.notify_all()


# The shares of each worker of this process (a local cluster of threads may
# hold several).
_worker_shares: Dict[int, _Shares] = {}
_worker_shares_lock = threading.Lock()


def _shares_here() -> _Shares:
    from distributed import get_worker

    worker = get_worker()
    with _worker_shares_lock:
        shares = _worker_shares.get(id(worker))
        if shares is None:
            state = getattr(worker, "state", worker)
            shares = _Shares(max(1, int(getattr(state, "nthreads", 1))))
            _worker_shares[id(worker)] = shares
        return shares


def _run(whole: bool, function: Callable[..., Any], *args: Any) -> Any:
    """Runs a task of the job on a share of its worker's budget, or on the
    whole worker."""
    shares = _shares_here()
    taken = shares.take(whole)
    try:
        return function(*args)
    finally:
        shares.give_back(taken)



def _step_task(source: str, target: str, layout: Layout, lo: int, hi: int,
               budget: int) -> Tuple[int, int, float]:
    kind, columns, column, descending = layout
    started = time.monotonic()
    i, j = _parts.step(source, target, kind, columns, column, descending, lo, hi, budget)
    return i, j, time.monotonic() - started


def _own_work(work: str, lo: int) -> str:
    # A name of its own for each run: a run again never meets the files of
    # one that died (the client removes those at the end).
    return f"{work}-{lo}-{secrets.token_hex(4)}"


def _sort_task(source: str, target: str, layout: Layout, lo: int, hi: int, budget: int,
               work: str, threads: int = 1) -> Tuple[int, float]:
    kind, columns, column, descending = layout
    started = time.monotonic()
    _parts.sort(source, target, kind, columns, column, descending, lo, hi, budget, threads,
                _own_work(work, lo))
    return hi - lo + 1, time.monotonic() - started


def _count_task(source: str, layout: Layout, lo: int, hi: int, first: int,
                count: int) -> Tuple[Counts, Counts, float]:
    kind, columns, column, descending = layout
    started = time.monotonic()
    left, right = _parts.count_stops(source, kind, columns, column, descending, lo, hi, first,
                                     count)
    return left, right, time.monotonic() - started


def _find(source: str, layout: Layout, lo: int, hi: int, left_side: bool,
          stop_query: StopQuery) -> int:
    kind, columns, column, descending = layout
    return _parts.find_stop(source, kind, columns, column, descending, lo, hi, left_side,
                            *stop_query)


def _share_task(source: str, target: str, layout: Layout, lo: int, hi: int, budget: int,
                stop_queries: Tuple[StopQuery, StopQuery, StopQuery, StopQuery],
                pairs: int) -> float:
    """One share of a team step: its first stops and the next share's (or
    the last sure pair) found, then its exchanges."""
    kind, columns, column, descending = layout
    started = time.monotonic()
    left_from = _find(source, layout, lo, hi, True, stop_queries[0])
    left_end = _find(source, layout, lo, hi, True, stop_queries[1])
    right_from = _find(source, layout, lo, hi, False, stop_queries[2])
    right_end = _find(source, layout, lo, hi, False, stop_queries[3])
    _parts.share(source, target, kind, columns, column, descending, lo, hi, budget, left_from,
                 left_end, right_from, right_end, pairs)
    return time.monotonic() - started


def _finish_task(source: str, target: str, layout: Layout, lo: int, hi: int, budget: int,
                 stop_queries: Tuple[StopQuery, StopQuery, StopQuery, StopQuery],
                 shares: int) -> Tuple[int, int, float]:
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


def _batch_task(items: Sequence[Tuple[str, str, str, int, int]], layout: Layout,
                budget: int) -> Tuple[int, float]:
    """Small parts sorted (or copied, when final) one after another, each
    from where it lives to the file it goes to."""
    kind, columns, column, descending = layout
    started = time.monotonic()
    rows = 0
    for op, source, target, lo, hi in items:
        if op == "copy":
            _parts.copy(source, target, kind, columns, lo, hi)
        else:
            _parts.sort(source, target, kind, columns, column, descending, lo, hi, budget, 1)
        rows += hi - lo + 1
    return rows, time.monotonic() - started


def _copy_back_task(pieces: Sequence[Tuple[int, int]], source: str, target: str,
                    layout: Layout) -> Tuple[int, float]:
    """Sorted parts copied from the first work file to their rows of the
    result (3), one after another."""
    kind, columns, _, _ = layout
    started = time.monotonic()
    rows = 0
    for lo, hi in pieces:
        _parts.copy(source, target, kind, columns, lo, hi)
        rows += hi - lo + 1
    return rows, time.monotonic() - started


def _splitters_task(source: str, layout: Layout, rows: int,
                    ranges: int) -> Tuple[bool, npt.NDArray[np.uint64], float]:
    """The distribution's splitters from a sample of the keys, or False when
    the sample holds two equal keys."""
    kind, columns, column, descending = layout
    started = time.monotonic()
    distinct, splitters = _parts.splitters(source, kind, columns, column, descending, 0,
                                           rows - 1, ranges)
    return distinct, splitters, time.monotonic() - started


def _group_task(source: str, target: str, layout: Layout, lo: int, hi: int,
                splitters: npt.NDArray[np.uint64]) -> Tuple[Counts, float]:
    """A chunk of the table grouped by range at its own rows of the target."""
    kind, columns, column, descending = layout
    started = time.monotonic()
    counts = _parts.group(source, target, kind, columns, column, descending, lo, hi, splitters)
    return counts, time.monotonic() - started


def _range_task(source: str, target: str, layout: Layout, lo: int, hi: int, budget: int,
                pieces: Counts, work: str) -> Tuple[bool, int, float]:
    """A range gathered from its groups, sorted and checked, at its place."""
    kind, columns, column, descending = layout
    started = time.monotonic()
    distinct = _parts.sort_range(source, target, kind, columns, column, descending, lo, hi,
                                 budget, pieces, _own_work(work, lo))
    return distinct, hi - lo + 1, time.monotonic() - started


# ---- The client -------------------------------------------------------------


def _kind_of(dtype: Any) -> Tuple[int, int]:
    name = dtype if isinstance(dtype, str) else getattr(dtype, "str", str(dtype))
    if name not in _KINDS:
        raise ValueError(f"dtype must be 'f8' or 'i4', not {dtype!r}")
    return _KINDS[name]


def _integer(value: Any, what: str) -> int:
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError(f"{what} must be an int")
    index: int = value.__index__()
    return index


def _task_budget(client: Client, worker_budget: Optional[int]) -> int:
    """The bytes one task may keep: a worker's budget shared by its threads
    (each thread runs one task at a time)."""
    workers = client.scheduler_info().get("workers", {})
    if not workers:
        raise DistributedSortError("zavsort: the cluster has no workers")
    shares = []
    for info in workers.values():
        threads = max(1, int(info.get("nthreads", 1)))
        budget = worker_budget
        if budget is None:
            limit = int(info.get("memory_limit") or 0)
            budget = limit // 2 if limit > 0 else 1 << 30
        shares.append(budget // threads)
    return max(min(shares), 1 << 18)


def _stamp(info: os.stat_result) -> Tuple[int, int, int, int]:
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


def _before(counts: Counts) -> Counts:
    """The sums of the counts before each one, and of all of them last."""
    sums: Counts = np.zeros(len(counts) + 1, dtype=np.int64)
    np.cumsum(counts, out=sums[1:])
    return sums


def _close_all(descriptors: List[int]) -> None:
    for descriptor in descriptors:
        os.close(descriptor)


class _Team:
    """A step of a large part shared out among tasks: its counts of stops
    by blocks, and the tasks still running."""

    def __init__(self, lo: int, hi: int, where: str, target: str, leeway: int, level: int,
                 blocks: int, block_rows: int, pending: int) -> None:
        self.lo, self.hi, self.where, self.target = lo, hi, where, target
        self.leeway, self.level = leeway, level
        self.blocks, self.block_rows = blocks, block_rows
        self.left: Counts = np.zeros(blocks, dtype=np.int64)
        self.right: Counts = np.zeros(blocks, dtype=np.int64)
        self.pending = pending
        self.i = 0
        self.j = -1


class _Job:
    def __init__(self, client: Client, source: str, output: str, rows: int, layout: Layout,
                 budget: int, progress: Optional[Callable[[str, int, int], object]]) -> None:
        self.client = client
        self.source = source
        self.rows = rows
        self.layout = layout
        self.budget = budget
        # The threads of the cluster, which team steps share their work
        # among, and the most rows a task sorts in memory (zav_sort_part_fits).
        nthreads = [max(1, int(w.get("nthreads", 1)))
                    for w in client.scheduler_info().get("workers", {}).values()]
        self.threads = sum(nthreads)
        # The threads of the smallest worker, and their budget, which a part
        # sorted on the whole worker takes.
        self.worker_threads = min(nthreads, default=1)
        self.worker_budget = budget * self.worker_threads
        self.part_rows = (budget - budget // 11) // self._row_bytes()
        self.progress = progress
        folder, name = os.path.split(output)
        self.token = secrets.token_hex(6)
        self.prefix = os.path.join(folder, f".{name}.zavsort-{self.token}")
        # The two work files, between which the levels of steps move the
        # parts; the second is the result (3).
        self.result = self.prefix + "-out"
        self.aside = self.prefix + "-0"
        self.work = (self.aside, self.result)
        self.made: List[str] = []
        # Each task running, with what to do with its value once it ends.
        self.in_flight: Dict[Future, Callable[[Any], None]] = {}
        self.batch: List[Tuple[str, str, str, int, int]] = []
        self.batch_rows = 0
        # Sorted parts in the first work file, to be copied to the result.
        self.backs: List[Tuple[int, int]] = []
        self.back_rows = 0
        self.done_rows = 0
        self.count = 0
        self.report: SortReport = {
            "steps": 0, "team_steps": 0, "levels": 0, "tree_parts": 0, "worker_parts": 0,
            "tasks": 0,
            "step_rows": 0, "step_seconds": 0.0, "sort_rows": 0, "sort_seconds": 0.0,
            "distributed": False, "ranges": 0, "distribute_seconds": 0.0}

    # Where the rows of a part go when it takes a step: the work file that
    # it does not live in (the first one from the input).
    def _next_file(self, where: str) -> str:
        return self.result if where == self.aside else self.aside

    # Where a part that is sorted goes: the result, or, for a part that
    # lives in the result, the first work file, from which it is copied
    # back once its sort has ended (3).
    def _sorted_to(self, where: str) -> str:
        return self.aside if where == self.result else self.result

    def _submit(self, function: Callable[..., Any], *args: Any,
                then: Callable[[Any], None], rows: int = 0, whole: bool = False) -> None:
        """Gives out a task, on a share of its worker's budget or (`whole`)
        on the whole worker; `rows`, those of the part it works on, is its
        priority: the scheduler runs the work on larger parts first, whose
        steps lead to the longest chains of work after them."""
        self.count += 1
        self.report["tasks"] += 1
        key = f"zavsort-{function.__name__.strip('_')}-{self.token}-{self.count}"
        future = self.client.submit(_run, whole, function, *args, key=key, pure=False,
                                    retries=0, priority=rows)
        self.in_flight[future] = then

    # ---- The distribution of distinct keys (the numbered argument, 6 to 8)

    def _distribute(self) -> bool:
        """Sorts a table of distinct keys by ranges of keys: the splitters
        from a sample, every chunk grouped by range in the first work file,
        each range sorted from its groups at its place in the result.
        False when two keys proved equal: nothing of it is kept then."""
        rows, row_bytes = self.rows, self._row_bytes()
        # Ranges of three quarters of what a task sorts in memory leave room
        # for what the sample misjudges (a larger one is sorted out of core);
        # at least one for each thread of the cluster.
        ranges = min(rows, max(-(-rows // max(1, self.part_rows * 3 // 4)), self.threads))
        sample: List[Tuple[bool, npt.NDArray[np.uint64]]] = []

        def sampled(value: Tuple[bool, npt.NDArray[np.uint64], float]) -> None:
            sample.append((value[0], value[1]))
            self.report["distribute_seconds"] += value[2]

        self._submit(_splitters_task, self.source, self.layout, rows, ranges, then=sampled)
        self._wait_for_all()
        distinct, splitters = sample[0]
        if not distinct:
            return False
        self.report["ranges"] = ranges

        # Chunks: a group task holds two copies of its chunk and a range
        # number a row; at least two chunks for each thread.
        chunk_rows = max(1, min(self.budget * 9 // 10 // (2 * row_bytes + 4),
                                -(-rows // (2 * self.threads))))
        chunks = -(-rows // chunk_rows)
        chunk_lo = np.arange(chunks, dtype=np.int64) * chunk_rows
        counts: Counts = np.zeros((chunks, ranges), dtype=np.int64)
        target = self.work[0]
        grouped = [0]

        def group_done(c: int) -> Callable[[Tuple[Counts, float]], None]:
            def then(value: Tuple[Counts, float]) -> None:
                counts[c] = value[0]
                self.report["distribute_seconds"] += value[1]
                grouped[0] += int(value[0].sum())
                self._tell("distribute", grouped[0])
            return then

        self._tell("distribute", 0)
        for c in range(chunks):
            lo = c * chunk_rows
            self._submit(_group_task, self.source, target, self.layout, lo,
                         min(rows, lo + chunk_rows) - 1, splitters, then=group_done(c))
        self._wait_for_all()

        # Each range's place from its rows, and its groups: in each chunk
        # after the groups of the ranges before it.
        totals = counts.sum(axis=0)
        range_first = _before(totals)
        piece_first = chunk_lo[:, None] + (np.cumsum(counts, axis=1) - counts)
        ties = [0]

        def sorted_range(value: Tuple[bool, int, float]) -> None:
            distinct, range_rows, seconds = value
            self.report["distribute_seconds"] += seconds
            if not distinct:
                ties[0] += 1
                return
            self.report["sort_rows"] += range_rows
            self.done_rows += range_rows
            self._tell()

        self._tell()
        for b in range(ranges):
            if totals[b] == 0:
                continue
            has = counts[:, b] > 0
            pieces = np.ascontiguousarray(np.column_stack((piece_first[has, b], counts[has, b])))
            self._submit(_range_task, target, self.result, self.layout, int(range_first[b]),
                         int(range_first[b + 1]) - 1, self.budget, pieces,
                         self.prefix + "-part", then=sorted_range)
        self._wait_for_all()
        if ties[0]:
            self.report["sort_rows"] = 0
            self.done_rows = 0
            return False
        self.report["distributed"] = True
        return True

    # ---- The procedure's steps

    def _team_step(self, lo: int, hi: int, where: str, leeway: int, level: int) -> None:
        """A step of a large part shared out as the threads' team step shares
        it: counts of its stops by chunks of blocks first."""
        blocks, block_rows = _parts.stop_blocks(hi - lo + 1)
        chunks = max(1, min(self.threads, blocks))
        team = _Team(lo, hi, where, self._next_file(where), leeway, level, blocks, block_rows,
                     chunks)

        def counted(first: int) -> Callable[[Tuple[Counts, Counts, float]], None]:
            def then(value: Tuple[Counts, Counts, float]) -> None:
                left, right, seconds = value
                team.left[first:first + len(left)] = left
                team.right[first:first + len(right)] = right
                self.report["step_seconds"] += seconds
                team.pending -= 1
                if team.pending == 0:
                    self._team_plan(team)
            return then

        for c in range(chunks):
            first = blocks * c // chunks
            count = blocks * (c + 1) // chunks - first
            self._submit(_count_task, where, self.layout, lo, hi, first, count,
                         then=counted(first), rows=hi - lo + 1)

    def _team_plan(self, team: _Team) -> None:
        """The exchanges that surely happen, paired by rank from the counts,
        shared out; one more task finishes the step."""
        lo, hi, where, target = team.lo, team.hi, team.where, team.target
        block_rows = team.block_rows
        left_before = _before(team.left)
        right_before = _before(team.right)
        total_right = int(right_before[-1])
        sure = int(np.minimum(left_before, total_right - right_before).max())
        if sure == 0:  # no exchange is sure: the plain step
            self.report["steps"] += 1
            self._submit(_step_task, where, target, self.layout, lo, hi, self.budget,
                         then=self._stepped(lo, hi, team.leeway, target, team.level),
                         rows=hi - lo + 1)
            return

        def left_query(rank: int) -> StopQuery:
            b = int(np.searchsorted(left_before, rank, side="right")) - 1
            return lo + b * block_rows, int(left_before[b]), rank

        def right_query(rank: int) -> StopQuery:
            from_left = total_right - 1 - rank
            b = int(np.searchsorted(right_before, from_left, side="right")) - 1
            return (min(hi + 1, lo + (b + 1) * block_rows) - 1, int(right_before[b + 1]) - 1,
                    from_left)

        def shared(seconds: float) -> None:
            self.report["step_seconds"] += seconds
            team.pending -= 1
            if team.pending == 0:
                self._team_done(team)

        def finished(value: Tuple[int, int, float]) -> None:
            team.i, team.j, seconds = value
            shared(seconds)

        pairs = sure - 1
        shares = 0 if pairs == 0 else min(self.threads * 4, pairs // 1024 + 1)
        team.pending = shares + 1
        for s in range(shares):
            begin, end = pairs * s // shares, pairs * (s + 1) // shares
            stop_queries = (left_query(begin), left_query(end), right_query(begin),
                            right_query(end))
            self._submit(_share_task, where, target, self.layout, lo, hi, self.budget,
                         stop_queries, end - begin, then=shared, rows=hi - lo + 1)
        stop_queries = (left_query(sure - 1), right_query(sure - 1), left_query(0),
                        right_query(0))
        self._submit(_finish_task, where, target, self.layout, lo, hi, self.budget, stop_queries,
                     shares, then=finished, rows=hi - lo + 1)

    def _fits(self, rows: int, budget: Optional[int] = None) -> bool:
        kind, columns, _, _ = self.layout
        return _parts.fits(kind, columns, rows, self.budget if budget is None else budget)

    def _sorted(self, value: Tuple[int, float]) -> None:
        rows, seconds = value
        self.report["sort_seconds"] += seconds
        self._final(rows)

    def _final(self, rows: int) -> None:
        """Rows at their final place in the result."""
        self.report["sort_rows"] += rows
        self.done_rows += rows
        self._tell()

    def _sorted_aside(self, lo: int, hi: int) -> Callable[[Tuple[int, float]], None]:
        def then(value: Tuple[int, float]) -> None:
            self.report["sort_seconds"] += value[1]
            self._copy_back(lo, hi)
        return then

    def _batched(self, items: List[Tuple[str, str, str, int, int]]
                 ) -> Callable[[Tuple[int, float]], None]:
        def then(value: Tuple[int, float]) -> None:
            self.report["sort_seconds"] += value[1]
            for _, _, target, lo, hi in items:
                if target == self.result:
                    self._final(hi - lo + 1)
                else:
                    self._copy_back(lo, hi)
        return then

    def _stepped(self, lo: int, hi: int, leeway: int, target: str,
                 level: int) -> Callable[[Tuple[int, int, float]], None]:
        def then(value: Tuple[int, int, float]) -> None:
            i, j, seconds = value
            self.report["step_rows"] += hi - lo + 1
            self.report["step_seconds"] += seconds
            self._split(lo, hi, i, j, leeway, target, level)
        return then

    def place(self, lo: int, hi: int, where: str, leeway: int, level: int = 0) -> None:
        """Gives out the work on part lo..hi, whose rows are in `where`, a
        part made by `level` steps."""
        rows = hi - lo + 1
        if rows <= 0:
            return
        target = self._sorted_to(where)
        then = self._sorted if target == self.result else self._sorted_aside(lo, hi)
        if rows == 1 and where == self.result:
            self._final(1)
        elif rows == 1 or self._fits(rows):
            if rows <= _SMALL_ROWS:
                self._add_to_batch("copy" if rows == 1 else "sort", where, target, lo, hi)
            else:
                self._submit(_sort_task, where, target, self.layout, lo, hi, self.budget,
                             self.prefix + "-part", then=then, rows=rows)
        elif self.worker_threads > 1 and self._fits(rows, self.worker_budget):
            # Sorted in memory on the whole worker, its threads and its
            # budget: the steps that would split it to parts of a task's
            # budget are passes over its rows that this one sort saves.
            self.report["worker_parts"] += 1
            self._submit(_sort_task, where, target, self.layout, lo, hi, self.worker_budget,
                         self.prefix + "-part", self.worker_threads, then=then, rows=rows,
                         whole=True)
        elif _parts.takes_tree(leeway, rows):
            # Sorted out of core on the whole worker, its threads and its
            # budget.
            self.report["tree_parts"] += 1
            self.report["worker_parts"] += 1
            self._submit(_sort_task, where, target, self.layout, lo, hi, self.worker_budget,
                         self.prefix + "-part", self.worker_threads, then=then, rows=rows,
                         whole=True)
        elif self.threads > 1 and rows > 4 * self.part_rows:
            self.report["steps"] += 1
            self.report["team_steps"] += 1
            self.report["levels"] = max(self.report["levels"], level + 1)
            self._team_step(lo, hi, where, leeway, level)
        else:
            self.report["steps"] += 1
            self.report["levels"] = max(self.report["levels"], level + 1)
            target = self._next_file(where)
            self._submit(_step_task, where, target, self.layout, lo, hi, self.budget,
                         then=self._stepped(lo, hi, leeway, target, level), rows=rows)

    def _add_to_batch(self, op: str, where: str, target: str, lo: int, hi: int) -> None:
        self.batch.append((op, where, target, lo, hi))
        self.batch_rows += hi - lo + 1
        if self.batch_rows >= _SMALL_ROWS or len(self.batch) >= 4096:
            self._flush_batch()

    def _copy_back(self, lo: int, hi: int) -> None:
        """A part sorted into the first work file, copied to the result by a
        later task: given out only now that its sort has ended (4)."""
        self.backs.append((lo, hi))
        self.back_rows += hi - lo + 1
        if self.back_rows >= _SMALL_ROWS or len(self.backs) >= 4096:
            self._flush_batch()

    def _flush_batch(self) -> None:
        if self.batch:
            items = list(self.batch)
            self._submit(_batch_task, items, self.layout, self.budget, then=self._batched(items))
            self.batch = []
            self.batch_rows = 0
        if self.backs:
            self._submit(_copy_back_task, list(self.backs), self.aside, self.result, self.layout,
                         then=self._sorted, rows=self.back_rows)
            self.backs = []
            self.back_rows = 0

    def _tell(self, phase: str = "sort", done: Optional[int] = None) -> None:
        if self.progress is not None:
            self.progress(phase, self.done_rows if done is None else done, self.rows)

    def _ended(self, future: Future, then: Callable[[Any], None]) -> None:
        if future.status == "error":
            error = future.exception()
            future.release()
            raise error
        if future.status in ("lost", "pending"):
            # Its value was lost with its worker once it had ended (a worker
            # killed meanwhile): the scheduler runs it again (4), and its
            # value is taken when that run ends.
            self.in_flight[future] = then
            return
        if future.status != "finished":
            future.release()
            raise DistributedSortError(
                f"zavsort: a task was {future.status} (the scheduler went away?)")
        value = future.result()
        future.release()
        then(value)

    def _team_done(self, team: _Team) -> None:
        self.report["step_rows"] += team.hi - team.lo + 1
        self._split(team.lo, team.hi, team.i, team.j, team.leeway, team.target, team.level)

    @staticmethod
    def _leeway(rows: int) -> int:
        """A part's leeway on the cluster: that of the sort out of core and
        _EXTRA_LEEWAY more."""
        return _parts.leeway(rows) + _EXTRA_LEEWAY

    @staticmethod
    def _leeway_after(leeway: int, lo: int, hi: int, i: int, j: int) -> int:
        """The leeway left after a step: the sort out of core's rule, but a
        step that splits off less than a 1024th spends all of it."""
        after = _parts.leeway_after(leeway, lo, hi, i, j)
        if min(j - lo + 1, hi - i + 1) < (hi - lo + 1) // 1024:
            return min(after, 0)
        return after

    def _split(self, lo: int, hi: int, i: int, j: int, leeway: int, target: str,
               level: int) -> None:
        """The parts a step left, and the rows between them, final."""
        after = self._leeway_after(leeway, lo, hi, i, j)
        if i - j > 1:
            # Final rows: in place when the step wrote them to the result.
            if target == self.result:
                self._final(i - 1 - j)
            else:
                self._add_to_batch("copy", target, self.result, j + 1, i - 1)
        self.place(lo, j, target, after, level + 1)
        self.place(i, hi, target, after, level + 1)

    def _wait_for_all(self) -> None:
        """Takes the tasks' values as they end, and gives out the work they
        lead to, until no task is left."""
        from distributed import wait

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

    def run(self) -> None:
        _make_file(self.result, self.rows * self._row_bytes())
        self.made.append(self.result)
        if self.rows > 1 and not self._fits(self.rows):
            _make_file(self.aside, self.rows * self._row_bytes())
            self.made.append(self.aside)
            if self._distribute():
                return
        self._tell()
        self.place(0, self.rows - 1, self.source, self._leeway(self.rows))
        self._flush_batch()
        self._wait_for_all()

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
        """Removes the job's files. Their names go at once; the pages of a
        written work file, which the system gives back when its last
        descriptor closes (a second or two for a few GiB), are given back by
        a close on a thread of its own, which the interpreter waits for at
        its exit."""
        held: List[int] = []
        for path in self.made + glob.glob(glob.escape(self.prefix) + "-part-*"):
            try:
                if os.name == "posix":
                    held.append(os.open(path, os.O_RDONLY))
                os.remove(path)
            except FileNotFoundError:
                pass
        if held:
            threading.Thread(target=_close_all, args=(held,), name="zavsort-clean").start()


def sort_file(input: Union[str, os.PathLike[str]], output: Union[str, os.PathLike[str]],
              columns: int, column: int, *, dtype: Any = "f8", descending: bool = False,
              client: Optional[Client] = None, worker_budget: Optional[int] = None,
              progress: Optional[Callable[[str, int, int], object]] = None) -> SortReport:
    """Sorts the ZAV table file `input` (rows of `columns` elements of dtype
    'f8' or 'i4') by `column` (counted from 0) into `output`, on a Dask
    cluster, with exactly the bytes of ``zav-sort`` with the same settings.

    Both are paths that every worker opens; the workers make work files
    beside `output` (up to twice the table; see the README). `client`
    is a distributed.Client; None starts a LocalCluster of this machine's
    cores and closes it again. `worker_budget`: the bytes each worker may
    keep, shared by its threads (None: half a worker's memory limit, or
    1 GiB). `progress(phase, done, total)` is called on the client as rows
    reach their final place (phase 'sort'), and before that as a table of
    distinct keys is grouped by ranges (phase 'distribute', the rows
    grouped). Raises FileNotFoundError and other OSErrors for files that
    cannot be had, ValueError for a size that is no whole number of rows,
    DistributedSortError when the scheduler goes away; the output is then
    as it was. Returns what the job did (SortReport): its steps, the most
    steps above a part (levels), of the steps those shared out among tasks
    (team_steps), the parts sorted out of core on one worker (tree_parts),
    the parts sorted on a whole worker (worker_parts), its tasks, the rows
    and seconds of the step tasks and of the other tasks (step_rows,
    step_seconds, sort_rows, sort_seconds), and whether
    the keys proved distinct and were sorted by ranges (distributed,
    ranges, distribute_seconds)."""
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
        from distributed import Client as NewClient, LocalCluster

        cluster = LocalCluster(n_workers=1, threads_per_worker=os.cpu_count() or 1,
                               processes=True, dashboard_address=None)
        client = NewClient(cluster)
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
    # The options that take a word, and those that take a number.
    texts: Dict[str, Optional[str]] = {"-fic": "in.zav", "-foc": "out.zav", "--scheduler": None}
    numbers: Dict[str, Optional[int]] = {"-nsl": 2, "-sl": 1, "-pam": None, "-nvl": None,
                                         "--workers": 1}
    switches = {"-long": False, "-decr": False}
    k = 0
    while k < len(words):
        word = words[k]
        if word in switches:
            switches[word] = True
            k += 1
            continue
        if (word not in texts and word not in numbers) or k + 1 >= len(words):
            print(f"Chyba: neznamy parametr >{word}<")
            return 2
        value = words[k + 1]
        if word in numbers:
            try:
                numbers[word] = _number(value)
            except ValueError:
                print(f"Chyba: nespravny typ argumentu >{value}<, ocekavan typ long")
                return 2
        else:
            texts[word] = value
        k += 2
    nsl, sl = numbers["-nsl"] or 0, numbers["-sl"] or 0
    if nsl < 1 or not 1 <= sl <= nsl:
        print("Chyba: hodnota parametru mimo rozsah")
        return 2
    for name in ("-pam", "-nvl", "--workers"):
        given = numbers[name]
        if given is not None and given < 1:
            print("Chyba: hodnota parametru mimo rozsah")
            return 2
    pam, threads, scheduler = numbers["-pam"], numbers["-nvl"], texts["--scheduler"]
    budget = pam << 20 if pam is not None else None
    from distributed import Client, LocalCluster

    cluster = None
    try:
        if scheduler:
            client = Client(scheduler, timeout=30)
        else:
            cluster = LocalCluster(n_workers=numbers["--workers"] or 1,
                                   threads_per_worker=threads or os.cpu_count() or 1,
                                   processes=True, dashboard_address=None)
            client = Client(cluster)
    except (OSError, TimeoutError) as error:
        print(f"Chyba: planovac nedostupny ({error})")
        return 1
    try:
        started = time.monotonic()
        sort_file(texts["-fic"] or "", texts["-foc"] or "", nsl, sl - 1,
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
