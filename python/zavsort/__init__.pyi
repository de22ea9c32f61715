# The types of the package zavsort (see __init__.py); `python3 -m
# mypy.stubtest zavsort` holds them to the package as it runs.
import os
from typing import Any, Callable, SupportsIndex

import numpy as np
import numpy.typing as npt

__all__ = ["sort", "argsort", "sort_file", "__version__"]

__version__: str

_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]

def sort(
    table: npt.NDArray[Any],
    column: SupportsIndex,
    *,
    descending: bool = ...,
    threads: SupportsIndex | None = ...,
) -> None: ...
def argsort(
    table: npt.NDArray[Any],
    column: SupportsIndex,
    *,
    descending: bool = ...,
    threads: SupportsIndex | None = ...,
) -> npt.NDArray[np.int64]: ...
def sort_file(
    input: _Path,
    output: _Path,
    columns: SupportsIndex,
    column: SupportsIndex,
    *,
    dtype: npt.DTypeLike = ...,
    descending: bool = ...,
    threads: SupportsIndex | None = ...,
    memory_budget: SupportsIndex | None = ...,
    progress: Callable[[str, int, int], object] | None = ...,
) -> None: ...
