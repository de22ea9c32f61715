"""zavsort.sort on every kind of number it takes: little-endian integers of
1, 2, 4 and 8 bytes, signed and unsigned, and floats of 4 and 8 bytes, in
both directions, against the plain procedure written here from the order's
definition (NaN keys after every number in both directions, NaNs equal to
each other, -0.0 equal to 0.0), on keys with ties, the extremes of each
kind and NaNs with payloads, whose bytes must be kept."""
import math

import numpy as np
import pytest

import zavsort

DTYPES = ["<i1", "<i2", "<i4", "<i8", "<u1", "<u2", "<u4", "<u8", "<f4", "<f8"]


def before(x, y, descending):
    if math.isnan(y):
        return not math.isnan(x)
    if math.isnan(x):
        return False
    return x > y if descending else x < y


def plain_order(keys, descending):
    """The row order the plain procedure gives: the middle row's key as
    pivot, scans from both ends, an exchange where the scans stop unless
    they stand on one row, then both parts."""
    order = list(range(len(keys)))
    parts = [(0, len(keys) - 1)]
    while parts:
        lo, hi = parts.pop()
        if lo >= hi:
            continue
        pivot = keys[order[lo + (hi - lo) // 2]]
        i, j = lo, hi
        while i <= j:
            while before(keys[order[i]], pivot, descending):
                i += 1
            while before(pivot, keys[order[j]], descending):
                j -= 1
            if i > j:
                break
            if i != j:
                order[i], order[j] = order[j], order[i]
            i += 1
            j -= 1
        parts += [(lo, j), (i, hi)]
    return order


def specials(dtype):
    """The kind's extremes and a few ordinary values; for floats also both
    zeros, infinities, subnormals and NaNs with payloads of either sign."""
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        values = [info.min, info.max, info.min + 1, info.max - 1, 0, 1, 2]
        if dtype.kind == "i":
            values += [-1, -2]
        return np.array(values, dtype=dtype)
    bits = np.dtype("<u%d" % dtype.itemsize)
    if dtype.itemsize == 4:
        nans = [0x7fc00001, 0xffc05a5a, 0x7f800001]
    else:
        nans = [0x7ff8000000000001, 0xfff8000000005a5a, 0x7ff0000000000001]
    info = np.finfo(dtype)
    numbers = np.array([0.0, -0.0, np.inf, -np.inf, info.max, -info.max, info.smallest_subnormal,
                        -info.smallest_subnormal, 1.0, -1.0, 1.0], dtype=dtype)
    return np.concatenate([numbers, np.array(nans, dtype=bits).view(dtype)])


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("descending", [False, True])
@pytest.mark.parametrize("threads", [1, None])
def test_every_kind_sorts_like_the_plain_procedure(dtype, descending, threads):
    dtype = np.dtype(dtype)
    random = np.random.default_rng(len(dtype.str) * 7 + dtype.itemsize + descending)
    pool = specials(dtype)
    for rows, columns, column in [(2, 1, 0), (7, 2, 1), (600, 3, 1), (3000, 1, 0)]:
        table = random.integers(0, 256, (rows, columns * dtype.itemsize),
                                dtype=np.uint8).view(dtype)
        table[:, column] = pool[random.integers(0, len(pool), rows)]
        keys = [float(k) if dtype.kind == "f" else int(k) for k in table[:, column]]
        expected = table[plain_order(keys, descending)].tobytes()
        zavsort.sort(table, column, descending=descending, threads=threads)
        assert table.tobytes() == expected, (rows, columns, column)


@pytest.mark.parametrize("dtype", ["<i2", "<i4", "<i8", "<u2", "<u4", "<u8", "<f4", "<f8"])
def test_distinct_keys_take_their_one_order(dtype):
    """Distinct keys have one sorted order, numpy's too."""
    dtype = np.dtype(dtype)
    random = np.random.default_rng(5)
    rows = 60000
    keys = random.permutation(rows) - (rows // 2 if dtype.kind != "u" else 0)
    table = np.empty((rows, 3), dtype=dtype)
    table[:, 0] = random.integers(0, 100, rows)
    table[:, 1] = keys
    table[:, 2] = random.integers(0, 100, rows)
    for descending in [False, True]:
        order = np.argsort(table[:, 1], kind="stable")
        expected = table[order[::-1] if descending else order].tobytes()
        zavsort.sort(table, 1, descending=descending)
        assert table.tobytes() == expected


@pytest.mark.parametrize("dtype", ["<i1", "<i2", "<i4", "<f4", "<i8", "<f8"])
@pytest.mark.parametrize("threads", [1, None])
def test_many_rows_in_shares_give_the_sorts_rows(dtype, threads):
    """Past the first 65536 rows argsort's (key, row number) entries of each
    width give up their numbers to the int64 order in shares, and Fortran
    order's columns are gathered and copied back in shares."""
    dtype = np.dtype(dtype)
    random = np.random.default_rng(dtype.itemsize * 3 + (threads or 0))
    rows = 300_000
    table = random.integers(0, 100, (rows, 3)).astype(dtype)
    pool = specials(dtype)
    table[::5, 1] = pool[random.integers(0, len(pool), len(table[::5]))]
    fortran = np.asfortranarray(table)
    order = zavsort.argsort(table, 1, threads=threads)
    assert np.array_equal(np.sort(order), np.arange(rows))
    expected = table[order].tobytes()
    zavsort.sort(table, 1, threads=threads)
    assert table.tobytes() == expected
    zavsort.sort(fortran, 1, threads=threads)
    assert fortran.flags.f_contiguous and fortran.tobytes(order="C") == expected
