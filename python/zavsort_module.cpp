// The extension zavsort._core: the engine's C interface (zav_sort.h) for
// numpy arrays and table files. Every refusal raises before anything is
// touched. The work runs without the interpreter's lock on a worker thread,
// while the calling thread looks for signals (Ctrl-C) every 50 ms, hands
// the job's progress to Python and cancels the job when asked; other Python
// threads keep running meanwhile. The package zavsort (zavsort/__init__.py)
// gives these functions their plain Python signatures.
#include "platform/memory_advice.h"
#include "zav_sort.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace zav_sort {
namespace {

// ---- Arguments ----

// str(value), as Python gives it.
std::string text_of(py::handle value) {
    return py::str(value).cast<std::string>();
}

// The element kind of a numpy dtype the engine sorts as it is: little-endian
// ('<' or, on a little-endian host, native '='; '|' for one byte) signed and
// unsigned integers of 1, 2, 4 and 8 bytes and floats of 4 and 8 bytes; -1
// for any other.
int kind_of(const py::dtype& dtype) {
    const char order = dtype.byteorder();
    const bool little = order == '<' || order == '|' ||
                        (order == '=' && std::endian::native == std::endian::little);
    if (!little)
        return -1;
    const char kind = dtype.kind();
    const int kinds_by_width[3][4] = {
        // 1, 2, 4, 8 bytes
        {ZAV_SORT_INT8, ZAV_SORT_INT16, ZAV_SORT_INT32, ZAV_SORT_INT64},
        {ZAV_SORT_UINT8, ZAV_SORT_UINT16, ZAV_SORT_UINT32, ZAV_SORT_UINT64},
        {-1, -1, ZAV_SORT_FLOAT32, ZAV_SORT_DOUBLE},
    };
    const int group = kind == 'i' ? 0 : kind == 'u' ? 1 : kind == 'f' ? 2 : -1;
    const py::ssize_t width = dtype.itemsize();
    const int place = width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : width == 8 ? 3 : -1;
    return group < 0 || place < 0 ? -1 : kinds_by_width[group][place];
}

// The dtypes kind_of takes, by their names ("float64, int32").
std::string sorted_dtype_names() {
    static const char* const candidates[] = {"<f8", "<f4", "<i8", "<i4", "<i2",
                                             "<i1", "<u8", "<u4", "<u2", "<u1"};
    std::string names;
    for (const char* candidate : candidates) {
        const py::dtype dtype(candidate);
        if (kind_of(dtype) < 0)
            continue;
        if (!names.empty())
            names += ", ";
        names += text_of(dtype);
    }
    return names;
}

// The dtype to suggest converting `dtype` to: the same one in little-endian
// order, else one that kind_of takes of the same family, else float64.
std::string suggested_dtype(const py::dtype& dtype) {
    const py::dtype little = dtype.attr("newbyteorder")("<").cast<py::dtype>();
    if (kind_of(little) >= 0)
        return text_of(little.attr("str"));
    static const char* const families[] = {"<i4", "<i8", "<i2", "<i1", "<u4",
                                           "<u8", "<u2", "<u1", "<f8", "<f4"};
    for (const char* candidate : families) {
        const py::dtype other(candidate);
        if (other.kind() == dtype.kind() && kind_of(other) >= 0)
            return candidate;
    }
    return "<f8";
}

// The text of a dtype: its name, and its code where that says more ('>f8').
std::string dtype_text(const py::dtype& dtype) {
    const std::string name = text_of(dtype);
    const std::string code = text_of(dtype.attr("str"));
    return name == code ? name : name + " (" + code + ")";
}

[[noreturn]] void refuse_table_dtype(const py::dtype& dtype) {
    throw py::type_error("table has dtype " + dtype_text(dtype) + "; zavsort sorts " +
                         sorted_dtype_names() +
                         " as stored, little-endian: sort a converted copy, e.g. table.astype('" +
                         suggested_dtype(dtype) + "')");
}

// An integer argument: a Python int or anything with __index__ (numpy's
// integers), not a bool.
long long integer_of(const py::object& value, const char* what) {
    if (py::isinstance<py::bool_>(value))
        throw py::type_error(std::string(what) + " must be an int, not bool");
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) {
        PyErr_Clear();
        throw py::type_error(std::string(what) + " must be an int, not " +
                             text_of(py::type::handle_of(value).attr("__name__")));
    }
    const long long result = PyLong_AsLongLong(index.ptr());
    if (result == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::value_error(std::string(what) + " is out of range");
    }
    return result;
}

// The thread count for the C interface: None is its 0, the job's default;
// a count is at least 1, and any above what an int holds asks as many as
// INT_MAX does (the job takes counts above its most as its most).
int threads_of(const py::object& threads) {
    if (threads.is_none())
        return 0;
    const long long count = integer_of(threads, "threads");
    if (count < 1)
        throw py::value_error("threads must be at least 1, got " + std::to_string(count));
    return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

// The key column counted from 0; a negative one counts from the end, as a
// numpy index does.
std::int64_t column_of(const py::object& column, std::int64_t columns) {
    const long long value = integer_of(column, "column");
    const long long counted = value < 0 ? value + columns : value;
    if (counted < 0 || counted >= columns)
        throw py::value_error("column " + std::to_string(value) + " is out of range for " +
                              std::to_string(columns) + " columns");
    return counted;
}

// A file name as the C interface takes it: str, bytes or os.PathLike,
// encoded as the file system wants; a NUL in it is refused, as open() does.
std::string path_of(const py::object& name) {
    const std::string path = py::module_::import("os").attr("fsencode")(name).cast<std::string>();
    if (path.find('\0') != std::string::npos)
        throw py::value_error("embedded null byte in the file name " +
                              py::repr(name).cast<std::string>());
    return path;
}

// The memory budget in bytes: None for the tool's default (0 to the C
// interface), else at least 1.
std::size_t memory_budget_of(const py::object& budget) {
    if (budget.is_none())
        return 0;
    const long long bytes = integer_of(budget, "memory_budget");
    if (bytes < 1)
        throw py::value_error("memory_budget must be at least 1 byte, got " +
                              std::to_string(bytes));
    return static_cast<std::size_t>(bytes);
}

// A 2-D array of a kind the engine sorts; masked arrays are refused, since
// their masks would not follow the rows.
py::array table_of(const py::object& table, int& kind) {
    if (py::isinstance(table, py::module_::import("numpy.ma").attr("MaskedArray")))
        throw py::type_error(
            "table is a masked array, whose mask would not follow the rows: sort "
            "table.filled(...) or the rows of table.data and table.mask by argsort");
    if (!py::isinstance<py::array>(table))
        throw py::type_error("table must be a numpy array, not " +
                             text_of(py::type::handle_of(table).attr("__name__")));
    py::array array = py::reinterpret_borrow<py::array>(table);
    kind = kind_of(array.dtype());
    if (kind < 0)
        refuse_table_dtype(array.dtype());
    if (array.ndim() != 2)
        throw py::value_error("table must have 2 dimensions, not " + std::to_string(array.ndim()));
    return array;
}

// Sets Python's MemoryError and throws the exception that carries the pending error back to the
// interpreter, so the lock must be held.
[[noreturn]] void raise_memory_error() {
    PyErr_NoMemory();
    throw py::error_already_set();
}

// ---- Arrays being worked on ----

// The bytes of the arrays that calls are working on, so that a second call
// on memory that a running sort writes (or a sort on memory that a running
// call reads) is refused instead of scrambling the rows.
struct BusyRange {
    std::uintptr_t lo = 0;
    std::uintptr_t hi = 0; // one past the last byte
    bool writes = false;
};

std::mutex busy_mutex;
std::vector<BusyRange> busy_ranges;

// The bytes an array's elements lie in, whatever its strides.
BusyRange range_of(const py::array& array, bool writes) {
    auto lo = reinterpret_cast<std::uintptr_t>(array.data());
    auto hi = lo;
    for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
        if (array.shape(axis) == 0)
            return BusyRange{lo, lo, writes};
        const auto reach =
            static_cast<std::intptr_t>(array.strides(axis)) * (array.shape(axis) - 1);
        if (reach < 0)
            lo -= static_cast<std::uintptr_t>(-reach);
        else
            hi += static_cast<std::uintptr_t>(reach);
    }
    return BusyRange{lo, hi + static_cast<std::uintptr_t>(array.itemsize()), writes};
}

// Holds a range in busy_ranges for one call and gives it back on every path.
class BusyClaim {
  public:
    explicit BusyClaim(const BusyRange& range) : range_(range) {
        if (range.lo == range.hi)
            return;
        const std::lock_guard<std::mutex> lock(busy_mutex);
        for (const BusyRange& other : busy_ranges)
            if (other.lo < range.hi && range.lo < other.hi && (other.writes || range.writes))
                throw py::buffer_error(
                    "zavsort: another call is sorting this array, or reading it while this "
                    "call would sort it (they share memory); wait for it to end");
        busy_ranges.push_back(range);
        held_ = true;
    }
    BusyClaim(const BusyClaim&) = delete;
    BusyClaim& operator=(const BusyClaim&) = delete;
    ~BusyClaim() {
        if (!held_)
            return;
        const std::lock_guard<std::mutex> lock(busy_mutex);
        for (auto it = busy_ranges.begin(); it != busy_ranges.end(); ++it)
            if (it->lo == range_.lo && it->hi == range_.hi && it->writes == range_.writes) {
                busy_ranges.erase(it);
                break;
            }
    }

  private:
    BusyRange range_;
    bool held_ = false;
};

// ---- Running a job ----

// What a job's callbacks share with the calling thread, whose interpreter
// they use: the progress callable (or None) and the first exception that a
// signal handler (Ctrl-C's KeyboardInterrupt) or the progress raised, which
// cancels the job and is raised once it has stopped.
struct JobWatch {
    py::object progress = py::none();
    py::object type, value, trace;

    bool raised() const { return static_cast<bool>(type); }
    // Takes the interpreter's pending exception.
    void take_error() {
        PyObject *taken_type, *taken_value, *taken_trace;
        PyErr_Fetch(&taken_type, &taken_value, &taken_trace);
        type = py::reinterpret_steal<py::object>(taken_type);
        value = py::reinterpret_steal<py::object>(taken_value);
        trace = py::reinterpret_steal<py::object>(taken_trace);
    }
    // Raises the exception taken, if any.
    void raise_taken() {
        if (!raised())
            return;
        PyErr_Restore(type.release().ptr(), value.release().ptr(), trace.release().ptr());
        throw py::error_already_set();
    }
};

// The cancel callback, asked on the calling thread about every 20 ms: runs
// the signal handlers.
int cancel_requested(void* context) {
    auto* watch = static_cast<JobWatch*>(context);
    const py::gil_scoped_acquire locked;
    if (!watch->raised() && PyErr_CheckSignals() != 0)
        watch->take_error();
    return watch->raised() ? 1 : 0;
}

const char* phase_name(int phase) {
    switch (phase) {
    case ZAV_SORT_PHASE_READ:
        return "read";
    case ZAV_SORT_PHASE_DISTRIBUTE:
        return "distribute";
    case ZAV_SORT_PHASE_SORT:
        return "sort";
    case ZAV_SORT_PHASE_WRITE:
        return "write";
    default:
        return "job";
    }
}

// The progress callback, on the calling thread: progress(phase, done, total).
void tell_progress(void* context, int phase, std::int64_t done, std::int64_t total) {
    auto* watch = static_cast<JobWatch*>(context);
    const py::gil_scoped_acquire locked;
    if (watch->raised())
        return;
    PyObject* answer =
        PyObject_CallFunction(watch->progress.ptr(), "sLL", phase_name(phase),
                              static_cast<long long>(done), static_cast<long long>(total));
    if (answer == nullptr)
        watch->take_error();
    else
        Py_DECREF(answer);
}

// Jobs on fewer bytes than this end within milliseconds: they run on the
// calling thread, unwatched.
constexpr std::int64_t quick_bytes = 1 << 20;

// The options of a job; watched (Ctrl-C, progress) unless `quick`.
zav_sort_options options_of(int kind, std::int64_t columns, std::int64_t key, bool descending,
                            int threads, JobWatch& watch, bool quick) {
    zav_sort_options options = ZAV_SORT_OPTIONS_INIT;
    options.kind = kind;
    options.descending = descending ? 1 : 0;
    options.columns = columns;
    options.key_column = key;
    options.threads = threads;
    if (!quick) {
        options.cancel = &cancel_requested;
        if (!watch.progress.is_none())
            options.progress = &tell_progress;
        options.context = &watch;
    }
    return options;
}

// Sorts rows of `width`-byte elements in place, without the interpreter's
// lock.
int sort_rows(void* data, int kind, std::int64_t width, std::int64_t rows, std::int64_t columns,
              std::int64_t key, bool descending, int threads, JobWatch& watch) {
    const bool quick = rows * columns * width < quick_bytes;
    const zav_sort_options options =
        options_of(kind, columns, key, descending, threads, watch, quick);
    const py::gil_scoped_release unlocked;
    return zav_sort_rows_ex(rows > 0 ? data : nullptr, rows, &options, nullptr);
}

void raise_status(int status) {
    if (status == ZAV_SORT_ERROR_MEMORY)
        raise_memory_error();
    if (status != ZAV_SORT_OK)
        throw std::runtime_error(std::string("zavsort: ") + zav_sort_status_text(status));
}

// ---- The row order through (key, row number) entries ----

// The order of equal keys that the engine gives depends on the key column
// alone: the plain procedure that fixes it compares keys and moves whole
// rows, whatever else they hold. So a table of entries, each a row's key
// followed by its number (bytes that the engine moves as they are and never
// compares), sorted by that key, holds in its number column the very order
// that the engine gives the table itself. The entries are as narrow as the
// engine's rows can be: the key and its number in whole elements of the
// key's kind, the number in 4 bytes where the key is 4 bytes wide and the
// rows are fewer than 2^32 (8-byte entries), else in 8 (16 bytes for a
// double's).
struct RowOrderBuffer {
    unsigned char* bytes = nullptr;
    RowOrderBuffer() = default;
    RowOrderBuffer(const RowOrderBuffer&) = delete;
    RowOrderBuffer& operator=(const RowOrderBuffer&) = delete;
    ~RowOrderBuffer() { std::free(bytes); }
    unsigned char* release() { return std::exchange(bytes, nullptr); }
};

std::int64_t number_width(std::int64_t width, std::int64_t rows) {
    return width == 4 && rows <= std::int64_t{UINT32_MAX} ? 4 : 8;
}

// Runs part(0) .. part(parts - 1), each on a thread of its own where one can
// be had, and waits for them all.
void run_parts(int parts, const std::function<void(int)>& part) {
    std::vector<std::thread> helpers;
    for (int index = 1; index < parts; ++index) {
        try {
            helpers.emplace_back(part, index);
        } catch (const std::system_error&) {
            part(index);
        }
    }
    part(0);
    for (std::thread& helper : helpers)
        helper.join();
}

// How many threads share a pass over the rows that memory's speed bounds:
// up to `threads` (0: the machine's), at most 8, one per 64Ki rows.
int pass_threads(int threads, std::int64_t rows) {
    const int machine = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
    const int most = std::min(threads == 0 ? machine : threads, 8);
    return static_cast<int>(std::min<std::int64_t>(most, rows / 65536 + 1));
}

// The entries of the key column (at `keys`, `stride` bytes apart): each
// key followed by its row's number in `numbers` bytes; on up to `threads`.
void fill_entries(const unsigned char* keys, std::int64_t stride, std::int64_t rows,
                  std::int64_t width, std::int64_t numbers, unsigned char* entries, int threads) {
    const py::gil_scoped_release unlocked;
    const std::int64_t entry = width + numbers;
    const int parts = pass_threads(threads, rows);
    run_parts(parts, [&](int part) {
        for (std::int64_t row = rows * part / parts; row < rows * (part + 1) / parts; ++row) {
            unsigned char* at = entries + row * entry;
            std::memcpy(at, keys + row * stride, static_cast<std::size_t>(width));
            if (numbers == 4) {
                const auto number = static_cast<std::uint32_t>(row);
                std::memcpy(at + width, &number, 4);
            } else {
                std::memcpy(at + width, &row, 8);
            }
        }
    });
}

// The rows whose numbers take_row_numbers moves one after another, in order,
// before it shares the rest out in waves.
constexpr std::int64_t first_taken_rows = 1 << 16;

// The sorted entries' row numbers as int64, at the start of their buffer,
// on up to `threads`. Row i's number goes to bytes 8i..8i+7, which lie in
// entries i and before it (an entry is at least 8 bytes wide), so one row
// after another in order each entry is read before anything lands on it.
// Past the first rows the numbers go in waves: a wave takes rows from
// `done` to where its numbers end at the first byte of entry `done`, so that
// they land only in entries the waves before have read, and its rows are
// shared out among the threads. Entries of 8 bytes each take their own
// number's place: all their rows are one wave.
void take_row_numbers(std::int64_t rows, std::int64_t width, std::int64_t numbers,
                      unsigned char* entries, int threads) {
    const std::int64_t entry = width + numbers;
    const auto take = [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t row = lo; row < hi; ++row) {
            std::int64_t number;
            if (numbers == 4) {
                std::uint32_t narrow;
                std::memcpy(&narrow, entries + row * entry + width, 4);
                number = narrow;
            } else {
                std::memcpy(&number, entries + row * entry + width, 8);
            }
            std::memcpy(entries + row * 8, &number, 8);
        }
    };
    std::int64_t done = entry == 8 ? 0 : std::min(rows, first_taken_rows);
    take(0, done);
    const int parts = pass_threads(threads, rows);
    while (done < rows) {
        const std::int64_t end = entry == 8 ? rows : std::min(rows, done * entry / 8);
        run_parts(parts, [&](int part) {
            take(done + (end - done) * part / parts, done + (end - done) * (part + 1) / parts);
        });
        done = end;
    }
}

// Sorts entries of the key column (at `keys`, `stride` bytes apart) in a
// buffer of rows * (width + number_width) + `spare_bytes` bytes; on success
// its first rows * 8 bytes hold the int64 row numbers in the engine's order
// and the rest is free for the caller. Entries are at least 8 bytes wide, so
// entry i's number can become the int64 at bytes 8i..8i+7: that never
// reaches an entry still to be read (entry i + 1 starts at or past 8i + 8).
int sorted_row_order(const unsigned char* keys, std::int64_t stride, std::int64_t rows, int kind,
                     std::int64_t width, bool descending, int threads, std::size_t spare_bytes,
                     JobWatch& watch, RowOrderBuffer& order) {
    const std::int64_t numbers = number_width(width, rows);
    const std::int64_t entry = width + numbers;
    const std::size_t bytes = static_cast<std::size_t>(rows * entry) + spare_bytes;
    order.bytes = static_cast<unsigned char*>(std::malloc(bytes));
    if (order.bytes == nullptr)
        return ZAV_SORT_ERROR_MEMORY;
    // Every page of the buffer is new: huge pages take far fewer faults.
    advise_huge_pages(order.bytes, bytes);
    fill_entries(keys, stride, rows, width, numbers, order.bytes, threads);
    const int status =
        sort_rows(order.bytes, kind, width, rows, entry / width, 0, descending, threads, watch);
    if (status != ZAV_SORT_OK)
        return status;
    const py::gil_scoped_release unlocked;
    take_row_numbers(rows, width, numbers, order.bytes, threads);
    return ZAV_SORT_OK;
}

// Puts the rows of a Fortran-order table into the order `order` gives,
// column by column through the one column buffer `spare`, on pass_threads
// threads, each of which owns one share of the rows in every column and of
// the buffer. A column is gathered into the buffer in one round and copied
// back in the next, share by share, while the next column is gathered: the
// threads of a round each copy back their own share first, so the buffer
// is free for their share of the next column, which no copy touches.
void apply_order_by_columns(unsigned char* data, std::int64_t rows, std::int64_t columns,
                            std::int64_t width, std::int64_t column_stride,
                            const std::int64_t* order, unsigned char* spare, int threads) {
    const int parts = pass_threads(threads, rows);
    for (std::int64_t column = 0; column <= columns; ++column) {
        run_parts(parts, [&](int part) {
            const std::int64_t lo = rows * part / parts;
            const std::int64_t hi = rows * (part + 1) / parts;
            if (column > 0)
                std::memcpy(data + (column - 1) * column_stride + lo * width, spare + lo * width,
                            static_cast<std::size_t>((hi - lo) * width));
            if (column == columns)
                return;
            const unsigned char* cells = data + column * column_stride;
            for (std::int64_t row = lo; row < hi; ++row)
                std::memcpy(spare + row * width, cells + order[row] * width,
                            static_cast<std::size_t>(width));
        });
    }
}

// ---- The module's functions ----

void sort_array(const py::object& table, const py::object& column, bool descending,
                const py::object& threads) {
    int kind;
    py::array array = table_of(table, kind);
    const bool c_order = (array.flags() & py::array::c_style) != 0;
    const bool fortran_order = !c_order && (array.flags() & py::array::f_style) != 0;
    if (!c_order && !fortran_order)
        throw py::value_error("table must be C-contiguous or Fortran-contiguous "
                              "(a copy would be sorted instead)");
    if (!array.writeable())
        throw py::value_error("table is read-only");
    const std::int64_t rows = array.shape(0);
    const std::int64_t columns = array.shape(1);
    const std::int64_t key = column_of(column, columns);
    const int thread_count = threads_of(threads);
    const std::int64_t width = array.itemsize();
    const BusyClaim claim(range_of(array, true));
    auto* data = static_cast<unsigned char*>(array.mutable_data());
    JobWatch watch;
    int status = ZAV_SORT_OK;
    if (c_order) {
        status = sort_rows(data, kind, width, rows, columns, key, descending, thread_count, watch);
    } else if (rows > 1) {
        // The column buffer follows the row numbers: in the entries' room
        // where they are wider than 8 bytes, else past them.
        const std::int64_t column_stride = array.strides(1);
        const std::int64_t entry = width + number_width(width, rows);
        const auto spare_bytes =
            static_cast<std::size_t>(std::max<std::int64_t>(0, rows * (8 + width - entry)));
        RowOrderBuffer order;
        status = sorted_row_order(data + key * column_stride, width, rows, kind, width, descending,
                                  thread_count, spare_bytes, watch, order);
        // A cancelled sort leaves the rows as they were.
        if (status == ZAV_SORT_OK && !watch.raised()) {
            const py::gil_scoped_release unlocked;
            apply_order_by_columns(data, rows, columns, width, column_stride,
                                   reinterpret_cast<const std::int64_t*>(order.bytes),
                                   order.bytes + rows * 8, thread_count);
        }
    }
    watch.raise_taken();
    raise_status(status);
}

py::array argsort_array(const py::object& table, const py::object& column, bool descending,
                        const py::object& threads) {
    int kind;
    py::array array = table_of(table, kind);
    const std::int64_t rows = array.shape(0);
    const std::int64_t columns = array.shape(1);
    const std::int64_t key = column_of(column, columns);
    const int thread_count = threads_of(threads);
    const std::int64_t width = array.itemsize();
    const BusyClaim claim(range_of(array, false));
    const auto* keys = static_cast<const unsigned char*>(array.data()) + key * array.strides(1);
    if (rows < 2) {
        py::array_t<std::int64_t> few(rows);
        if (rows == 1)
            few.mutable_at(0) = 0;
        return few;
    }
    JobWatch watch;
    RowOrderBuffer order;
    const int status = sorted_row_order(keys, array.strides(0), rows, kind, width, descending,
                                        thread_count, 0, watch, order);
    watch.raise_taken();
    raise_status(status);
    // The numbers alone stay: a buffer of wider entries shrinks to them (in
    // place, as a large block's shrinking is).
    if (width + number_width(width, rows) > 8)
        if (void* smaller = std::realloc(order.bytes, static_cast<std::size_t>(rows * 8)))
            order.bytes = static_cast<unsigned char*>(smaller);
    auto* numbers = reinterpret_cast<std::int64_t*>(order.bytes);
    py::capsule owner(numbers, [](void* bytes) { std::free(bytes); });
    (void)order.release();
    return py::array_t<std::int64_t>({static_cast<py::ssize_t>(rows)}, numbers, owner);
}

// OSError(errno, strerror, filename): Python picks the subclass that the
// error number stands for (FileNotFoundError, PermissionError, ...).
[[noreturn]] void raise_os_error(int number, const std::string& text, const py::object& name) {
    py::object error = py::reinterpret_steal<py::object>(
        PyObject_CallFunction(PyExc_OSError, "isO", number, text.c_str(), name.ptr()));
    if (!error)
        throw py::error_already_set();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// A failure of a file: its error number's OSError with the system's text;
// without one (an input changed while it was read, an input that is no
// ordinary file), EIO with `text`, or EISDIR for a folder.
[[noreturn]] void raise_file_error(int system_error, const char* text, const py::object& name,
                                   const std::string& path) {
    const py::module_ os = py::module_::import("os");
    if (system_error == 0 &&
        py::module_::import("os.path").attr("isdir")(py::bytes(path)).cast<bool>())
        system_error = EISDIR;
    if (system_error != 0)
        raise_os_error(system_error, os.attr("strerror")(system_error).cast<std::string>(), name);
    raise_os_error(EIO, text, name);
}

void sort_file(const py::object& input, const py::object& output, const py::object& columns,
               const py::object& column, const py::object& dtype, bool descending,
               const py::object& threads, const py::object& memory_budget,
               const py::object& progress) {
    const py::dtype element = py::dtype::from_args(dtype);
    // Table files hold the tool's two kinds only; the library's other kinds
    // are sorted in arrays.
    const int kind = kind_of(element);
    if (kind != ZAV_SORT_DOUBLE && kind != ZAV_SORT_INT32)
        throw py::value_error("dtype " + dtype_text(element) +
                              " is not a kind of table file: ZAV files hold float64 and int32, "
                              "little-endian");
    const long long column_count = integer_of(columns, "columns");
    if (column_count < 1 || column_count > INT32_MAX)
        throw py::value_error("columns must be from 1 to 2147483647, got " +
                              std::to_string(column_count));
    const std::int64_t key = column_of(column, column_count);
    const int thread_count = threads_of(threads);
    const std::size_t budget = memory_budget_of(memory_budget);
    if (!progress.is_none() && !PyCallable_Check(progress.ptr()))
        throw py::type_error("progress must be callable or None");
    const std::string input_path = path_of(input);
    const std::string output_path = path_of(output);
    JobWatch watch;
    watch.progress = progress;
    // Watched whatever its size: a FIFO's open waits for the reader.
    zav_sort_options options =
        options_of(kind, column_count, key, descending, thread_count, watch, false);
    options.memory_budget = budget;
    zav_sort_result result = ZAV_SORT_RESULT_INIT;
    int status;
    {
        const py::gil_scoped_release unlocked;
        status = zav_sort_file_ex(input_path.c_str(), output_path.c_str(), &options, &result);
    }
    watch.raise_taken();
    switch (status) {
    case ZAV_SORT_OK:
        return;
    case ZAV_SORT_ERROR_MEMORY:
        raise_memory_error();
    case ZAV_SORT_ERROR_INPUT:
        raise_file_error(result.system_error, "the input file changed while it was read", input,
                         input_path);
    case ZAV_SORT_ERROR_OUTPUT:
        raise_file_error(result.system_error, "the output file cannot be written", output,
                         output_path);
    case ZAV_SORT_ERROR_BUSY:
        // EWOULDBLOCK: Python's BlockingIOError, as for a lock that would
        // have to be waited for.
        raise_os_error(result.system_error != 0 ? result.system_error : EWOULDBLOCK,
                       "another job is writing the output file", output);
    case ZAV_SORT_ERROR_FORMAT:
        throw py::value_error("zavsort: the size of " + input_path + " is not a whole number of " +
                              std::to_string(column_count) + "-column rows of " + text_of(element));
    case ZAV_SORT_ERROR_SAME_FILE:
        throw py::value_error("zavsort: input and output are the same file: " + input_path);
    case ZAV_SORT_ERROR_ARGUMENT:
        // All else was checked above: the budget is below the job's least.
        throw py::value_error("memory_budget of " + std::to_string(budget) +
                              " bytes is too small for this table (at least 1 MiB and 8 rows)");
    default:
        raise_status(status);
    }
}

} // namespace
} // namespace zav_sort

PYBIND11_MODULE(_core, module) {
    using namespace zav_sort;
    module.doc() = "The engine of zavsort; use the package zavsort, which gives these "
                   "functions their signatures.";
    module.attr("__version__") = zav_sort_version();
    module.def("sort", &sort_array, py::arg("table"), py::arg("column"), py::arg("descending"),
               py::arg("threads"), "zavsort.sort's work (see zavsort.sort)");
    module.def("argsort", &argsort_array, py::arg("table"), py::arg("column"),
               py::arg("descending"), py::arg("threads"),
               "zavsort.argsort's work (see zavsort.argsort)");
    module.def("sort_file", &sort_file, py::arg("input"), py::arg("output"), py::arg("columns"),
               py::arg("column"), py::arg("dtype"), py::arg("descending"), py::arg("threads"),
               py::arg("memory_budget"), py::arg("progress"),
               "zavsort.sort_file's work (see zavsort.sort_file)");
}
