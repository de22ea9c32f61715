"""The numpy script a user would write instead of zav-sort.

    numpy_sort.py IN OUT NSL SL f8|i4 [decr] [stable]

With decr the rows go in descending order of their keys (the ascending order
reversed, which is the descending order wherever the keys are distinct). With
stable the sort is numpy's stable one (a merge sort that finds runs, or a
radix sort for small integers) in place of its default introsort.
"""
import sys

import numpy as np

fic, foc, nsl, sl, kind = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
table = np.fromfile(fic, dtype="<" + kind).reshape(-1, nsl)
words = sys.argv[6:]
order = np.argsort(table[:, sl - 1], kind="stable" if "stable" in words else None)
if "decr" in words:
    order = order[::-1]
table.take(order, axis=0).tofile(foc)
