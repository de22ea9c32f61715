// The extension zavsort._parts: the C interface's pieces of a sort shared out
// among processes (zav_sort.h, "Parts of a sort shared out among
// processes"), for the tasks of zavsort.distributed. Each piece runs
// without the interpreter's lock; a failure raises OSError (with the
// system's error number and the file's name), MemoryError or RuntimeError.
#include "zav_sort.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

struct Part {
    std::string source;
    std::string target;
    zav_sort_part part{};
};

Part part_of(const std::string& source, const std::string& target, int kind, std::int64_t columns,
             std::int64_t key_column, bool descending, std::int64_t lo, std::int64_t hi,
             std::int64_t budget, int threads) {
    Part made{source, target, {}};
    made.part = zav_sort_part{nullptr, nullptr, kind,   columns, key_column, descending ? 1 : 0,
                              lo,      hi,      budget, threads};
    return made;
}

[[noreturn]] void raise_for(int status, const zav_sort_part_result& result, const Part& part) {
    if (status == ZAV_SORT_ERROR_MEMORY) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
    if (status == ZAV_SORT_ERROR_INPUT || status == ZAV_SORT_ERROR_OUTPUT) {
        const std::string& name = status == ZAV_SORT_ERROR_INPUT ? part.source : part.target;
        const std::string what = std::string("zavsort: cannot ") +
                                 (status == ZAV_SORT_ERROR_INPUT ? "read " : "write ") + name;
        py::object error = py::reinterpret_steal<py::object>(PyObject_CallFunction(
            PyExc_OSError, "iss", result.system_error, what.c_str(), name.c_str()));
        if (!error)
            throw py::error_already_set();
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
    throw std::runtime_error(std::string("zavsort: ") + zav_sort_status_text(status));
}

template <class Call> zav_sort_part_result run(Part& part, Call call) {
    part.part.source = part.source.c_str();
    part.part.target = part.target.c_str();
    zav_sort_part_result result{0, -1, 0};
    int status;
    {
        py::gil_scoped_release unlocked;
        status = call(&part.part, &result);
    }
    if (status != ZAV_SORT_OK)
        raise_for(status, result, part);
    return result;
}

} // namespace

PYBIND11_MODULE(_parts, module) {
    module.doc() = "The pieces of a sort shared out among processes (see zavsort.distributed).";
    module.attr("DOUBLE") = static_cast<int>(ZAV_SORT_DOUBLE);
    module.attr("INT32") = static_cast<int>(ZAV_SORT_INT32);
    module.def(
        "step",
        [](const std::string& source, const std::string& target, int kind, std::int64_t columns,
           std::int64_t key_column, bool descending, std::int64_t lo, std::int64_t hi,
           std::int64_t budget, int threads) {
            Part part = part_of(source, target, kind, columns, key_column, descending, lo, hi,
                                budget, threads);
            const zav_sort_part_result result = run(part, zav_sort_part_step);
            return std::make_pair(result.i, result.j);
        },
        py::arg("source"), py::arg("target"), py::arg("kind"), py::arg("columns"),
        py::arg("key_column"), py::arg("descending"), py::arg("lo"), py::arg("hi"),
        py::arg("budget"), py::arg("threads") = 1,
        "One step of the procedure on rows lo..hi of source, written to the same rows of\n"
        "target; returns (i, j): the parts lo..j and i..hi.");
    module.def(
        "sort",
        [](const std::string& source, const std::string& target, int kind, std::int64_t columns,
           std::int64_t key_column, bool descending, std::int64_t lo, std::int64_t hi,
           std::int64_t budget, int threads, const std::string& work) {
            Part part = part_of(source, target, kind, columns, key_column, descending, lo, hi,
                                budget, threads);
            run(part, [&](const zav_sort_part* p, zav_sort_part_result* r) {
                return zav_sort_part_sort(p, work.c_str(), r);
            });
        },
        py::arg("source"), py::arg("target"), py::arg("kind"), py::arg("columns"),
        py::arg("key_column"), py::arg("descending"), py::arg("lo"), py::arg("hi"),
        py::arg("budget"), py::arg("threads") = 1, py::arg("work") = "",
        "Sorts rows lo..hi of source into the same rows of target (out of core in the\n"
        "work files `work` and `work`-out when they do not fit the budget).");
    module.def(
        "copy",
        [](const std::string& source, const std::string& target, int kind, std::int64_t columns,
           std::int64_t lo, std::int64_t hi) {
            Part part = part_of(source, target, kind, columns, 0, false, lo, hi, 0, 1);
            run(part, zav_sort_part_copy);
        },
        py::arg("source"), py::arg("target"), py::arg("kind"), py::arg("columns"), py::arg("lo"),
        py::arg("hi"), "Copies rows lo..hi of source to the same rows of target.");
    module.def("stop_blocks", [](std::int64_t rows) {
        std::int64_t blocks = 0;
        std::int64_t block_rows = 1;
        zav_sort_part_stop_blocks(rows, &blocks, &block_rows);
        return std::make_pair(blocks, block_rows);
    });
    module.def("count_stops", [](const std::string& source, int kind, std::int64_t columns,
                                 std::int64_t key_column, bool descending, std::int64_t lo,
                                 std::int64_t hi, std::int64_t first, std::int64_t count) {
        Part part = part_of(source, source, kind, columns, key_column, descending, lo, hi, 0, 1);
        if (count < 0)
            throw py::value_error("zavsort: a negative count of blocks");
        py::array_t<std::int64_t> left(count);
        py::array_t<std::int64_t> right(count);
        std::int64_t* to_left = left.mutable_data();
        std::int64_t* to_right = right.mutable_data();
        run(part, [&](const zav_sort_part* p, zav_sort_part_result*) {
            return zav_sort_part_count_stops(p, first, count, to_left, to_right);
        });
        return std::make_pair(left, right);
    });
    module.def("find_stop", [](const std::string& source, int kind, std::int64_t columns,
                               std::int64_t key_column, bool descending, std::int64_t lo,
                               std::int64_t hi, bool left_side, std::int64_t from,
                               std::int64_t seen, std::int64_t rank) {
        Part part = part_of(source, source, kind, columns, key_column, descending, lo, hi, 0, 1);
        std::int64_t position = -1;
        run(part, [&](const zav_sort_part* p, zav_sort_part_result*) {
            return zav_sort_part_find_stop(p, left_side ? 1 : 0, from, seen, rank, &position);
        });
        return position;
    });
    module.def("share", [](const std::string& source, const std::string& target, int kind,
                           std::int64_t columns, std::int64_t key_column, bool descending,
                           std::int64_t lo, std::int64_t hi, std::int64_t budget,
                           std::int64_t left_from, std::int64_t left_end, std::int64_t right_from,
                           std::int64_t right_end, std::int64_t pairs) {
        Part part =
            part_of(source, target, kind, columns, key_column, descending, lo, hi, budget, 1);
        run(part, [&](const zav_sort_part* p, zav_sort_part_result*) {
            return zav_sort_part_share(p, left_from, left_end, right_from, right_end, pairs);
        });
    });
    module.def("finish_step", [](const std::string& source, const std::string& target, int kind,
                                 std::int64_t columns, std::int64_t key_column, bool descending,
                                 std::int64_t lo, std::int64_t hi, std::int64_t budget,
                                 std::int64_t last_left, std::int64_t last_right) {
        Part part =
            part_of(source, target, kind, columns, key_column, descending, lo, hi, budget, 1);
        const zav_sort_part_result result =
            run(part, [&](const zav_sort_part* p, zav_sort_part_result* r) {
                return zav_sort_part_finish_step(p, last_left, last_right, r);
            });
        return std::make_pair(result.i, result.j);
    });
    module.def("splitters", [](const std::string& source, int kind, std::int64_t columns,
                               std::int64_t key_column, bool descending, std::int64_t lo,
                               std::int64_t hi, std::int64_t ranges) {
        Part part = part_of(source, source, kind, columns, key_column, descending, lo, hi, 0, 1);
        if (ranges < 1)
            throw py::value_error("zavsort: ranges must be positive");
        py::array_t<std::uint64_t> splitters(ranges - 1);
        std::uint64_t* to = splitters.mutable_data();
        int distinct = 0;
        // (a buffer for the one splitter fewer than ranges; never read at 0)
        std::uint64_t none = 0;
        run(part, [&](const zav_sort_part* p, zav_sort_part_result*) {
            return zav_sort_part_splitters(p, ranges, ranges > 1 ? to : &none, &distinct);
        });
        return std::make_pair(distinct != 0, splitters);
    });
    module.def(
        "group",
        [](const std::string& source, const std::string& target, int kind, std::int64_t columns,
           std::int64_t key_column, bool descending, std::int64_t lo, std::int64_t hi,
           const py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>& splitters) {
            Part part =
                part_of(source, target, kind, columns, key_column, descending, lo, hi, 0, 1);
            const std::int64_t ranges = static_cast<std::int64_t>(splitters.size()) + 1;
            py::array_t<std::int64_t> counts(ranges);
            std::int64_t* to = counts.mutable_data();
            const std::uint64_t* from = splitters.data();
            run(part, [&](const zav_sort_part* p, zav_sort_part_result*) {
                return zav_sort_part_group(p, from, ranges, to);
            });
            return counts;
        });
    module.def(
        "sort_range",
        [](const std::string& source, const std::string& target, int kind, std::int64_t columns,
           std::int64_t key_column, bool descending, std::int64_t lo, std::int64_t hi,
           std::int64_t budget,
           const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& pieces,
           const std::string& work) {
            if (pieces.size() % 2 != 0)
                throw py::value_error("zavsort: pieces must be pairs of first row and rows");
            Part part =
                part_of(source, target, kind, columns, key_column, descending, lo, hi, budget, 1);
            const std::int64_t count = static_cast<std::int64_t>(pieces.size()) / 2;
            const std::int64_t* from = pieces.data();
            int distinct = 0;
            run(part, [&](const zav_sort_part* p, zav_sort_part_result* r) {
                return zav_sort_part_sort_range(p, from, count, work.c_str(), &distinct, r);
            });
            return distinct != 0;
        },
        py::arg("source"), py::arg("target"), py::arg("kind"), py::arg("columns"),
        py::arg("key_column"), py::arg("descending"), py::arg("lo"), py::arg("hi"),
        py::arg("budget"), py::arg("pieces"), py::arg("work"));
    module.def(
        "fits",
        [](int kind, std::int64_t columns, std::int64_t rows, std::int64_t budget) {
            return zav_sort_part_fits(kind, columns, rows, budget) != 0;
        },
        py::arg("kind"), py::arg("columns"), py::arg("rows"), py::arg("budget"));
    module.def("leeway", &zav_sort_part_leeway, py::arg("rows"));
    module.def("leeway_after", &zav_sort_part_leeway_after, py::arg("leeway"), py::arg("lo"),
               py::arg("hi"), py::arg("i"), py::arg("j"));
    module.def(
        "takes_tree",
        [](int leeway, std::int64_t rows) { return zav_sort_part_takes_tree(leeway, rows) != 0; },
        py::arg("leeway"), py::arg("rows"));
}
