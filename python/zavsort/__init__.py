"""Sorts the rows of a table of numbers by one column, exactly as zav-sort
does: numpy arrays in place (``sort``), their row order (``argsort``) and
table files from file to file (``sort_file``).

The work runs in the extension ``zavsort._core`` without the interpreter's
lock; these functions give it plain signatures for ``help()`` and
``inspect.signature``."""
from . import _core

__all__ = ["sort", "argsort", "sort_file", "__version__"]

__version__ = _core.__version__


def sort(table, column, *, descending=False, threads=None):
    """Sorts the rows of the 2-D numpy array ``table`` in place by column
    ``column`` (counted from 0; a negative one counts from the end), with
    zav-sort's exact bytes and its order of equal keys. Returns None.

    ``table``: writable, little-endian, of dtype float64 or int32 (the
    tool's kinds) or int8, int16, int64, uint8 to uint64 or float32 (the
    library's), C order or Fortran order (sorted column by column, through
    one column's buffer and 8 bytes a row). ``threads=None`` takes the
    tool's default count (the processors this process may run on, at most
    64).
    Ctrl-C raises KeyboardInterrupt within about a second and leaves every
    row in the array exactly once."""
    _core.sort(table, column, descending, threads)


def argsort(table, column, *, descending=False, threads=None):
    """The int64 row order that ``sort(table, column, ...)`` applies:
    ``table[argsort(table, column)]`` has the rows ``sort`` gives, equal keys
    in the same order. ``table`` is any 2-D array of a kind ``sort`` takes,
    also a read-only one or a view; it is not changed."""
    return _core.argsort(table, column, descending, threads)


def sort_file(input, output, columns, column, *, dtype="f8", descending=False, threads=None,
              memory_budget=None, progress=None):
    """zav-sort's job from file to file: reads the ZAV table ``input`` of
    ``columns`` columns of ``dtype`` (anything ``numpy.dtype()`` takes:
    float64 or int32), sorts its rows by ``column`` (a negative one counts
    from the end) and writes them to ``output``. Prints nothing.

    ``memory_budget``: the most bytes the job keeps in memory (a table
    larger than that is sorted out of core, with the same bytes), or None
    for the tool's default. ``progress``: called on the calling thread as
    ``progress(phase, done, total)``, phase one of 'read', 'distribute',
    'sort' and 'write', done and total in bytes (total 0 when unknown).
    An OS failure raises the OSError subclass of its errno, with the file
    name; Ctrl-C raises KeyboardInterrupt and leaves the output as the
    tool's interrupt leaves it."""
    _core.sort_file(input, output, columns, column, dtype, descending, threads, memory_budget,
                    progress)
