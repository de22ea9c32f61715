// Fuzzes the row sort. The first bytes give the shape and the order: byte 0
// the element kind (bit 0: 4-byte integers) and the direction (bit 1:
// descending); with bit 7 set, the library's kinds of numbers instead, bits
// 2 to 5 modulo 10 the kind (engine/number_kind.h, in its order), sorted
// through widened keys and held to the plain procedure on that kind; byte 1
// the row width (1 to 16), byte 2 the key column, byte 3 how many copies of
// the rows to sort (1, or 1 to 128 when it is 248 or more: the copies keep
// their keys and differ in the other columns, so large tables full of equal
// keys show how ties are placed). The rest is the table, cut to whole rows.
// Checked: the fast path (as the tool runs it, and with every step driven by
// the tree of keys) and the plain procedure give identical bytes, the result
// holds the input's rows, and no row's key is before its predecessor's; the
// duplicate test calls no table with equal keys distinct, and on the tables it
// calls distinct the radix sort gives the plain procedure's bytes; rows the
// sort tells final while it runs already hold their sorted bytes; the sort
// out of core, through files, within a budget of a fraction of the table,
// gives the plain procedure's bytes too, and so do the pieces of a sort
// shared out among processes (zav_sort.h), steps from file to file down to
// parts sorted whole, within the same budget.
#include "zav_sort.h"

#include "command_line/console.h"
#include "engine/fast_sort.h"
#include "engine/sort/carrier_sort.h"
#include "engine/sort/distinct_keys.h"
#include "engine/sort/memory_budget.h"
#include "engine/sort/radix_sort.h"
#include "fuzz_support.h"
#include "fuzz_targets.h"
#include "job/table_file.h"
#include "job/table_sort.h"
#include "out_of_core/out_of_core_sort.h"
#include "plain_sort.h"
#include "platform/byte_order.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace zav_sort;

namespace {

constexpr std::size_t header_bytes = 4;
// Above the row count from which the sort splits its first parts with teams of
// threads, so that the shared steps are fuzzed too.
constexpr std::int64_t max_rows = 1 << 17;

struct Shape {
    ElementKind kind;
    Direction direction;
    std::int64_t nsl;
    std::int64_t kc;
    std::int64_t copies;
};

Shape read_shape(const std::uint8_t* header) {
    Shape shape;
    shape.kind = (header[0] & 1) != 0 ? ElementKind::Long : ElementKind::Double;
    shape.direction = (header[0] & 2) != 0 ? Direction::Descending : Direction::Ascending;
    shape.nsl = 1 + header[1] % 16;
    shape.kc = header[2] % shape.nsl;
    shape.copies = header[3] < 248 ? 1 : std::int64_t{1} << (header[3] - 248);
    return shape;
}

bool make_table(ValueTable& table, ElementKind kind, std::int64_t count) {
    const std::size_t bytes = static_cast<std::size_t>(count * element_width(kind));
    table.data = allocate_table_bytes(bytes);
    table.count = count;
    table.kind = kind;
    return table.data != nullptr;
}

// The given rows followed by their copies, `rows` in all; copy k changes the
// first byte of every non-key cell.
void fill_table(ValueTable& table, const Shape& shape, const std::uint8_t* given,
                std::int64_t given_rows, std::int64_t rows) {
    const std::int64_t width = element_width(shape.kind);
    const std::int64_t row_bytes = shape.nsl * width;
    for (std::int64_t r = 0; r < rows; ++r) {
        unsigned char* out = table.data.get() + r * row_bytes;
        const std::int64_t copy = r / given_rows;
        std::memcpy(out, given + (r % given_rows) * row_bytes, static_cast<std::size_t>(row_bytes));
        for (std::int64_t c = 0; c < shape.nsl && copy > 0; ++c) {
            if (c != shape.kc)
                out[c * width] = static_cast<unsigned char>(out[c * width] ^ (copy * 37));
        }
    }
}

// The before relation, written from the order's definition: NaN keys go after
// every number and equal each other; -0.0 equals +0.0. Keys are read as
// little-endian values through the table's byte order, not the sort's codecs.
bool key_before(const ValueTable& table, const Shape& shape, std::int64_t a, std::int64_t b) {
    const unsigned char* base = table.data.get();
    const std::int64_t width = element_width(shape.kind);
    const bool ascending = shape.direction == Direction::Ascending;
    const unsigned char* key_a = base + (a * shape.nsl + shape.kc) * width;
    const unsigned char* key_b = base + (b * shape.nsl + shape.kc) * width;
    if (shape.kind == ElementKind::Long) {
        const std::int32_t x = load_long(key_a);
        const std::int32_t y = load_long(key_b);
        return ascending ? x < y : x > y;
    }
    const double x = load_double(key_a);
    const double y = load_double(key_b);
    if (std::isnan(x) || std::isnan(y))
        return !std::isnan(x);
    return ascending ? x < y : x > y;
}

// The table's rows in byte order, as offsets into its buffer.
bool rows_in_byte_order(const ValueTable& table, std::int64_t rows, std::int64_t row_bytes,
                        std::vector<const unsigned char*>& order) {
    try {
        order.resize(static_cast<std::size_t>(rows));
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (std::int64_t r = 0; r < rows; ++r)
        order[static_cast<std::size_t>(r)] = table.data.get() + r * row_bytes;
    std::sort(order.begin(), order.end(),
              [row_bytes](const unsigned char* a, const unsigned char* b) {
                  return std::memcmp(a, b, static_cast<std::size_t>(row_bytes)) < 0;
              });
    return true;
}

bool same_rows(const ValueTable& a, const ValueTable& b, std::int64_t rows,
               std::int64_t row_bytes) {
    std::vector<const unsigned char*> in_a, in_b;
    if (!rows_in_byte_order(a, rows, row_bytes, in_a) ||
        !rows_in_byte_order(b, rows, row_bytes, in_b))
        fuzz_failure("no memory to compare the rows");
    for (std::int64_t r = 0; r < rows; ++r) {
        if (std::memcmp(in_a[static_cast<std::size_t>(r)], in_b[static_cast<std::size_t>(r)],
                        static_cast<std::size_t>(row_bytes)) != 0)
            return false;
    }
    return true;
}

// The rows the sort tells final while it runs, on four threads: each must
// already hold the plain procedure's bytes then, and none is told twice.
struct ToldRows {
    const unsigned char* table;
    const unsigned char* plain;
    std::size_t row_bytes;
    std::mutex mutex;
    std::vector<std::uint8_t> told;
    bool early = false;
    bool twice = false;

    static void tell(void* context, std::int64_t lo, std::int64_t hi) {
        ToldRows& t = *static_cast<ToldRows*>(context);
        const std::size_t from = static_cast<std::size_t>(lo) * t.row_bytes;
        const bool in_place = std::memcmp(t.table + from, t.plain + from,
                                          static_cast<std::size_t>(hi - lo) * t.row_bytes) == 0;
        std::lock_guard<std::mutex> hold(t.mutex);
        t.early = t.early || !in_place;
        for (std::int64_t r = lo; r < hi; ++r)
            t.twice = t.twice || t.told[static_cast<std::size_t>(r)]++ != 0;
    }
};

void check_told_rows(const ValueTable& input, const ValueTable& plain, const Shape& shape,
                     std::int64_t rows) {
    ValueTable table;
    if (!make_table(table, shape.kind, input.count))
        return;
    const std::size_t row_bytes = static_cast<std::size_t>(shape.nsl * element_width(shape.kind));
    std::memcpy(table.data.get(), input.data.get(), row_bytes * static_cast<std::size_t>(rows));
    ToldRows told{table.data.get(), plain.data.get(), row_bytes, {}, {}};
    told.told.assign(static_cast<std::size_t>(rows), 0);
    RowOrder order;
    fuzz_check(fast_sort_table(table, shape.nsl, shape.kc, shape.direction, 4, order, {},
                               FinalRows{&told, &ToldRows::tell}) == 0 &&
                   apply_row_order(table, shape.nsl, order) == 0,
               "the sort that tells final rows failed");
    fuzz_check(!told.early, "a row was told final before it held its sorted bytes");
    fuzz_check(!told.twice, "a row was told final twice");
    fuzz_check(std::memcmp(table.data.get(), plain.data.get(),
                           row_bytes * static_cast<std::size_t>(rows)) == 0,
               "the sort that tells final rows and the plain procedure differ");
}

// The duplicate test against the sorted table's neighbours, and the radix sort
// against the plain procedure where the test allows it.
template <class Codec>
void check_distinct_path(const ValueTable& input, const ValueTable& plain, const Shape& shape,
                         std::int64_t rows, Codec codec) {
    const std::int64_t width = element_width(shape.kind);
    const std::size_t row_bytes = static_cast<std::size_t>(shape.nsl * width);
    const std::size_t key_offset = static_cast<std::size_t>(shape.kc * width);
    const int threads = 3;
    sort_engine::KeyBounds bounds;
    if (!row_keys_known_distinct(input.data.get(), row_bytes, key_offset, codec, rows, threads,
                                 sort_memory_budget(rows * static_cast<std::int64_t>(row_bytes)),
                                 &bounds))
        return;
    for (std::int64_t r = 1; r < rows; ++r)
        fuzz_check(key_before(plain, shape, r - 1, r), "equal keys were called distinct");
    auto key_of = [&](std::int64_t r) -> std::uint64_t {
        return read_key(codec,
                        plain.data.get() + static_cast<std::size_t>(r) * row_bytes + key_offset);
    };
    fuzz_check(bounds.known && bounds.low == key_of(0) && bounds.high == key_of(rows - 1),
               "the duplicate test gave the wrong least or greatest key");
    ValueTable radix;
    if (!make_table(radix, shape.kind, input.count))
        return;
    std::memcpy(radix.data.get(), input.data.get(), row_bytes * static_cast<std::size_t>(rows));
    radix_sort_rows(radix.data.get(), row_bytes, key_offset, codec, rows, threads, bounds);
    fuzz_check(std::memcmp(radix.data.get(), plain.data.get(),
                           row_bytes * static_cast<std::size_t>(rows)) == 0,
               "the radix sort and the plain procedure differ");

    // With too little memory for a copy of the keys, the test reads the table
    // twice and counts the radix sort's first split on its second pass.
    std::memcpy(radix.data.get(), input.data.get(), row_bytes * static_cast<std::size_t>(rows));
    const sort_engine::AnyRows<Codec> carrier{radix.data.get(), row_bytes, key_offset, codec};
    radix_detail::CountedSplit<sort_engine::RowKeys<Codec>> first{carrier.keys(), 0, rows, threads};
    KnownTie tie;
    sort_engine::KeyBounds searched;
    if (!keys_known_distinct(carrier.keys(), rows, threads,
                             static_cast<std::size_t>(rows) * sizeof(std::uint64_t) - 1, tie,
                             &searched, &first))
        return; // the candidates did not fit
    radix_sort(carrier, rows, threads, {}, searched, &first);
    fuzz_check(std::memcmp(radix.data.get(), plain.data.get(),
                           row_bytes * static_cast<std::size_t>(rows)) == 0,
               "the radix sort after a counted first split and the plain procedure differ");
}

// The table sorted out of core through a scratch folder, within a budget of
// about a sixth of its bytes, against the plain procedure.
void check_out_of_core(const ValueTable& input, const ValueTable& plain, const Shape& shape,
                       std::int64_t rows) {
    const std::size_t bytes =
        static_cast<std::size_t>(rows * shape.nsl * element_width(shape.kind));
    static int runs = 0;
    std::error_code error;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path(error) /
        ("zav-fuzz-" + std::to_string(fuzz_process_id()) + "-" + std::to_string(runs++));
    std::filesystem::create_directories(dir, error);
    const std::string in = (dir / "in.zav").string();
    const std::string out = (dir / "out.zav").string();
    {
        std::ofstream file(in, std::ios::binary);
        file.write(reinterpret_cast<const char*>(input.data.get()),
                   static_cast<std::streamsize>(bytes));
    }
    int status = -1;
    {
        InputFile input_file;
        OutputFile output_file;
        if (open_table_input(in.c_str(), input_file).ok() &&
            open_table_output(out.c_str(), input_file, output_file).ok()) {
            OutOfCoreJob job;
            job.input = input_file.file;
            job.output = &output_file;
            job.rows = rows;
            job.nsl = shape.nsl;
            job.kc = shape.kc;
            job.kind = shape.kind;
            job.direction = shape.direction;
            job.threads = 2;
            job.job_memory = static_cast<std::int64_t>(bytes / 6) + 2048;
            status = sort_out_of_core(job);
        }
    }
    std::ifstream file(out, std::ios::binary);
    const std::vector<char> sorted((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
    file.close();
    std::filesystem::remove_all(dir, error);
    fuzz_check(status == 0, "the sort out of core failed");
    fuzz_check(sorted.size() == bytes && std::memcmp(sorted.data(), plain.data.get(), bytes) == 0,
               "the sort out of core and the plain procedure differ");
}

// The table as rows of numbers of the library's `kind`: the fast sort through
// widened keys, on one thread and several and with every step driven by the
// tree of keys, against the plain procedure on that kind.
void check_number_rows(const std::uint8_t* data, std::size_t size, const Shape& shape,
                       NumberKind kind) {
    const std::int64_t width = number_width(kind);
    const std::int64_t row_bytes = shape.nsl * width;
    const std::int64_t given_rows =
        std::min(static_cast<std::int64_t>(size - header_bytes) / row_bytes, max_rows);
    const std::int64_t rows = std::min(given_rows * shape.copies, max_rows);
    if (rows < 2)
        return;
    const std::size_t bytes = static_cast<std::size_t>(rows * row_bytes);
    TableBytes input = allocate_table_bytes(bytes);
    TableBytes plain = allocate_table_bytes(bytes);
    TableBytes fast = allocate_table_bytes(bytes);
    if (input == nullptr || plain == nullptr || fast == nullptr)
        return;
    // The given rows and their copies; copy k changes the first byte of
    // every cell but the key.
    const std::uint8_t* given = data + header_bytes;
    for (std::int64_t r = 0; r < rows; ++r) {
        unsigned char* out = input.get() + r * row_bytes;
        const std::int64_t copy = r / given_rows;
        std::memcpy(out, given + (r % given_rows) * row_bytes, static_cast<std::size_t>(row_bytes));
        for (std::int64_t c = 0; c < shape.nsl && copy > 0; ++c) {
            if (c != shape.kc)
                out[c * width] = static_cast<unsigned char>(out[c * width] ^ (copy * 37));
        }
    }
    std::memcpy(plain.get(), input.get(), bytes);
    fuzz_check(plain_sort_numbers(plain.get(), kind, 0, rows - 1, shape.nsl, shape.kc,
                                  shape.direction) == 0,
               "the plain procedure on numbers failed");
    const struct {
        int threads;
        bool tree;
    } runs[] = {{1, false}, {4, false}, {2, true}};
    for (const auto& run : runs) {
        std::memcpy(fast.get(), input.get(), bytes);
        RowOrder order;
        SortTuning tuning;
        tuning.tree_from_start = run.tree;
        fuzz_check(
            fast_sort_numbers(fast.get(), kind, rows, shape.nsl, shape.kc, shape.direction,
                              run.threads, order, tuning) == 0 &&
                apply_order_to_rows(fast.get(), static_cast<std::size_t>(row_bytes), order) == 0,
            "the sort of numbers failed");
        fuzz_check(std::memcmp(fast.get(), plain.get(), bytes) == 0,
                   "the sort of numbers and the plain procedure differ");
    }
}

// The procedure run by the pieces of a sort shared out among processes, as
// zavsort.distributed runs it: a part too large for the budget takes a
// step from the file that holds it to the other work file, a part that fits
// (or whose leeway is spent) is sorted into the result, and the rows that a
// step leaves between its parts are copied there.
struct PartsDriver {
    std::string files[3]; // the input and the two work files
    std::string result;
    std::string work;
    zav_sort_part base{};
    bool ok = true;

    void place(std::int64_t lo, std::int64_t hi, int where, int leeway) {
        if (!ok || hi < lo)
            return;
        zav_sort_part part = base;
        part.source = files[where].c_str();
        part.lo = lo;
        part.hi = hi;
        const std::int64_t rows = hi - lo + 1;
        if (rows == 1 || zav_sort_part_fits(base.kind, base.columns, rows, base.memory_budget) ||
            zav_sort_part_takes_tree(leeway, rows)) {
            part.target = result.c_str();
            ok = zav_sort_part_sort(&part, work.c_str(), nullptr) == ZAV_SORT_OK;
            return;
        }
        const int next = where == 1 ? 2 : 1;
        part.target = files[next].c_str();
        zav_sort_part_result step{};
        ok = zav_sort_part_step(&part, &step) == ZAV_SORT_OK;
        if (!ok)
            return;
        if (step.i - step.j > 1) {
            zav_sort_part between = base;
            between.source = files[next].c_str();
            between.target = result.c_str();
            between.lo = step.j + 1;
            between.hi = step.i - 1;
            ok = zav_sort_part_copy(&between, nullptr) == ZAV_SORT_OK;
        }
        const int after = zav_sort_part_leeway_after(leeway, lo, hi, step.i, step.j);
        place(lo, step.j, next, after);
        place(step.i, hi, next, after);
    }

    // The distribution of distinct keys: three ranges, the table grouped in
    // two chunks into the first work file, each range sorted from its groups
    // into the result. False when the keys proved not distinct (the steps
    // then sort the table, rewriting every row of the result).
    bool distribute(std::int64_t rows) {
        constexpr std::int64_t ranges = 3;
        constexpr std::int64_t chunks = 2;
        zav_sort_part part = base;
        part.source = part.target = files[0].c_str();
        part.lo = 0;
        part.hi = rows - 1;
        std::uint64_t splitters[ranges - 1] = {};
        int distinct = 0;
        if (rows < ranges ||
            zav_sort_part_splitters(&part, ranges, splitters, &distinct) != ZAV_SORT_OK ||
            distinct == 0)
            return false;
        std::int64_t counts[chunks][ranges] = {};
        part.target = files[1].c_str();
        for (std::int64_t c = 0; c < chunks && ok; ++c) {
            part.lo = rows * c / chunks;
            part.hi = rows * (c + 1) / chunks - 1;
            ok = zav_sort_part_group(&part, splitters, ranges, counts[c]) == ZAV_SORT_OK;
        }
        part.source = files[1].c_str();
        part.target = result.c_str();
        bool all_distinct = true;
        for (std::int64_t b = 0, first = 0; b < ranges && ok; ++b) {
            std::int64_t pieces[2 * chunks];
            std::int64_t count = 0;
            for (std::int64_t c = 0; c < chunks; ++c) {
                pieces[2 * c] = rows * c / chunks;
                for (std::int64_t before = 0; before < b; ++before)
                    pieces[2 * c] += counts[c][before];
                pieces[2 * c + 1] = counts[c][b];
                count += counts[c][b];
            }
            part.lo = first;
            part.hi = first + count - 1;
            ok = zav_sort_part_sort_range(&part, pieces, chunks, work.c_str(), &distinct,
                                          nullptr) == ZAV_SORT_OK;
            all_distinct = all_distinct && distinct != 0;
            first += count;
        }
        return ok && all_distinct;
    }
};

void check_parts(const ValueTable& input, const ValueTable& plain, const Shape& shape,
                 std::int64_t rows) {
    const std::size_t bytes =
        static_cast<std::size_t>(rows * shape.nsl * element_width(shape.kind));
    static int runs = 0;
    std::error_code error;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path(error) /
        ("zav-fuzz-parts-" + std::to_string(fuzz_process_id()) + "-" + std::to_string(runs++));
    std::filesystem::create_directories(dir, error);
    PartsDriver driver;
    driver.files[0] = (dir / "in.zav").string();
    driver.files[1] = (dir / "work-0").string();
    driver.files[2] = (dir / "work-1").string();
    driver.result = (dir / "out.zav").string();
    driver.work = (dir / "part").string();
    const std::vector<char> zeros(bytes, 0);
    for (int k = 0; k < 4; ++k) {
        std::ofstream file(k < 3 ? driver.files[k] : driver.result, std::ios::binary);
        file.write(k == 0 ? reinterpret_cast<const char*>(input.data.get()) : zeros.data(),
                   static_cast<std::streamsize>(bytes));
    }
    driver.base.kind = shape.kind == ElementKind::Double ? ZAV_SORT_DOUBLE : ZAV_SORT_INT32;
    driver.base.columns = shape.nsl;
    driver.base.key_column = shape.kc;
    driver.base.descending = shape.direction == Direction::Descending ? 1 : 0;
    driver.base.memory_budget = static_cast<std::int64_t>(bytes / 6) + 2048;
    driver.base.threads = 2;
    if (!driver.distribute(rows))
        driver.place(0, rows - 1, 0, zav_sort_part_leeway(rows));
    std::ifstream file(driver.result, std::ios::binary);
    const std::vector<char> sorted((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
    file.close();
    std::filesystem::remove_all(dir, error);
    fuzz_check(driver.ok, "a piece of the shared-out sort failed");
    fuzz_check(sorted.size() == bytes && std::memcmp(sorted.data(), plain.data.get(), bytes) == 0,
               "the shared-out sort's pieces and the plain procedure differ");
}

} // namespace

int zav_sort::fuzz_table_sort(const std::uint8_t* data, std::size_t size) {
    if (size < header_bytes)
        return 0;
    const Shape shape = read_shape(data);
    if ((data[0] & 0x80) != 0) {
        check_number_rows(data, size, shape, static_cast<NumberKind>(((data[0] >> 2) & 15) % 10));
        return 0;
    }
    const std::int64_t row_bytes = shape.nsl * element_width(shape.kind);
    const std::int64_t given_rows =
        std::min(static_cast<std::int64_t>(size - header_bytes) / row_bytes, max_rows);
    const std::int64_t rows = std::min(given_rows * shape.copies, max_rows);
    if (rows < 2)
        return 0;

    const std::int64_t count = rows * shape.nsl;
    ValueTable input, fast, tree, plain;
    if (!make_table(input, shape.kind, count) || !make_table(fast, shape.kind, count) ||
        !make_table(tree, shape.kind, count) || !make_table(plain, shape.kind, count))
        return 0;
    fill_table(input, shape, data + header_bytes, given_rows, rows);
    const std::size_t bytes = static_cast<std::size_t>(rows * row_bytes);
    std::memcpy(fast.data.get(), input.data.get(), bytes);
    std::memcpy(tree.data.get(), input.data.get(), bytes);
    std::memcpy(plain.data.get(), input.data.get(), bytes);

    MessageLog log;
    set_console_sink(keep_message, &log);
    fuzz_check(sort_table_rows(fast, shape.nsl, shape.kc, shape.direction) == 0,
               "the fast path failed");
    RowOrder order;
    fuzz_check(fast_sort_table(tree, shape.nsl, shape.kc, shape.direction, 2, order,
                               SortTuning{true}) == 0 &&
                   apply_row_order(tree, shape.nsl, order) == 0,
               "the tree-driven sort failed");
    fuzz_check(sort_rows(plain, 0, rows - 1, shape.nsl, shape.kc, shape.direction) == 0,
               "the plain procedure failed");
    set_console_sink(nullptr, nullptr);
    fuzz_check(log.count == 0, "a successful sort printed a message");

    fuzz_check(std::memcmp(fast.data.get(), plain.data.get(), bytes) == 0,
               "the fast path and the plain procedure differ");
    fuzz_check(std::memcmp(tree.data.get(), plain.data.get(), bytes) == 0,
               "the tree-driven sort and the plain procedure differ");
    fuzz_check(same_rows(input, plain, rows, row_bytes),
               "the sorted table does not hold the input's rows");
    for (std::int64_t r = 1; r < rows; ++r)
        fuzz_check(!key_before(plain, shape, r, r - 1), "a row's key is before its predecessor's");

    check_told_rows(input, plain, shape, rows);
    log.count = 0;
    set_console_sink(keep_message, &log);
    check_out_of_core(input, plain, shape, rows);
    check_parts(input, plain, shape, rows);
    set_console_sink(nullptr, nullptr);
    const bool descending = shape.direction == Direction::Descending;
    if (shape.kind == ElementKind::Double)
        check_distinct_path(input, plain, shape, rows, DoubleKey{descending ? ~0ULL : 0ULL});
    else
        check_distinct_path(input, plain, shape, rows, LongKey{descending ? ~0U : 0U});
    return 0;
}

#if defined(ZAV_SORT_LIBFUZZER)
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz_table_sort(data, size);
}
#endif
