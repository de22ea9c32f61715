# The types of the extension zavsort._parts (parts_module.cpp), the pieces
# of a sort shared out among processes that zavsort.distributed's tasks run;
# `python3 -m mypy.stubtest zavsort` holds them to the extension.
import numpy as np
import numpy.typing as npt

DOUBLE: int
INT32: int

def step(
    source: str,
    target: str,
    kind: int,
    columns: int,
    key_column: int,
    descending: bool,
    lo: int,
    hi: int,
    budget: int,
    threads: int = ...,
) -> tuple[int, int]: ...
def sort(
    source: str,
    target: str,
    kind: int,
    columns: int,
    key_column: int,
    descending: bool,
    lo: int,
    hi: int,
    budget: int,
    threads: int = ...,
    work: str = ...,
) -> None: ...
def copy(source: str, target: str, kind: int, columns: int, lo: int, hi: int) -> None: ...
def stop_blocks(arg0: int, /) -> tuple[int, int]: ...
def count_stops(
    arg0: str,
    arg1: int,
    arg2: int,
    arg3: int,
    arg4: bool,
    arg5: int,
    arg6: int,
    arg7: int,
    arg8: int,
    /,
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]: ...
def find_stop(
    arg0: str,
    arg1: int,
    arg2: int,
    arg3: int,
    arg4: bool,
    arg5: int,
    arg6: int,
    arg7: bool,
    arg8: int,
    arg9: int,
    arg10: int,
    /,
) -> int: ...
def share(
    arg0: str,
    arg1: str,
    arg2: int,
    arg3: int,
    arg4: int,
    arg5: bool,
    arg6: int,
    arg7: int,
    arg8: int,
    arg9: int,
    arg10: int,
    arg11: int,
    arg12: int,
    arg13: int,
    /,
) -> None: ...
def finish_step(
    arg0: str,
    arg1: str,
    arg2: int,
    arg3: int,
    arg4: int,
    arg5: bool,
    arg6: int,
    arg7: int,
    arg8: int,
    arg9: int,
    arg10: int,
    /,
) -> tuple[int, int]: ...
def splitters(
    arg0: str,
    arg1: int,
    arg2: int,
    arg3: int,
    arg4: bool,
    arg5: int,
    arg6: int,
    arg7: int,
    /,
) -> tuple[bool, npt.NDArray[np.uint64]]: ...
def group(
    arg0: str,
    arg1: str,
    arg2: int,
    arg3: int,
    arg4: int,
    arg5: bool,
    arg6: int,
    arg7: int,
    arg8: npt.NDArray[np.uint64],
    /,
) -> npt.NDArray[np.int64]: ...
def sort_range(
    source: str,
    target: str,
    kind: int,
    columns: int,
    key_column: int,
    descending: bool,
    lo: int,
    hi: int,
    budget: int,
    pieces: npt.NDArray[np.int64],
    work: str,
) -> bool: ...
def fits(kind: int, columns: int, rows: int, budget: int) -> bool: ...
def leeway(rows: int) -> int: ...
def leeway_after(leeway: int, lo: int, hi: int, i: int, j: int) -> int: ...
def takes_tree(leeway: int, rows: int) -> bool: ...
