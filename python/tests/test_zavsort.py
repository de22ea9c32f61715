"""The Python module zavsort: the tool's bytes for arrays and files, every
refusal (nothing changed), the sort in place, and other Python threads
running during a long sort."""
import errno
import inspect
import os
import pydoc
import re
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import zavsort


def tool():
    path = os.environ.get("ZAV_SORT_BIN") or shutil.which("zav-sort")
    if not path:
        pytest.skip("no zav-sort binary to compare with (set ZAV_SORT_BIN)")
    return path


def tool_sorted(table, column, descending, tmp_path):
    """The bytes zav-sort writes for the table, sorted by column (from 0)."""
    source, target = tmp_path / "in.zav", tmp_path / "out.zav"
    table.tofile(source)
    args = [tool(), "-fic", str(source), "-foc", str(target),
            "-nsl", str(table.shape[1]), "-sl", str(column + 1)]
    if table.dtype == np.dtype("<i4"):
        args.append("-long")
    if descending:
        args.append("-decr")
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    return target.read_bytes()


def property_table(dtype, rows, columns, column, seed):
    """Keys with many ties; among the doubles NaNs with payloads and both
    signs, both zeros and infinities; the other cells number the rows."""
    random = np.random.default_rng(seed)
    if dtype == "<f8":
        table = np.arange(rows * columns, dtype="<f8").reshape(rows, columns)
        specials = np.array([0.0, -0.0, 1.5, -2.0, np.inf, -np.inf, 3.0, 3.0], dtype="<f8")
        keys = random.choice(specials, rows)
        nan_bits = np.array([0x7FF8000000000001, 0xFFF8000000005A5A, 0x7FF8000000000000],
                            dtype="<u8")
        nans = random.random(rows) < 0.1
        keys[nans] = random.choice(nan_bits, int(nans.sum())).view("<f8")
    else:
        table = np.arange(rows * columns, dtype="<i4").reshape(rows, columns)
        keys = random.integers(-3, 4, rows, dtype="<i4")
        if rows > 0:
            keys[0] = np.iinfo(np.int32).min
            keys[-1] = np.iinfo(np.int32).max
    table[:, column] = keys
    return table


def make_distinct(rows, seed=3):
    """Rows of 2 doubles: distinct keys in random order, then the row's number."""
    table = np.empty((rows, 2), dtype="<f8")
    table[:, 0] = np.random.default_rng(seed).permutation(rows) * 0.5 - rows / 7
    table[:, 1] = np.arange(rows)
    return table


def assert_every_row_once(table, original):
    """Every row of `original` (made by make_distinct) is in `table` once."""
    numbers = table[:, 1].astype(np.int64)
    assert np.array_equal(np.bincount(numbers, minlength=len(original)), np.ones(len(original)))
    assert np.array_equal(original[numbers], table)


SHAPES = [(1, 0), (3, 1), (3, 2), (12, 5)]  # (columns, key column); 12 doubles sort via entries


@pytest.mark.parametrize("dtype", ["<f8", "<i4"])
@pytest.mark.parametrize("descending", [False, True])
@pytest.mark.parametrize("columns,column", SHAPES)
@pytest.mark.parametrize("threads", [1, 4, None])
def test_sort_gives_the_tools_bytes(dtype, descending, columns, column, threads, tmp_path):
    for seed, rows in enumerate([0, 1, 2, 50, 20000]):
        table = property_table(dtype, rows, columns, column, seed)
        expected = tool_sorted(table, column, descending, tmp_path)
        zavsort.sort(table, column, descending=descending, threads=threads)
        assert table.tobytes() == expected, (rows, seed)


# Every spelling numpy's dtype() takes; "i4" and "f8" as the file's kind.
FILE_DTYPES = [("f8", "<f8"), (np.float64, "<f8"), ("float64", "<f8"), ("<f8", "<f8"),
               ("i4", "<i4"), (np.int32, "<i4"), ("int32", "<i4"), (np.dtype("<i4"), "<i4")]


@pytest.mark.parametrize("dtype,stored", FILE_DTYPES, ids=[str(d) for d, _ in FILE_DTYPES])
@pytest.mark.parametrize("descending", [False, True])
@pytest.mark.parametrize("threads", [1, 4])
def test_sort_file_gives_the_tools_bytes(dtype, stored, descending, threads, tmp_path, capfd):
    table = property_table(stored, 30000, 3, 1, 7)
    expected = tool_sorted(table, 1, descending, tmp_path)
    capfd.readouterr()
    source, target = tmp_path / "table.zav", tmp_path / "sorted.zav"
    table.tofile(source)
    assert zavsort.sort_file(source, str(target), 3, -2, dtype=dtype,
                             descending=descending, threads=threads) is None
    assert target.read_bytes() == expected
    assert capfd.readouterr() == ("", "")


def test_sort_file_out_of_core_and_its_progress(tmp_path):
    # 4M rows of 2 doubles (64 MiB) in a budget of 8 MiB: sorted out of core,
    # through the output, with the bytes of the sort in memory.
    table = make_distinct(4_000_000)
    source, target = tmp_path / "table.zav", tmp_path / "sorted.zav"
    table.tofile(source)
    calls = []
    caller = threading.get_ident()

    def progress(phase, done, total):
        calls.append((phase, done, total, threading.get_ident()))

    zavsort.sort_file(source, target, 2, 0, memory_budget=8 << 20, progress=progress)
    zavsort.sort(table, 0)
    assert target.read_bytes() == table.tobytes()
    assert calls and {c[3] for c in calls} == {caller}
    assert {c[0] for c in calls} <= {"read", "distribute", "sort", "write"}
    assert "sort" in {c[0] for c in calls}
    for phase, done, total, _ in calls:
        assert 0 <= done and (total == 0 or done <= total), (phase, done, total)
    # each phase's done never goes down
    for phase in {c[0] for c in calls}:
        dones = [c[1] for c in calls if c[0] == phase]
        assert dones == sorted(dones), phase


def test_an_exception_from_progress_stops_the_job(tmp_path):
    table = make_distinct(1_000_000)
    source, target = tmp_path / "table.zav", tmp_path / "sorted.zav"
    table.tofile(source)

    def progress(phase, done, total):
        raise LookupError("stop here")

    with pytest.raises(LookupError, match="stop here"):
        zavsort.sort_file(source, target, 2, 0, memory_budget=4 << 20, progress=progress)
    # what an interrupt leaves: nothing, or the first rows of the sorted table
    zavsort.sort(table, 0)
    left = target.read_bytes() if target.exists() else b""
    assert table.tobytes().startswith(left)


@pytest.mark.parametrize("dtype", ["<f8", "<i4"])
@pytest.mark.parametrize("descending", [False, True])
@pytest.mark.parametrize("columns,column", SHAPES)
@pytest.mark.parametrize("threads", [1, None])
def test_fortran_order_and_argsort_give_the_c_order_rows(dtype, descending, columns, column,
                                                         threads):
    for seed, rows in enumerate([0, 1, 2, 50, 20000]):
        table = property_table(dtype, rows, columns, column, seed)
        fortran = np.array(table, order="F", copy=True)
        view = table[:, ::-1]  # argsort takes any strides; its key is column -1 - column
        order = zavsort.argsort(view, -1 - column, descending=descending, threads=threads)
        sorted_rows = table[order]
        zavsort.sort(table, column, descending=descending, threads=threads)
        zavsort.sort(fortran, column - columns, descending=descending, threads=threads)
        assert order.dtype == np.int64 and order.shape == (rows,)
        assert fortran.flags.f_contiguous
        assert fortran.tobytes(order="C") == table.tobytes(), (rows, seed)
        assert sorted_rows.tobytes() == table.tobytes(), (rows, seed)


def test_argsort_leaves_the_table_and_takes_a_read_only_one():
    table = property_table("<f8", 5000, 3, 1, 9)
    before = table.copy()
    table.flags.writeable = False
    order = zavsort.argsort(table, 1)
    assert np.array_equal(np.sort(order), np.arange(5000))
    assert table.tobytes() == before.tobytes()


def test_sorts_in_place_and_returns_none():
    table = property_table("<f8", 1000, 2, 0, 3)
    address = table.__array_interface__["data"][0]
    view = table[:, :]
    assert zavsort.sort(table, 0) is None
    assert table.__array_interface__["data"][0] == address
    assert np.all(view == table) or np.isnan(table[:, 0]).any()
    assert np.shares_memory(view, table)
    keys = table[:, 0]
    numbers = keys[~np.isnan(keys)]
    assert np.all(numbers[:-1] <= numbers[1:])
    assert np.isnan(keys[len(numbers):]).all()


def test_version():
    # The project's one version number, as CMakeLists.txt names it.
    project = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    assert re.search(r"^project\(\w+ VERSION ([0-9.]+)", project, re.MULTILINE).group(1) == \
        zavsort.__version__


@pytest.mark.parametrize("function,parameters", [
    (zavsort.sort, "table, column, *, descending=False, threads=None"),
    (zavsort.argsort, "table, column, *, descending=False, threads=None"),
    (zavsort.sort_file, "input, output, columns, column, *, dtype='f8', descending=False, "
                        "threads=None, memory_budget=None, progress=None"),
])
def test_signatures_and_help(function, parameters):
    assert str(inspect.signature(function)) == f"({parameters})"
    assert function.__doc__ and function.__name__ in pydoc.render_doc(function)
    assert zavsort._core.__name__ == "zavsort._core"


def refusals():
    base = np.arange(12, dtype="<f8").reshape(6, 2)
    read_only = base.copy()
    read_only.flags.writeable = False
    return [
        ("float16", np.zeros((4, 2), dtype="<f2"), 0, TypeError),
        ("big-endian int64", np.zeros((4, 2), dtype=">i8"), 0, TypeError),
        ("big-endian", np.zeros((4, 2), dtype=">f8"), 0, TypeError),
        ("big-endian int", np.zeros((4, 2), dtype=">i4"), 0, TypeError),
        ("list", [[1.0, 2.0]], 0, TypeError),
        ("masked", np.ma.masked_array(base.copy(), mask=base > 5), 0, TypeError),
        ("1-D", np.zeros(8, dtype="<f8"), 0, ValueError),
        ("3-D", np.zeros((2, 2, 2), dtype="<f8"), 0, ValueError),
        ("column view", base[:, :1], 0, ValueError),
        ("every other row", base[::2], 0, ValueError),
        ("read-only", read_only, 0, ValueError),
        ("column past the last", base.copy(), 2, ValueError),
        ("column before the first", base.copy(), -3, ValueError),
        ("no columns", np.zeros((3, 0), dtype="<f8"), 0, ValueError),
        ("float column", base.copy(), 1.0, TypeError),
    ]


@pytest.mark.parametrize("name,table,column,error", refusals(), ids=[r[0] for r in refusals()])
def test_refusals_change_nothing(name, table, column, error):
    before = np.array(table, copy=True)
    with pytest.raises(error) as caught:
        zavsort.sort(table, column)
    assert type(caught.value) is error
    assert np.array_equal(np.asarray(table), before)
    if isinstance(table, np.ndarray) and table.dtype not in (np.dtype("<f8"), np.dtype("<i4")):
        assert ".astype('<" in str(caught.value)
    if name not in ("read-only", "every other row", "column view"):
        with pytest.raises(error):
            zavsort.argsort(table, column)


@pytest.mark.parametrize("threads,error", [(0, ValueError), (-2, ValueError), ("4", TypeError)])
def test_bad_thread_counts(threads, error):
    table = np.array([[2.0, 0], [1.0, 1]])
    with pytest.raises(error):
        zavsort.sort(table, 0, threads=threads)
    assert table[0, 0] == 2.0


def immutable_folder(folder):
    """A folder no file may be made in, even by root: read-only to its owner
    and, for root, marked immutable (chattr +i); None where neither holds."""
    folder.mkdir()
    folder.chmod(0o500)
    if os.geteuid() != 0:
        return folder
    if shutil.which("chattr") and subprocess.run(["chattr", "+i", str(folder)],
                                                 capture_output=True).returncode == 0:
        return folder
    return None


def file_failures(tmp_path):
    """(name, input, output, other arguments, exception, errno, file name)"""
    source, target = tmp_path / "in.zav", tmp_path / "out.zav"
    busy, locked = tmp_path / "busy.zav", tmp_path / "locked"
    return [
        ("missing input", tmp_path / "missing.zav", target, {}, FileNotFoundError,
         errno.ENOENT, "input"),
        ("input is a folder", tmp_path / "folder", target, {}, IsADirectoryError,
         errno.EISDIR, "input"),
        ("output folder missing", source, tmp_path / "no" / "out.zav", {}, FileNotFoundError,
         errno.ENOENT, "output"),
        ("output is a folder", source, tmp_path / "folder", {}, IsADirectoryError,
         errno.EISDIR, "output"),
        ("output may not be made", source, locked / "out.zav", {}, PermissionError,
         None, "output"),
        ("output busy", source, busy, {}, BlockingIOError, errno.EAGAIN, "output"),
        ("NUL in the input", "in\0.zav", target, {}, ValueError, None, None),
        ("NUL in the output", source, b"out\0.zav", {}, ValueError, None, None),
        ("not whole rows", source, target, {"columns": 3}, ValueError, None, None),
        ("same file", source, source, {}, ValueError, None, None),
        ("no columns", source, target, {"columns": 0}, ValueError, None, None),
        ("column past the last", source, target, {"column": 2}, ValueError, None, None),
        ("column before the first", source, target, {"column": -3}, ValueError, None, None),
        ("dtype float32", source, target, {"dtype": "f4"}, ValueError, None, None),
        ("dtype big-endian", source, target, {"dtype": ">f8"}, ValueError, None, None),
        ("no dtype at all", source, target, {"dtype": "no such"}, TypeError, None, None),
        ("budget of 0", source, target, {"memory_budget": 0}, ValueError, None, None),
        ("budget of bool", source, target, {"memory_budget": True}, TypeError, None, None),
        ("progress not callable", source, target, {"progress": 3}, TypeError, None, None),
    ]


FILE_FAILURES = [case[0] for case in file_failures(Path("/nowhere"))]


@pytest.mark.parametrize("case", FILE_FAILURES)
def test_file_failures_raise_and_change_nothing(case, tmp_path):
    name, source, target, extra, error, number, which = next(
        c for c in file_failures(tmp_path) if c[0] == case)
    table = np.array([[3.0, 0], [1.0, 1]])
    table.tofile(tmp_path / "in.zav")
    (tmp_path / "out.zav").write_bytes(b"kept")
    (tmp_path / "busy.zav").write_bytes(b"kept")
    (tmp_path / "folder").mkdir()
    arguments = {"columns": 2, "column": 0, **extra}
    holder = None
    if name == "output busy":
        fcntl = pytest.importorskip("fcntl")
        holder = open(target, "rb")
        fcntl.flock(holder, fcntl.LOCK_EX)  # the lock a job holds on its output
    if name == "output may not be made" and immutable_folder(tmp_path / "locked") is None:
        pytest.skip("no folder here is closed to root")
    try:
        with pytest.raises(error) as caught:
            zavsort.sort_file(source, target, arguments.pop("columns"), arguments.pop("column"),
                              **arguments)
    finally:
        if holder is not None:
            holder.close()
        if name == "output may not be made" and os.geteuid() == 0:
            subprocess.run(["chattr", "-i", str(tmp_path / "locked")], capture_output=True)
    raised = caught.value
    assert type(raised) is error, repr(raised)
    if which is not None:
        filename = source if which == "input" else target
        expected = number if number is not None else (errno.EACCES, errno.EPERM)
        assert raised.errno in (expected if isinstance(expected, tuple) else (expected,))
        assert raised.filename == filename
        assert raised.strerror
        assert str(raised) == f"[Errno {raised.errno}] {raised.strerror}: {filename!r}"
    assert (tmp_path / "out.zav").read_bytes() == b"kept"
    assert (tmp_path / "busy.zav").read_bytes() == b"kept"
    assert (tmp_path / "in.zav").read_bytes() == table.tobytes()


def test_an_output_another_job_writes_is_refused_untouched(tmp_path):
    fcntl = pytest.importorskip("fcntl")
    source, target = tmp_path / "in.zav", tmp_path / "out.zav"
    np.array([[3.0, 0], [1.0, 1]]).tofile(source)
    target.write_bytes(b"kept")
    with open(target, "rb") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)  # the lock a job holds on its output
        with pytest.raises(BlockingIOError) as caught:
            zavsort.sort_file(source, target, 2, 0)
        assert caught.value.filename == target
        assert target.read_bytes() == b"kept"
    zavsort.sort_file(source, target, 2, 0)
    assert target.read_bytes() == np.array([[1.0, 1], [3.0, 0]]).tobytes()


def test_other_threads_run_during_a_long_sort():
    table = np.random.default_rng(5).random((4_000_000, 2))
    stamps = []
    running = threading.Event()
    stop = threading.Event()

    def count():
        running.set()
        while not stop.is_set():
            stamps.append(time.perf_counter())

    counter = threading.Thread(target=count)
    counter.start()
    running.wait()
    started = time.perf_counter()
    zavsort.sort(table, 0, threads=1)
    ended = time.perf_counter()
    stop.set()
    counter.join()
    # Holding the lock, the sort would let the counter run only for a switch
    # interval (5 ms) at either end of the call; it must have run in its
    # middle half.
    quarter = (ended - started) / 4
    assert quarter > 0.0125, "the sort was too short to tell"
    assert any(started + quarter < stamp < ended - quarter for stamp in stamps)
    assert np.all(table[:-1, 0] <= table[1:, 0])


def test_calls_on_memory_a_sort_works_on_are_refused():
    table = make_distinct(4_000_000)
    original = table.copy()
    outcome = {}

    def sort_all():
        try:
            zavsort.sort(table, 0, threads=1)
            outcome["sorted"] = True
        except BufferError as error:  # the call below got there first
            outcome["refused"] = error

    worker = threading.Thread(target=sort_all)
    worker.start()
    refusals = []
    attempt = 0
    while worker.is_alive() and len(refusals) < 2:
        # A view that shares the first rows: sorted at once while the large
        # sort has not begun, refused while it runs; and argsort alike.
        call = zavsort.sort if attempt % 2 == 0 else zavsort.argsort
        try:
            call(table[:1000], 0)
        except BufferError as error:
            refusals.append((call, error))
        attempt += 1
    worker.join()
    assert refusals or "refused" in outcome
    if "sorted" in outcome:
        assert np.all(table[:-1, 0] < table[1:, 0])
    assert_every_row_once(table, original)  # whatever ran
    # apart, the same array sorts again, and two readers share it
    zavsort.sort(table, 0)
    assert np.array_equal(zavsort.argsort(table, 0), np.arange(len(table)))


def interrupted(call, started):
    """Runs call() while a second thread sends SIGINT to the process once
    `started` is set (the job is under way); returns the seconds from the
    signal to KeyboardInterrupt."""
    sent = []

    def send():
        started.wait(30)
        time.sleep(0.05)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    sender = threading.Thread(target=send)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            try:
                call()
            finally:
                sender.join()  # the signal, if not yet seen, raises by the end of this block
                time.sleep(0.01)
        return time.perf_counter() - sent[0]
    finally:
        sender.join()


@pytest.mark.parametrize("how", ["sort", "sort in Fortran order", "argsort"])
def test_ctrl_c_stops_a_sort_and_leaves_every_row_once(how):
    table = make_distinct(4_000_000)
    original = table.copy()
    if how == "sort in Fortran order":
        table = np.asfortranarray(table)
    call = zavsort.argsort if how == "argsort" else zavsort.sort
    started = threading.Event()
    started.set()
    seconds = interrupted(lambda: call(table, 0, threads=1), started)
    assert seconds < 3, seconds
    assert_every_row_once(table, original)


def test_ctrl_c_stops_sort_file_and_leaves_what_the_tool_leaves(tmp_path):
    table = make_distinct(4_000_000)
    source, target = tmp_path / "table.zav", tmp_path / "sorted.zav"
    table.tofile(source)
    started = threading.Event()

    def progress(phase, done, total):
        if phase == "sort" and done > 0:
            started.set()

    seconds = interrupted(lambda: zavsort.sort_file(source, target, 2, 0, threads=2,
                                                     memory_budget=8 << 20, progress=progress),
                          started)
    assert seconds < 3, seconds
    # out of core: the first rows of the sorted table, the file cut after them
    zavsort.sort(table, 0)
    left = target.read_bytes() if target.exists() else b""
    assert len(left) % 16 == 0 and len(left) < table.nbytes
    assert table.tobytes().startswith(left)
