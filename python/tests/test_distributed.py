"""zavsort.distributed: the tool's bytes from a Dask cluster of a few worker
processes with tiny budgets (so that every table takes steps, tree-driven
parts and small parts), a worker killed during a job, and the failures that
must leave the output as it was and no work file behind."""
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
zd = pytest.importorskip("zavsort.distributed")

from test_zavsort import tool_sorted  # noqa: E402

# Each worker's budget: 1 MiB over 2 threads, so a task holds parts of about
# 30000 rows of two doubles and its step windows of 4096 rows.
BUDGET = 1 << 20


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=3, threads_per_worker=2, processes=True,
                                       dashboard_address=None, silence_logs=50)
    with distributed.Client(cluster) as connected:
        yield connected
    cluster.close()


def leftovers(folder):
    return sorted(name for name in os.listdir(folder) if ".zavsort-" in name)


def organ(rows, rng):
    half = np.arange(rows // 2, dtype="<f8")
    keys = np.concatenate([half, half[::-1]])
    return np.column_stack([keys, rng.random(keys.size)])


def adversary(rows, rng):
    """Keys on which every step of the middle pivot splits off one row
    (bench/zav_gen.cpp's adversary), as 4-byte integers."""
    at = list(range(rows))
    key = [0] * rows
    largest = rows + 3
    for hi in range(rows - 1, 99, -1):
        middle = hi // 2
        key[at[middle]] = largest
        largest -= 1
        at[middle], at[hi] = at[hi], at[middle]
    for p in range(100):
        key[at[p]] = int(rng.integers(0, 4))
    return np.column_stack([np.array(key, dtype="<i4"),
                            rng.integers(-9, 9, rows).astype("<i4")])


def special_doubles(rows, rng):
    """Ties, NaNs with payloads and signs, both zeros and the infinities."""
    specials = np.array([0x7FF8000000000001, 0xFFF8000000000123, 0x7FF0000000000042,
                         0x0000000000000000, 0x8000000000000000, 0x7FF0000000000000,
                         0xFFF0000000000000], dtype="<u8").view("<f8")
    keys = rng.integers(-50, 50, rows).astype("<f8")
    mask = rng.random(rows) < 0.3
    keys[mask] = rng.choice(specials, mask.sum())
    return np.column_stack([keys, rng.random(rows), rng.random(rows)])


def distinct_specials(rows, rng):
    """Distinct keys with one NaN (a payload and the sign bit) and -0.0 among
    them (so no +0.0), and the infinities."""
    keys = rng.permutation(rows).astype("<f8") - rows // 2
    keys[keys == 0] = 1e300
    specials = np.array([0xFFF8000000000123, 0x8000000000000000, 0x7FF0000000000000,
                         0xFFF0000000000000], dtype="<u8").view("<f8")
    keys[rng.choice(rows, specials.size, replace=False)] = specials
    return np.column_stack([keys, rng.random(rows)])


def one_tie(rows, rng):
    """Distinct keys but two equal ones, next to each other."""
    table = rng.random((rows, 2))
    table[rows // 3 + 1, 0] = table[rows // 3, 0]
    return table


CASES = {
    # name: (table maker, key column, descending)
    "doubles-ties": (lambda rng: rng.integers(0, 300, (150_000, 2)).astype("<f8"), 0, False),
    "doubles-ties-decr": (lambda rng: rng.integers(0, 300, (150_000, 2)).astype("<f8"), 1, True),
    "doubles-distinct": (lambda rng: rng.random((120_000, 2)), 0, False),
    "longs-ties": (lambda rng: rng.integers(-40, 40, (200_000, 2)).astype("<i4"), 0, False),
    "longs-ties-decr": (lambda rng: rng.integers(-40, 40, (200_000, 3)).astype("<i4"), 2, True),
    "nan-payloads-zeros": (lambda rng: special_doubles(100_000, rng), 0, False),
    "nan-payloads-zeros-decr": (lambda rng: special_doubles(100_000, rng), 0, True),
    "wide": (lambda rng: rng.integers(0, 20, (12_000, 40)).astype("<f8"), 7, False),
    "organ": (lambda rng: organ(120_000, rng), 0, False),
    "organ-decr": (lambda rng: organ(120_000, rng), 0, True),
    "adversary": (lambda rng: adversary(60_000, rng), 0, False),
    "doubles-distinct-decr": (lambda rng: rng.random((120_000, 2)), 0, True),
    "longs-distinct": (lambda rng: np.column_stack([rng.permutation(150_000) - 75_000,
                                                    rng.integers(0, 9, 150_000)]).astype("<i4"),
                       0, False),
    "distinct-nan-zero-decr": (lambda rng: distinct_specials(100_000, rng), 0, True),
    "wide-distinct": (lambda rng: rng.random((15_000, 40)), 3, False),
    "one-tie": (lambda rng: one_tie(120_000, rng), 0, False),
    "tiny": (lambda rng: rng.integers(0, 3, (5, 2)).astype("<f8"), 0, False),
    "empty": (lambda rng: np.zeros((0, 2), dtype="<f8"), 0, False),
}


# The tables whose keys are distinct, and so are sorted by ranges of keys.
DISTRIBUTED = {"doubles-distinct", "doubles-distinct-decr", "longs-distinct",
               "distinct-nan-zero-decr", "wide-distinct"}


@pytest.mark.parametrize("name", sorted(CASES))
def test_the_tools_bytes(client, tmp_path, name):
    make, column, descending = CASES[name]
    table = np.ascontiguousarray(make(np.random.default_rng(len(name))))
    want = tool_sorted(table, column, descending, tmp_path)
    source, target = tmp_path / "in.zav", tmp_path / "got.zav"
    seen = []
    report = zd.sort_file(source, target, table.shape[1], column, dtype=table.dtype.str,
                          descending=descending, client=client, worker_budget=BUDGET,
                          progress=lambda phase, done, total: seen.append((phase, done, total)))
    assert target.read_bytes() == want
    assert report["distributed"] == (name in DISTRIBUTED)
    if name == "one-tie":  # found by a range's check: the steps sort the table
        assert report["ranges"] > 0 and report["steps"] > 0
    assert leftovers(tmp_path) == []
    assert seen[-1] == ("sort", table.shape[0], table.shape[0])


def worker_pids(client):
    return client.run(os.getpid)


@pytest.mark.parametrize("task", ["zavsort-", "zavsort-batch_task", "zavsort-copy_back_task",
                                  "zavsort-group_task", "zavsort-range_task"])
def test_a_worker_killed_during_the_job_gives_the_same_bytes(tmp_path, task):
    """Killed in any task of the steps, in one that sorts parts (some of them
    from the result into the first work file), in one that copies sorted
    parts back into the result, or in a task of the distribution."""
    rng = np.random.default_rng(7)
    if task in ("zavsort-", "zavsort-batch_task", "zavsort-copy_back_task"):
        table = np.concatenate([rng.integers(0, 500, (300_000, 2)).astype("<f8"),
                                organ(100_000, rng)])
    else:
        table = rng.random((400_000, 2))
    want = tool_sorted(table, 0, False, tmp_path)
    cluster = distributed.LocalCluster(n_workers=3, threads_per_worker=2, processes=True,
                                       dashboard_address=None, silence_logs=50)
    killed = []
    with distributed.Client(cluster) as client:
        pids = worker_pids(client)
        done = threading.Event()

        def kill_a_busy_worker():
            # The first worker seen running a task of the job dies in it.
            while not done.is_set() and not killed:
                for worker, keys in client.processing().items():
                    if worker in pids and any(str(k).startswith(task) for k in keys):
                        os.kill(pids[worker], signal.SIGKILL)
                        killed.append(worker)
                        break
                time.sleep(0.002)

        killer = threading.Thread(target=kill_a_busy_worker)
        killer.start()
        try:
            report = zd.sort_file(tmp_path / "in.zav", tmp_path / "got.zav", 2, 0,
                                  client=client, worker_budget=BUDGET)
        finally:
            done.set()
            killer.join()
    cluster.close()
    assert killed
    assert report["distributed"] == (task in ("zavsort-group_task", "zavsort-range_task"))
    assert (tmp_path / "got.zav").read_bytes() == want
    assert leftovers(tmp_path) == []


def test_every_task_run_twice_gives_the_same_bytes(client, tmp_path, monkeypatch):
    """Each task run once more after it has ended, before the client takes
    its value, as Dask runs one whose worker died then: no task may have
    written the rows it reads (a part sorted from the result writes to the
    other work file, and is copied back by a later task)."""
    rng = np.random.default_rng(11)
    table = np.concatenate([rng.integers(0, 400, (200_000, 2)).astype("<f8"),
                            organ(300_000, rng)])
    want = tool_sorted(table, 0, False, tmp_path)
    submit = zd._Job._submit

    def twice(self, function, *args, then, rows=0, whole=False):
        first = self.client.submit(zd._run, whole, function, *args, pure=False)
        first.result()
        first.release()
        submit(self, function, *args, then=then, rows=rows, whole=whole)

    monkeypatch.setattr(zd._Job, "_submit", twice)
    report = zd.sort_file(tmp_path / "in.zav", tmp_path / "got.zav", 2, 0, client=client,
                          worker_budget=BUDGET)
    assert report["steps"] > 0 and report["tree_parts"] > 0 and report["worker_parts"] > 0
    assert (tmp_path / "got.zav").read_bytes() == want
    assert leftovers(tmp_path) == []


def test_a_part_on_the_whole_worker_waits_for_its_tasks_and_they_for_it():
    """A sort on the whole worker starts once the tasks holding a share of
    its budget have ended, and a task that comes meanwhile waits until it has
    ended, though a share is free: the worker never keeps more than its
    budget."""
    shares = zd._Shares(3)
    entered = []

    def run(whole, name):
        taken = shares.take(whole)
        entered.append((name, shares.taken))
        time.sleep(0.05)
        shares.give_back(taken)

    held = shares.take(False)
    whole = threading.Thread(target=run, args=(True, "whole"))
    whole.start()
    while not shares.waiting:
        time.sleep(0.001)
    later = threading.Thread(target=run, args=(False, "later"))
    later.start()
    time.sleep(0.1)
    assert entered == []
    shares.give_back(held)
    whole.join()
    later.join()
    assert entered == [("whole", 3), ("later", 1)]


def test_a_missing_input_raises_and_makes_nothing(client, tmp_path):
    with pytest.raises(FileNotFoundError):
        zd.sort_file(tmp_path / "none.zav", tmp_path / "out.zav", 2, 0, client=client)
    assert os.listdir(tmp_path) == []


def test_an_output_in_a_missing_folder_raises_and_leaves_the_input(client, tmp_path):
    table = np.arange(20, dtype="<f8").reshape(10, 2)
    table.tofile(tmp_path / "in.zav")
    with pytest.raises(FileNotFoundError):
        zd.sort_file(tmp_path / "in.zav", tmp_path / "no" / "out.zav", 2, 0, client=client)
    assert (tmp_path / "in.zav").read_bytes() == table.tobytes()
    assert os.listdir(tmp_path) == ["in.zav"]


def test_a_size_of_no_whole_rows_raises(client, tmp_path):
    (tmp_path / "in.zav").write_bytes(b"\0" * 24)
    with pytest.raises(ValueError):
        zd.sort_file(tmp_path / "in.zav", tmp_path / "out.zav", 2, 0, client=client)
    assert os.listdir(tmp_path) == ["in.zav"]


def test_a_result_the_workers_cannot_write_raises_and_leaves_the_old_output(client, tmp_path):
    """The tasks find the job's result file gone (as on a share that a worker
    cannot write): the job raises the OSError and leaves the output as it was."""
    table = np.random.default_rng(3).integers(0, 100, (200_000, 2)).astype("<f8")
    table.tofile(tmp_path / "in.zav")
    (tmp_path / "out.zav").write_bytes(b"old")

    def take_the_result_away(phase, done, total):
        for name in leftovers(tmp_path):
            if name.endswith("-out"):
                os.remove(tmp_path / name)

    with pytest.raises(OSError):
        zd.sort_file(tmp_path / "in.zav", tmp_path / "out.zav", 2, 0, client=client,
                     worker_budget=BUDGET, progress=take_the_result_away)
    assert (tmp_path / "out.zav").read_bytes() == b"old"
    assert (tmp_path / "in.zav").read_bytes() == table.tobytes()
    assert leftovers(tmp_path) == []


def test_an_input_changed_during_the_job_raises_and_leaves_the_old_output(client, tmp_path):
    table = np.random.default_rng(4).integers(0, 100, (100_000, 2)).astype("<f8")
    table.tofile(tmp_path / "in.zav")
    (tmp_path / "out.zav").write_bytes(b"old")

    def touch_the_input(phase, done, total):
        if done > 0:
            os.utime(tmp_path / "in.zav", ns=(1, time.time_ns() + 10**9))

    with pytest.raises(OSError, match="changed"):
        zd.sort_file(tmp_path / "in.zav", tmp_path / "out.zav", 2, 0, client=client,
                     worker_budget=BUDGET, progress=touch_the_input)
    assert (tmp_path / "out.zav").read_bytes() == b"old"
    assert leftovers(tmp_path) == []


def start(args, **kw):
    return subprocess.Popen([sys.executable, "-m", *args], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, **kw)


def test_a_scheduler_that_goes_away_raises_and_leaves_no_output(tmp_path):
    table = np.random.default_rng(5).integers(0, 100, (400_000, 2)).astype("<f8")
    table.tofile(tmp_path / "in.zav")
    address_file = tmp_path / "scheduler.json"
    scheduler = start(["distributed.cli.dask_scheduler", "--port", "0", "--no-dashboard",
                       "--scheduler-file", str(address_file)])
    workers = []
    try:
        for _ in range(50):
            if address_file.exists() and address_file.stat().st_size > 0:
                break
            time.sleep(0.1)
        workers = [start(["distributed.cli.dask_worker", "--scheduler-file", str(address_file),
                          "--nthreads", "2", "--no-dashboard", "--no-nanny"])
                   for _ in range(2)]
        client = distributed.Client(scheduler_file=str(address_file), timeout=20)
        client.wait_for_workers(2, timeout=20)

        def stop_the_scheduler(phase, done, total):
            if done > 0 and scheduler.poll() is None:
                scheduler.kill()

        started = time.monotonic()
        with pytest.raises((zd.DistributedSortError, OSError)):
            zd.sort_file(tmp_path / "in.zav", tmp_path / "out.zav", 2, 0, client=client,
                         worker_budget=BUDGET, progress=stop_the_scheduler)
        assert time.monotonic() - started < 60
        client.close(timeout=5)
    finally:
        for process in [scheduler, *workers]:
            if process.poll() is None:
                process.kill()
            process.wait()
    assert not (tmp_path / "out.zav").exists()
    assert (tmp_path / "in.zav").read_bytes() == table.tobytes()
    assert leftovers(tmp_path) == []


def test_the_command_line_gives_the_tools_bytes(tmp_path):
    table = np.random.default_rng(11).integers(-5, 5, (50_000, 3)).astype("<i4")
    want = tool_sorted(table, 1, True, tmp_path)
    done = subprocess.run(
        [sys.executable, "-m", "zavsort.distributed", "--workers", "2", "-nvl", "2",
         "-fic", str(tmp_path / "in.zav"), "-foc", str(tmp_path / "got.zav"), "-nsl", "3",
         "-sl", "2", "-long", "-decr", "-pam", "1"],
        capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert (tmp_path / "got.zav").read_bytes() == want
    missing = subprocess.run(
        [sys.executable, "-m", "zavsort.distributed", "--workers", "1", "-fic",
         str(tmp_path / "none.zav"), "-foc", str(tmp_path / "x.zav")],
        capture_output=True, text=True, timeout=120)
    assert missing.returncode == 1
    assert missing.stdout.startswith("Chyba: ")
    assert not (tmp_path / "x.zav").exists()
