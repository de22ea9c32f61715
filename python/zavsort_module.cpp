// The Python module zavsort: the engine's C interface (zav_sort.h) for numpy
// arrays and table files. Every refusal raises before anything is touched;
// the sort itself runs without the interpreter's lock, so that other Python
// threads keep running meanwhile.
#include "zav_sort.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <bit>
#include <climits>
#include <cstdint>
#include <string>

namespace py = pybind11;

namespace {

// The element kind of a numpy dtype the engine sorts as it is: little-endian
// float64 or int32 ('<' or, on a little-endian host, native '='); -1 for any
// other.
int kind_of(const py::dtype& dtype) {
    const char order = dtype.byteorder();
    const bool little =
        order == '<' || (order == '=' && std::endian::native == std::endian::little);
    if (!little)
        return -1;
    if (dtype.kind() == 'f' && dtype.itemsize() == 8)
        return ZAV_SORT_DOUBLE;
    if (dtype.kind() == 'i' && dtype.itemsize() == 4)
        return ZAV_SORT_INT32;
    return -1;
}

// An integer argument: a Python int or anything with __index__ (numpy's
// integers), not a bool.
long long integer_of(const py::object& value, const char* what) {
    if (py::isinstance<py::bool_>(value))
        throw py::type_error(std::string(what) + " must be an int, not bool");
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) {
        PyErr_Clear();
        throw py::type_error(std::string(what) + " must be an int");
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

std::int64_t column_of(const py::object& column, std::int64_t columns) {
    const long long value = integer_of(column, "column");
    if (value < 0 || value >= columns)
        throw py::value_error("column " + std::to_string(value) + " is out of range for " +
                              std::to_string(columns) + " columns");
    return value;
}

[[noreturn]] void raise_memory_error() {
    PyErr_NoMemory();
    throw py::error_already_set();
}

[[noreturn]] void raise_os_error(const std::string& message, const py::object& name,
                                 PyObject* type = PyExc_OSError) {
    py::object error =
        py::reinterpret_steal<py::object>(PyObject_CallFunction(type, "s", message.c_str()));
    if (!error)
        throw py::error_already_set();
    error.attr("filename") = name;
    PyErr_SetObject(type, error.ptr());
    throw py::error_already_set();
}

void sort_array(const py::object& table, const py::object& column, bool descending,
                const py::object& threads) {
    if (!py::isinstance<py::array>(table))
        throw py::type_error("table must be a numpy array");
    py::array array = py::reinterpret_borrow<py::array>(table);
    const int kind = kind_of(array.dtype());
    if (kind < 0)
        throw py::type_error("table must have dtype '<f8' or '<i4', not '" +
                             std::string(py::str(array.dtype())) + "'");
    if (array.ndim() != 2)
        throw py::value_error("table must have 2 dimensions, not " + std::to_string(array.ndim()));
    if ((array.flags() & py::array::c_style) == 0)
        throw py::value_error("table must be C-contiguous (a copy would be sorted instead)");
    if (!array.writeable())
        throw py::value_error("table is read-only");
    const std::int64_t rows = array.shape(0);
    const std::int64_t columns = array.shape(1);
    const std::int64_t key = column_of(column, columns);
    const int thread_count = threads_of(threads);
    void* data = array.mutable_data();
    int status;
    {
        py::gil_scoped_release unlocked;
        status = zav_sort_rows(rows > 0 ? data : nullptr, kind, rows, columns, key,
                               descending ? 1 : 0, thread_count, 0, nullptr, nullptr);
    }
    if (status == ZAV_SORT_ERROR_MEMORY)
        raise_memory_error();
    if (status != ZAV_SORT_OK)
        throw std::runtime_error(std::string("zavsort: ") + zav_sort_status_text(status));
}

// A file name as the C interface takes it: str, bytes or os.PathLike.
py::object path_of(const py::object& name) {
    return py::module_::import("os").attr("fsencode")(name);
}

void sort_file(const py::object& input, const py::object& output, const py::object& columns,
               const py::object& column, const std::string& dtype, bool descending,
               const py::object& threads) {
    int kind;
    if (dtype == "f8" || dtype == "<f8")
        kind = ZAV_SORT_DOUBLE;
    else if (dtype == "i4" || dtype == "<i4")
        kind = ZAV_SORT_INT32;
    else
        throw py::value_error("dtype must be 'f8' or 'i4', not '" + dtype + "'");
    const long long column_count = integer_of(columns, "columns");
    if (column_count < 1 || column_count > INT32_MAX)
        throw py::value_error("columns must be from 1 to 2147483647, got " +
                              std::to_string(column_count));
    const std::int64_t key = column_of(column, column_count);
    const int thread_count = threads_of(threads);
    const std::string input_path = path_of(input).cast<std::string>();
    const std::string output_path = path_of(output).cast<std::string>();
    int status;
    {
        py::gil_scoped_release unlocked;
        status = zav_sort_file(input_path.c_str(), output_path.c_str(), kind, column_count, key,
                               descending ? 1 : 0, thread_count);
    }
    switch (status) {
    case ZAV_SORT_OK:
        return;
    case ZAV_SORT_ERROR_MEMORY:
        raise_memory_error();
    case ZAV_SORT_ERROR_INPUT:
        raise_os_error("zavsort: cannot read the input file " + input_path, input);
    case ZAV_SORT_ERROR_OUTPUT:
        raise_os_error("zavsort: cannot write the output file " + output_path, output);
    case ZAV_SORT_ERROR_BUSY:
        // The error Python gives for a lock that would have to be waited for.
        raise_os_error("zavsort: another job is writing the output file " + output_path, output,
                       PyExc_BlockingIOError);
    case ZAV_SORT_ERROR_FORMAT:
        throw py::value_error("zavsort: the size of " + input_path + " is not a whole number of " +
                              std::to_string(column_count) + "-column rows of " + dtype);
    case ZAV_SORT_ERROR_SAME_FILE:
        throw py::value_error("zavsort: input and output are the same file: " + input_path);
    default:
        throw std::runtime_error(std::string("zavsort: ") + zav_sort_status_text(status));
    }
}

} // namespace

PYBIND11_MODULE(zavsort, module) {
    module.doc() = "Sorts the rows of a table of numbers by one column, exactly as zav-sort does.";
    module.attr("__version__") = zav_sort_version();
    module.def("sort", &sort_array, py::arg("table"), py::arg("column"), py::kw_only(),
               py::arg("descending") = false, py::arg("threads") = py::none(),
               "sort(table, column, *, descending=False, threads=None)\n\n"
               "Sorts the rows of a C-contiguous, writable 2-D array of '<f8' or '<i4' in place\n"
               "by column `column` (counted from 0), with zav-sort's exact bytes. Returns None.\n"
               "threads=None uses all of the machine's threads.");
    module.def("sort_file", &sort_file, py::arg("input"), py::arg("output"), py::arg("columns"),
               py::arg("column"), py::kw_only(), py::arg("dtype") = "f8",
               py::arg("descending") = false, py::arg("threads") = py::none(),
               "sort_file(input, output, columns, column, *, dtype='f8', descending=False,\n"
               "          threads=None)\n\n"
               "zav-sort's job from file to file: reads the ZAV table `input` of `columns`\n"
               "columns of dtype 'f8' or 'i4', sorts it by `column` (counted from 0) and\n"
               "writes it to `output`. Prints nothing.");
}
