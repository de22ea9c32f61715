// The fast sort against the plain procedure: on many seeded random tables of
// both kinds, both directions, every row width up to 20 and every key column,
// with ties, NaN payloads, signed zeros and extreme values, the result must be
// byte for byte that of sort_rows, whatever the thread count.
#include "engine/fast_sort.h"
#include "job/table_file.h"
#include "job/table_sort.h"
#include "out_of_core/out_of_core_sort.h"
#include "plain_sort.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

using namespace zav_sort;

namespace {

// How the keys of a table are drawn.
enum class KeyMix {
    FewValues,    // ties everywhere
    ManyValues,   // mostly distinct
    Ascending,    // strictly ascending in the sort's order
    Descending,   // strictly descending in the sort's order
    NearlySorted, // ascending with ties and a few strays
    AllEqual,
};
constexpr KeyMix mixes[] = {KeyMix::FewValues,  KeyMix::ManyValues,   KeyMix::Ascending,
                            KeyMix::Descending, KeyMix::NearlySorted, KeyMix::AllEqual};

// Doubles worth having among the keys: NaNs with payloads and either sign,
// both zeros, infinities, subnormals, the extremes.
std::vector<double> special_doubles() {
    return {nan_with_payload(1),
            nan_with_payload(0x5a5a, true),
            nan_with_payload(0),
            std::numeric_limits<double>::quiet_NaN(),
            -0.0,
            0.0,
            std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::denorm_min(),
            -std::numeric_limits<double>::denorm_min(),
            DBL_MAX,
            -DBL_MAX,
            1.0,
            -1.0};
}

std::vector<std::int32_t> special_longs() {
    return {std::numeric_limits<std::int32_t>::min(),
            std::numeric_limits<std::int32_t>::max(),
            0,
            -1,
            1,
            std::numeric_limits<std::int32_t>::min() + 1};
}

struct TableCase {
    ElementKind kind;
    Direction direction;
    KeyMix mix;
    std::int64_t rows;
    std::int64_t nsl;
    std::int64_t kc;
    std::uint64_t seed;
};

std::string describe(const TableCase& c) {
    return std::string(c.kind == ElementKind::Double ? "double" : "long") +
           (c.direction == Direction::Ascending ? " asc" : " desc") +
           " mix=" + std::to_string(static_cast<int>(c.mix)) + " rows=" + std::to_string(c.rows) +
           " nsl=" + std::to_string(c.nsl) + " kc=" + std::to_string(c.kc) +
           " seed=" + std::to_string(c.seed);
}

// Keys and cells are drawn as the elements' bits, never carried as doubles:
// an i686 build passes doubles through the x87 registers, which turn a
// signaling NaN into a quiet one, and its tables would differ.
template <class T> using Bits = ElementBits<T>;

template <class T> Bits<T> bits_of(T value) {
    return std::bit_cast<Bits<T>>(value);
}

// The special values of the element kind, as bits.
template <class T> std::vector<Bits<T>> special_bits() {
    std::vector<Bits<T>> bits;
    if constexpr (sizeof(T) == 8) {
        for (double value : special_doubles())
            bits.push_back(bits_of(value));
    } else {
        for (std::int32_t value : special_longs())
            bits.push_back(bits_of(value));
    }
    return bits;
}

// The key of row r under the case's mix, as the element's bits.
template <class T>
Bits<T> draw_key(const TableCase& c, std::int64_t r, std::mt19937_64& random,
                 const std::vector<Bits<T>>& few) {
    const bool descending = c.direction == Direction::Descending;
    switch (c.mix) {
    case KeyMix::FewValues:
        return few[random() % few.size()];
    case KeyMix::AllEqual:
        return few[0];
    case KeyMix::ManyValues:
        if (random() % 50 == 0)
            return few[random() % few.size()];
        return static_cast<Bits<T>>(random()); // any bit pattern, NaNs included
    case KeyMix::Ascending:
    case KeyMix::Descending: {
        const bool up = (c.mix == KeyMix::Ascending) != descending;
        const std::int64_t step = up ? r : c.rows - 1 - r;
        return bits_of(static_cast<T>(step * 3 - c.rows));
    }
    case KeyMix::NearlySorted: {
        if (random() % 100 == 0)
            return few[random() % few.size()];
        const std::int64_t step = descending ? c.rows - 1 - r : r;
        return bits_of(static_cast<T>(step / 4));
    }
    }
    return 0;
}

template <class T> Bytes make_table(const TableCase& c) {
    std::mt19937_64 random(c.seed);
    std::vector<Bits<T>> pool = special_bits<T>();
    // A handful of ordinary values joins the specials, so ties also fall
    // between plain numbers.
    for (int k = 0; k < 4; ++k)
        pool.push_back(bits_of(static_cast<T>(static_cast<std::int32_t>(random() % 7) - 3)));
    std::shuffle(pool.begin(), pool.end(), random);
    pool.resize(1 + random() % pool.size());

    std::vector<Bits<T>> cells(static_cast<std::size_t>(c.rows * c.nsl));
    for (std::int64_t r = 0; r < c.rows; ++r) {
        for (std::int64_t col = 0; col < c.nsl; ++col) {
            Bits<T>& cell = cells[static_cast<std::size_t>(r * c.nsl + col)];
            if (col == c.kc) {
                cell = draw_key<T>(c, r, random, pool);
            } else {
                cell = static_cast<Bits<T>>(random()); // tells the rows apart
            }
        }
    }
    return bytes_of(cells);
}

std::string digest_of(const Bytes& bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL; // 64-bit FNV-1a
    for (unsigned char b : bytes)
        hash = (hash ^ b) * 0x100000001b3ULL;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// With ZAV_SORT_DIGEST_DIR set, each case's input and sorted bytes are listed
// as digests, one line a case, in a file named after the test in that folder:
// builds for other hosts must list the lines of the native build.
void record_digests(const TableCase& c, const Bytes& input, const Bytes& sorted) {
    const char* folder = std::getenv("ZAV_SORT_DIGEST_DIR");
    if (folder == nullptr || *folder == '\0')
        return;
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::filesystem::path path = std::filesystem::path(folder) / (name + ".txt");
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << describe(c) << " in=" << digest_of(input) << " sorted=" << digest_of(sorted) << '\n';
    EXPECT_TRUE(out.good()) << "cannot write to " << path.string();
}

// The plain procedure's bytes for the case, listed among the digests.
Bytes reference_sort(const Bytes& input, const TableCase& c) {
    ValueTable table = value_table_of(input, c.kind);
    if (c.rows >= 2) {
        EXPECT_EQ(sort_rows(table, 0, c.rows - 1, c.nsl, c.kc, c.direction), 0);
    }
    Bytes sorted = bytes_of_table(table);
    record_digests(c, input, sorted);
    return sorted;
}

// A random case: 60 % of them below `small` rows, 30 % up to small + medium,
// the rest up to small + medium + large.
TableCase draw_case(std::mt19937_64& cases, std::uint64_t small, std::uint64_t medium,
                    std::uint64_t large) {
    TableCase c;
    c.kind = cases() % 2 == 0 ? ElementKind::Double : ElementKind::Long;
    c.direction = cases() % 2 == 0 ? Direction::Ascending : Direction::Descending;
    c.mix = mixes[cases() % std::size(mixes)];
    const std::uint64_t size_class = cases() % 10;
    c.rows = static_cast<std::int64_t>(size_class < 6   ? cases() % small
                                       : size_class < 9 ? small + cases() % medium
                                                        : small + medium + cases() % large);
    c.nsl = 1 + static_cast<std::int64_t>(cases() % 20);
    c.kc = static_cast<std::int64_t>(cases() % static_cast<std::uint64_t>(c.nsl));
    c.seed = cases();
    return c;
}

void check_case(const TableCase& c, std::initializer_list<int> thread_counts) {
    const Bytes input =
        c.kind == ElementKind::Double ? make_table<double>(c) : make_table<std::int32_t>(c);
    const Bytes expected = reference_sort(input, c);
    for (int threads : thread_counts) {
        ValueTable table = value_table_of(input, c.kind);
        ASSERT_EQ(sort_table_rows(table, c.nsl, c.kc, c.direction, threads), 0) << describe(c);
        // EXPECT_TRUE on the comparison: a mismatch of megabytes is not printed.
        EXPECT_TRUE(bytes_of_table(table) == expected) << describe(c) << " threads=" << threads;
    }
}

} // namespace

TEST(SortProperty, RandomTablesMatchThePlainProcedure) {
    std::mt19937_64 cases(20260611);
    for (int n = 0; n < 400; ++n) {
        const TableCase c = draw_case(cases, 65, 5000, 95001);
        if (case_in_scale(n))
            check_case(c, {1, 4});
    }
}

// Tables large enough that the first partitions are done by several threads
// together and the rest by the pool, for every mix and the row widths of
// each carrier (exchanged in place at a fixed width, at any width, or
// through (key, row) entries).
TEST(SortProperty, LargeTablesOnManyThreadsMatchThePlainProcedure) {
    struct Shape {
        ElementKind kind;
        std::int64_t nsl;
        std::int64_t kc;
    } shapes[] = {{ElementKind::Double, 2, 0},  {ElementKind::Long, 2, 1},
                  {ElementKind::Long, 1, 0},    {ElementKind::Double, 7, 6},
                  {ElementKind::Double, 16, 4}, {ElementKind::Long, 19, 3}};
    std::uint64_t seed = 99;
    int n = 0;
    for (const Shape& shape : shapes) {
        for (KeyMix mix : mixes) {
            const TableCase c{
                shape.kind, seed % 2 == 0 ? Direction::Ascending : Direction::Descending,
                mix,        100000,
                shape.nsl,  shape.kc,
                seed++};
            if (case_in_scale(n++))
                check_case(c, {3, 16});
        }
    }
}

// Tables whose halves are split by teams again, each step counting the
// stops of the next while it exchanges: ties, so that the procedure runs.
TEST(SortProperty, TeamsThatSplitSeveralTimesMatchThePlainProcedure) {
    std::uint64_t seed = 7;
    int n = 0;
    for (ElementKind kind : {ElementKind::Long, ElementKind::Double}) {
        for (KeyMix mix : {KeyMix::FewValues, KeyMix::NearlySorted}) {
            const TableCase c{kind,  seed % 2 == 0 ? Direction::Ascending : Direction::Descending,
                              mix,   400000,
                              2,     kind == ElementKind::Long ? 1 : 0,
                              seed++};
            if (case_in_scale(n++))
                check_case(c, {4, 7, 15});
        }
    }
}

// Rows the sort tells final while it still runs (so that they may be written
// meanwhile) must hold the procedure's bytes already, and the rows are told
// once each or, where the sort tells nothing early, not at all: by the pool
// of threads and its teams, by the radix sort of distinct keys, and on the
// presorted and few-values tables.
TEST(SortProperty, RowsToldFinalAlreadyHoldThePlainProceduresBytes) {
    std::uint64_t seed = 4242;
    int n = 0;
    for (std::int64_t nsl : {1, 2, 5}) {
        for (KeyMix mix : mixes) {
            const TableCase c{seed % 3 == 0 ? ElementKind::Long : ElementKind::Double,
                              seed % 2 == 0 ? Direction::Ascending : Direction::Descending,
                              mix,
                              120000,
                              nsl,
                              nsl - 1,
                              seed};
            ++seed;
            if (!case_in_scale(n++))
                continue;
            const Bytes input =
                c.kind == ElementKind::Double ? make_table<double>(c) : make_table<std::int32_t>(c);
            const Bytes expected = reference_sort(input, c);
            for (int threads : {3, 16}) {
                ValueTable table = value_table_of(input, c.kind);
                ToldRows told(table.data.get(), expected.data(),
                              static_cast<std::size_t>(c.nsl * element_width(c.kind)), c.rows);
                RowOrder order;
                ASSERT_EQ(fast_sort_table(table, c.nsl, c.kc, c.direction, threads, order, {},
                                          told.sink()),
                          0);
                const std::string what = describe(c) + " threads=" + std::to_string(threads);
                EXPECT_EQ(order.rows, 0) << what;
                EXPECT_TRUE(bytes_of_table(table) == expected) << what;
                EXPECT_FALSE(told.early) << what;
                EXPECT_TRUE(told.least() == told.most() && told.most() <= 1)
                    << what << " told from " << told.least() << " to " << told.most() << " times";
            }
        }
    }
}

// Wide rows are left in place by the sort and gathered when written.
TEST(SortProperty, WideRowsWrittenInOrderMatchThePlainProcedure) {
    for (std::int64_t rows : {0, 1, 2, 3, 1000, 70001}) {
        const TableCase c{ElementKind::Double,
                          Direction::Descending,
                          KeyMix::FewValues,
                          rows,
                          17,
                          9,
                          static_cast<std::uint64_t>(rows)};
        const Bytes input = make_table<double>(c);
        ValueTable table = value_table_of(input, c.kind);
        RowOrder order;
        ASSERT_EQ(fast_sort_table(table, c.nsl, c.kc, c.direction, 4, order), 0);
        EXPECT_EQ(order.rows, rows < 2 ? 0 : rows);
        TempDir dir;
        const std::string out = dir.file("out.zav");
        const Bytes expected = reference_sort(input, c);
        // Gathered by one thread, and by several into groups cut mid-row.
        for (int threads : {1, 4}) {
            ASSERT_EQ(order.rows > 0
                          ? save_table_in_order(out.c_str(), table, c.nsl, order, threads)
                          : save_table(out.c_str(), table),
                      0);
            EXPECT_TRUE(read_bytes(out) == expected) << describe(c) << " threads=" << threads;
        }
        // The rows themselves were not moved.
        EXPECT_TRUE(bytes_of_table(table) == input) << describe(c);
    }
}

namespace {

// Tables on which the middle pivot splits off a row or two at a time, where
// the sort drives its steps through a tree of the keys.
enum class BadShape {
    OrganPipe,         // 0, 1, ..., n/2 - 1, n/2 - 1, ..., 1, 0
    OrganPipeDistinct, // even numbers ascending, then odd numbers descending
    HalfSine,          // round(1000 sin(pi t)), t from 0 to 1
    PivotAdversary,    // every step of the procedure splits off one row
    // The edges of runs, where a step's stops stop following the pattern
    // of the steps before:
    RunBreaks,   // the organ pipe, its rising half dropping back every 37 rows
    PlateauPeak, // the organ pipe cut flat at a third of its height
    StrayInRun,  // the organ pipe with one key of the rising half moved into the falling one
    ShortRuns,   // a tent in steps of 2, 0, 1: runs of two and three rows, in turn
    VShape,      // the organ pipe upside down: n/2 - 1, ..., 1, 0, 0, 1, ..., n/2 - 1
    NoisyTent,   // the organ pipe with 0 to 7 added to each key
    // Where the steps whose pivot is the greatest key of their part are
    // worked out from the positions of the greatest keys:
    OrganOf64,    // the organ pipe with each key 64 times, the most the lane lists
    OrganOf66,    // the same, 66 times: too many for the lane
    ShuffledFall, // the organ pipe, its falling half in a scrambled order
};
constexpr BadShape bad_shapes[] = {BadShape::OrganPipe, BadShape::OrganPipeDistinct,
                                   BadShape::HalfSine, BadShape::PivotAdversary};
constexpr BadShape run_edge_shapes[] = {BadShape::RunBreaks,  BadShape::PlateauPeak,
                                        BadShape::StrayInRun, BadShape::ShortRuns,
                                        BadShape::VShape,     BadShape::NoisyTent};
constexpr BadShape greatest_key_shapes[] = {
    BadShape::OrganPipe,   BadShape::OrganOf64, BadShape::OrganOf66, BadShape::ShuffledFall,
    BadShape::PlateauPeak, BadShape::VShape,    BadShape::StrayInRun};

std::vector<std::int64_t> shape_keys(BadShape shape, std::int64_t rows) {
    std::vector<std::int64_t> keys(static_cast<std::size_t>(rows));
    const std::int64_t half = rows / 2;
    for (std::int64_t r = 0; r < rows; ++r) {
        std::int64_t& key = keys[static_cast<std::size_t>(r)];
        switch (shape) {
        case BadShape::OrganPipe:
            key = r < half ? r : rows - 1 - r;
            break;
        case BadShape::OrganPipeDistinct:
            key = r < half ? 2 * r : 2 * (rows - 1 - r) + 1;
            break;
        case BadShape::HalfSine:
            key = std::llround(1000 *
                               std::sin(3.141592653589793 * static_cast<double>(r) /
                                        static_cast<double>(std::max<std::int64_t>(rows - 1, 1))));
            break;
        case BadShape::PivotAdversary:
            break;
        case BadShape::RunBreaks:
            key = r < half ? r - (r / 37) * 18 : rows - 1 - r;
            break;
        case BadShape::PlateauPeak:
            key = std::min({r, rows - 1 - r, rows / 3});
            break;
        case BadShape::StrayInRun:
            key = r < half ? r : rows - 1 - r;
            break;
        case BadShape::ShortRuns: {
            // Steps of 3 up the tent, each 2, 0, 1 (its mirror image going down).
            const std::int64_t tent = r < half ? r : rows - 1 - r;
            const std::int64_t turn[3] = {2, 0, 1};
            key = 3 * (tent / 3) + turn[tent % 3];
            break;
        }
        case BadShape::VShape:
            key = r < half ? half - 1 - r : r - half;
            break;
        case BadShape::NoisyTent:
            key = (r < half ? r : rows - 1 - r) +
                  static_cast<std::int64_t>(
                      (static_cast<std::uint64_t>(r) * 0x9e3779b97f4a7c15ULL) >> 61);
            break;
        case BadShape::OrganOf64:
            key = (r < half ? r : rows - 1 - r) / 32;
            break;
        case BadShape::OrganOf66:
            key = (r < half ? r : rows - 1 - r) / 33;
            break;
        case BadShape::ShuffledFall:
            key = r < half ? r : rows - 1 - r;
            break;
        }
    }
    if (shape == BadShape::ShuffledFall) {
        std::mt19937_64 random(static_cast<std::uint64_t>(rows));
        std::shuffle(keys.begin() + half, keys.end(), random);
    }
    if (shape == BadShape::StrayInRun && rows >= 4)
        std::swap(keys[static_cast<std::size_t>(half / 2)],
                  keys[static_cast<std::size_t>(half + half / 3)]);
    if (shape == BadShape::PivotAdversary) {
        // Row at position p is at[p]; the row at the middle of 0..hi gets the
        // largest value not yet given and is moved to hi, so every step of
        // the procedure splits off one row.
        std::vector<std::int64_t> at(static_cast<std::size_t>(rows));
        for (std::int64_t p = 0; p < rows; ++p)
            at[static_cast<std::size_t>(p)] = p;
        std::int64_t next = 1 << 30;
        const std::int64_t tail = std::min<std::int64_t>(rows, 100);
        for (std::int64_t hi = rows - 1; hi >= tail; --hi) {
            keys[static_cast<std::size_t>(at[static_cast<std::size_t>(hi / 2)])] = next--;
            std::swap(at[static_cast<std::size_t>(hi / 2)], at[static_cast<std::size_t>(hi)]);
        }
        for (std::int64_t p = 0; p < tail; ++p)
            keys[static_cast<std::size_t>(at[static_cast<std::size_t>(p)])] = p % 4;
    }
    return keys;
}

// The shape's keys, read in the sort's order (reversed values when it is
// descending), with ties and specials (NaNs, zeros, extremes) mixed in at one
// row in `stray_every`, in a table of nsl columns. With `late_tie` instead,
// the one change is that the last row repeats the key of the row a third of
// the way in: a table of distinct keys but for one tie that only the last
// rows show.
constexpr std::int64_t late_tie = -1;
template <class T>
Bytes make_shaped_table(BadShape shape, const TableCase& c, std::int64_t stray_every) {
    std::mt19937_64 random(c.seed);
    std::vector<std::int64_t> keys = shape_keys(shape, c.rows);
    if (stray_every == late_tie)
        keys.back() = keys[keys.size() / 3];
    const std::vector<Bits<T>> specials = special_bits<T>();
    std::vector<Bits<T>> cells(static_cast<std::size_t>(c.rows * c.nsl));
    for (std::int64_t r = 0; r < c.rows; ++r) {
        for (std::int64_t col = 0; col < c.nsl; ++col) {
            Bits<T>& cell = cells[static_cast<std::size_t>(r * c.nsl + col)];
            if (col != c.kc) {
                cell = static_cast<Bits<T>>(random()); // tells the rows apart
            } else if (stray_every > 0 && random() % static_cast<std::uint64_t>(stray_every) == 0) {
                cell = specials[random() % specials.size()];
            } else {
                const std::int64_t key = keys[static_cast<std::size_t>(r)];
                cell = bits_of(static_cast<T>(c.direction == Direction::Ascending ? key : -key));
            }
        }
    }
    return bytes_of(cells);
}

std::string describe(BadShape shape, const TableCase& c, std::int64_t stray_every,
                     bool tree_from_start, int threads) {
    return "shape=" + std::to_string(static_cast<int>(shape)) + " " + describe(c) +
           (stray_every == late_tie ? " late tie" : " stray_every=" + std::to_string(stray_every)) +
           (tree_from_start ? " tree from the start" : " tree when deep") +
           " threads=" + std::to_string(threads);
}

// The fast sort with the given knobs, rows moved into their order.
Bytes fast_sorted(const Bytes& input, const TableCase& c, int threads, const SortTuning& tuning) {
    ValueTable table = value_table_of(input, c.kind);
    RowOrder order;
    EXPECT_EQ(fast_sort_table(table, c.nsl, c.kc, c.direction, threads, order, tuning), 0);
    EXPECT_EQ(apply_row_order(table, c.nsl, order), 0);
    return bytes_of_table(table);
}

} // namespace

// Every step driven by the tree from the first one, on the random tables of
// every mix: the tree-driven steps make the plain procedure's exchanges.
TEST(SortProperty, TreeDrivenStepsMatchThePlainProcedure) {
    std::mt19937_64 cases(20261222);
    for (int n = 0; n < 200; ++n) {
        const TableCase c = draw_case(cases, 300, 5000, 70001);
        if (!case_in_scale(n))
            continue;
        const Bytes input =
            c.kind == ElementKind::Double ? make_table<double>(c) : make_table<std::int32_t>(c);
        const Bytes expected = reference_sort(input, c);
        for (int threads : {1, 3}) {
            EXPECT_TRUE(fast_sorted(input, c, threads, SortTuning{true}) == expected)
                << describe(c) << " threads=" << threads;
        }
    }
}

// The shapes that make the middle pivot split badly, with the switch to
// tree-driven steps where the sort makes it and with tree-driven steps from
// the first step, for each carrier of the keys.
TEST(SortProperty, BadPivotShapesMatchThePlainProcedure) {
    struct Width {
        ElementKind kind;
        std::int64_t nsl;
        std::int64_t kc;
        std::int64_t rows;
    } widths[] = {{ElementKind::Double, 2, 0, 12000}, {ElementKind::Long, 1, 0, 12000},
                  {ElementKind::Long, 2, 1, 6000},    {ElementKind::Double, 5, 3, 6000},
                  {ElementKind::Double, 17, 9, 6000}, {ElementKind::Long, 19, 0, 3000}};
    std::uint64_t seed = 7;
    int n = 0;
    for (const Width& width : widths) {
        for (BadShape shape : bad_shapes) {
            for (Direction direction : {Direction::Ascending, Direction::Descending}) {
                for (std::int64_t stray_every : {std::int64_t{0}, std::int64_t{97}, late_tie}) {
                    const TableCase c{width.kind, direction, KeyMix::FewValues,
                                      width.rows, width.nsl, width.kc,
                                      seed++};
                    if (!case_in_scale(n++))
                        continue;
                    const Bytes input =
                        width.kind == ElementKind::Double
                            ? make_shaped_table<double>(shape, c, stray_every)
                            : make_shaped_table<std::int32_t>(shape, c, stray_every);
                    const Bytes expected = reference_sort(input, c);
                    for (bool from_start : {false, true}) {
                        for (int threads : {1, 4}) {
                            EXPECT_TRUE(fast_sorted(input, c, threads, SortTuning{from_start}) ==
                                        expected)
                                << describe(shape, c, stray_every, from_start, threads);
                        }
                    }
                }
            }
        }
    }
}

// The shapes at the edges of runs (a run that breaks, a plateau at the peak,
// a stray key inside a run, runs of one and two rows, a V, a noisy tent) at
// small and middle sizes, in both directions, the tree driving the steps
// from the start and from where the sort switches.
TEST(SortProperty, RunEdgeShapesMatchThePlainProcedure) {
    std::uint64_t seed = 41;
    int n = 0;
    for (BadShape shape : run_edge_shapes) {
        for (const auto& [kind, nsl, rows] :
             {std::tuple{ElementKind::Double, 2, 300}, std::tuple{ElementKind::Long, 1, 5000},
              std::tuple{ElementKind::Double, 3, 20000}}) {
            for (Direction direction : {Direction::Ascending, Direction::Descending}) {
                for (std::int64_t stray_every : {std::int64_t{0}, std::int64_t{211}}) {
                    const TableCase c{kind, direction, KeyMix::FewValues, rows, nsl, 0, seed++};
                    if (!case_in_scale(n++))
                        continue;
                    const Bytes input =
                        kind == ElementKind::Double
                            ? make_shaped_table<double>(shape, c, stray_every)
                            : make_shaped_table<std::int32_t>(shape, c, stray_every);
                    const Bytes expected = reference_sort(input, c);
                    for (bool from_start : {false, true}) {
                        const int threads = from_start ? 1 : 3;
                        EXPECT_TRUE(fast_sorted(input, c, threads, SortTuning{from_start}) ==
                                    expected)
                            << describe(shape, c, stray_every, from_start, threads);
                    }
                }
            }
        }
    }
}

// The shapes whose chains of steps take the greatest (least) key of their
// part as pivot, in both directions, with the room for the index of the
// greatest keys small enough that it is built many times, or too small for
// it. On an odd number of rows the V and the organ pipe sorted descending
// take the least key at every step of their chains.
TEST(SortProperty, StepsAtTheGreatestKeyMatchThePlainProcedure) {
    std::uint64_t seed = 73;
    int n = 0;
    for (BadShape shape : greatest_key_shapes) {
        for (const auto& [kind, nsl, rows] :
             {std::tuple{ElementKind::Double, 2, 24000}, std::tuple{ElementKind::Long, 1, 9000},
              std::tuple{ElementKind::Double, 2, 24001}, std::tuple{ElementKind::Long, 1, 9001}}) {
            for (Direction direction : {Direction::Ascending, Direction::Descending}) {
                const TableCase c{kind, direction, KeyMix::FewValues, rows, nsl, 0, seed++};
                if (!case_in_scale(n++))
                    continue;
                const Bytes input = kind == ElementKind::Double
                                        ? make_shaped_table<double>(shape, c, 0)
                                        : make_shaped_table<std::int32_t>(shape, c, 0);
                const Bytes expected = reference_sort(input, c);
                for (std::size_t cap :
                     {std::size_t{0}, std::size_t{40} << 10, std::size_t{4} << 10}) {
                    for (int threads : {1, 3}) {
                        EXPECT_TRUE(fast_sorted(input, c, threads, SortTuning{false, cap}) ==
                                    expected)
                            << describe(shape, c, 0, false, threads) << " cap=" << cap;
                    }
                }
            }
        }
    }
}

// The chains of tree steps on the V shape and the noisy tent hand the larger
// parts they split off (some ten at this size) to the other threads of the
// pool; the organ pipe's chains split off a row or two and hand out none.
// The result holds the plain procedure's bytes, and the rows told final
// (the chain's own at its end, each handed part once sorted) hold them
// already, each told once.
TEST(SortProperty, PartsHandedOutOfAChainMatchThePlainProcedure) {
    std::uint64_t seed = 5151;
    int n = 0;
    for (BadShape shape : {BadShape::VShape, BadShape::NoisyTent}) {
        for (Direction direction : {Direction::Ascending, Direction::Descending}) {
            const TableCase c{
                ElementKind::Double, direction, KeyMix::FewValues, 100000, 2, 0, seed++};
            if (!case_in_scale(n++))
                continue;
            const Bytes input = make_shaped_table<double>(shape, c, 0);
            const Bytes expected = reference_sort(input, c);
            for (int threads : {3, 16}) {
                ValueTable table = value_table_of(input, c.kind);
                ToldRows told(table.data.get(), expected.data(), 16, c.rows);
                RowOrder order;
                ASSERT_EQ(fast_sort_table(table, c.nsl, c.kc, c.direction, threads, order, {},
                                          told.sink()),
                          0);
                const std::string what = describe(shape, c, 0, false, threads);
                EXPECT_TRUE(bytes_of_table(table) == expected) << what;
                EXPECT_FALSE(told.early) << what;
                EXPECT_TRUE(told.least() == told.most() && told.most() <= 1)
                    << what << " told from " << told.least() << " to " << told.most() << " times";
            }
        }
    }
}

// Large tables of distinct keys on which the middle pivot splits badly,
// sorted on many threads (the whole table is found distinct and radix
// sorted). Distinct keys have one sorted order, the rows in the order of
// their shape keys.
TEST(SortProperty, LargeDistinctShapesSortLikeTheirOneOrderOnManyThreads) {
    const std::int64_t rows = 200000;
    const std::vector<std::int64_t> keys = shape_keys(BadShape::OrganPipeDistinct, rows);
    std::vector<std::int64_t> order(static_cast<std::size_t>(rows));
    for (std::int64_t r = 0; r < rows; ++r)
        order[static_cast<std::size_t>(r)] = r;
    std::sort(order.begin(), order.end(), [&](std::int64_t x, std::int64_t y) {
        return keys[static_cast<std::size_t>(x)] < keys[static_cast<std::size_t>(y)];
    });
    std::uint64_t seed = 41;
    for (ElementKind kind : {ElementKind::Double, ElementKind::Long}) {
        for (Direction direction : {Direction::Ascending, Direction::Descending}) {
            const TableCase c{kind, direction, KeyMix::FewValues, rows, 2, 1, seed++};
            const Bytes input =
                kind == ElementKind::Double
                    ? make_shaped_table<double>(BadShape::OrganPipeDistinct, c, 0)
                    : make_shaped_table<std::int32_t>(BadShape::OrganPipeDistinct, c, 0);
            const std::size_t row_bytes = input.size() / static_cast<std::size_t>(rows);
            Bytes expected(input.size());
            for (std::int64_t r = 0; r < rows; ++r)
                std::memcpy(expected.data() + static_cast<std::size_t>(r) * row_bytes,
                            input.data() +
                                static_cast<std::size_t>(order[static_cast<std::size_t>(r)]) *
                                    row_bytes,
                            row_bytes);
            for (int threads : {1, 4, 15}) {
                EXPECT_TRUE(fast_sorted(input, c, threads, SortTuning{}) == expected)
                    << describe(BadShape::OrganPipeDistinct, c, 0, false, threads);
            }
        }
    }
}

// The same large shape with a few late ties: the part that switches must be
// found not distinct on every thread count, so that its ties keep the order
// the procedure gives them, which the sort on one thread gives here.
TEST(SortProperty, LateTiesInALargeShapeKeepTheirOrderOnManyThreads) {
    const std::int64_t rows = 200000;
    std::uint64_t seed = 51;
    for (ElementKind kind : {ElementKind::Double, ElementKind::Long}) {
        for (Direction direction : {Direction::Ascending, Direction::Descending}) {
            const TableCase c{kind, direction, KeyMix::FewValues, rows, 2, 1, seed++};
            Bytes input =
                kind == ElementKind::Double
                    ? make_shaped_table<double>(BadShape::OrganPipeDistinct, c, late_tie)
                    : make_shaped_table<std::int32_t>(BadShape::OrganPipeDistinct, c, late_tie);
            // Two more rows near the end repeat keys from the front half.
            const std::size_t width = input.size() / static_cast<std::size_t>(2 * rows);
            for (auto [to, from] : {std::pair{rows - 2, rows / 5}, std::pair{rows - 3, rows / 7}})
                std::memcpy(&input[static_cast<std::size_t>(2 * to + 1) * width],
                            &input[static_cast<std::size_t>(2 * from + 1) * width], width);
            const Bytes expected = fast_sorted(input, c, 1, SortTuning{});
            for (int threads : {4, 15}) {
                EXPECT_TRUE(fast_sorted(input, c, threads, SortTuning{}) == expected)
                    << describe(BadShape::OrganPipeDistinct, c, late_tie, false, threads);
            }
        }
    }
}

// The same large shape with its two largest keys made equal: the first step
// splits those two rows off, so the table has a tie but the part that
// switches is distinct, and is radix sorted on all the threads.
TEST(SortProperty, AnEarlyTieLeavesADistinctPartForTheThreads) {
    const std::int64_t rows = 200000;
    std::uint64_t seed = 61;
    for (ElementKind kind : {ElementKind::Double, ElementKind::Long}) {
        for (Direction direction : {Direction::Ascending, Direction::Descending}) {
            const TableCase c{kind, direction, KeyMix::FewValues, rows, 2, 1, seed++};
            Bytes input = kind == ElementKind::Double
                              ? make_shaped_table<double>(BadShape::OrganPipeDistinct, c, 0)
                              : make_shaped_table<std::int32_t>(BadShape::OrganPipeDistinct, c, 0);
            // Row rows/2 holds the largest key, row rows/2 - 1 the next.
            const std::size_t width = input.size() / static_cast<std::size_t>(2 * rows);
            std::memcpy(&input[static_cast<std::size_t>(2 * (rows / 2) + 1) * width],
                        &input[static_cast<std::size_t>(2 * (rows / 2 - 1) + 1) * width], width);
            const Bytes expected = fast_sorted(input, c, 1, SortTuning{});
            for (int threads : {4, 15}) {
                EXPECT_TRUE(fast_sorted(input, c, threads, SortTuning{}) == expected)
                    << describe(BadShape::OrganPipeDistinct, c, 0, false, threads)
                    << " with its two largest keys equal";
            }
        }
    }
}

// A table that is strictly ordered but for one pair of neighbours is not
// already sorted, wherever the pair lies: here where the presorted check's
// blocks of 65,536 rows meet, and in the middle of a block.
TEST(SortProperty, OneInversionInAnOrderedTableIsSorted) {
    const std::int64_t rows = 3 * 65536;
    for (Direction direction : {Direction::Ascending, Direction::Descending}) {
        for (std::int64_t at :
             {std::int64_t{65536}, 2 * std::int64_t{65536}, std::int64_t{65536 + 777}, rows - 1}) {
            std::vector<double> cells(static_cast<std::size_t>(2 * rows));
            for (std::int64_t r = 0; r < rows; ++r) {
                const double key = static_cast<double>(direction == Direction::Ascending ? r : -r);
                cells[static_cast<std::size_t>(2 * r)] = key;
                cells[static_cast<std::size_t>(2 * r + 1)] = static_cast<double>(r);
            }
            std::swap(cells[static_cast<std::size_t>(2 * at)],
                      cells[static_cast<std::size_t>(2 * (at - 1))]);
            const TableCase c{ElementKind::Double, direction, KeyMix::Ascending, rows, 2, 0, 0};
            const Bytes input = bytes_of(cells);
            const Bytes expected = reference_sort(input, c);
            for (int threads : {1, 4}) {
                EXPECT_TRUE(fast_sorted(input, c, threads, SortTuning{}) == expected)
                    << describe(c) << " inversion at row " << at << " threads=" << threads;
            }
        }
    }
}

namespace {

// A table whose key column holds runs of equal keys, run k holding key
// class runs[k].key: class 0 is a zero of either sign, class 1 a NaN with a
// drawn payload and sign (both equal to the others of their class under the
// order), any other class that number.
struct KeyRun {
    std::int64_t rows;
    std::int64_t key;
};
template <class T> Bytes make_runs_table(const std::vector<KeyRun>& runs, const TableCase& c) {
    std::mt19937_64 random(c.seed);
    std::vector<Bits<T>> cells;
    for (const KeyRun& run : runs) {
        for (std::int64_t r = 0; r < run.rows; ++r) {
            for (std::int64_t col = 0; col < c.nsl; ++col) {
                Bits<T> cell = static_cast<Bits<T>>(random()); // tells the rows apart
                if (col == c.kc) {
                    if constexpr (sizeof(T) == 8) {
                        if (run.key == 0) {
                            cell = bits_of(random() % 2 == 0 ? 0.0 : -0.0);
                        } else if (run.key == 1) {
                            // Drawn one at a time: the order in which a call's
                            // arguments are worked out differs between hosts.
                            const std::uint64_t payload = 1 + random() % 1000;
                            const bool negative = random() % 2 == 1;
                            cell = bits_of(nan_with_payload(payload, negative));
                        } else {
                            cell = bits_of(static_cast<T>(run.key));
                        }
                    } else {
                        cell = bits_of(static_cast<T>(run.key));
                    }
                }
                cells.push_back(cell);
            }
        }
    }
    return bytes_of(cells);
}

} // namespace

// Parts whose keys are all equal, at and around the sizes from and up to
// which the sort finishes them at once: runs of equal keys one after another,
// and one run with a single other key at its start, middle or end. Every
// carrier of the keys; 1 and 4 threads.
TEST(SortProperty, PartsOfEqualKeysMatchThePlainProcedure) {
    const std::vector<KeyRun> many_runs = {{8193, 7}, {15, 0},   {8192, 1},   {17, 9}, {4097, 2},
                                           {16, 3},   {8191, 8}, {1000, -4},  {2, 5},  {1, 6},
                                           {301, 1},  {9000, 0}, {12000, 11}, {3, -2}};
    struct Layout {
        std::string name;
        std::vector<KeyRun> runs;
    };
    std::vector<Layout> layouts = {{"many runs", many_runs}};
    for (std::int64_t length : {15, 16, 17, 8191, 8192, 8193, 24577, 40000}) {
        for (std::int64_t key : {0, 1, 7}) {
            layouts.push_back(
                {"one run of " + std::to_string(length) + " key class " + std::to_string(key),
                 {{length, key}}});
            const std::int64_t other = key == 7 ? 0 : 7;
            layouts.push_back({"other key first", {{1, other}, {length - 1, key}}});
            layouts.push_back({"other key in the middle",
                               {{length / 2, key}, {1, other}, {length - length / 2 - 1, key}}});
            layouts.push_back({"other key last", {{length - 1, key}, {1, other}}});
        }
    }
    struct Carrier {
        ElementKind kind;
        std::int64_t nsl;
        std::int64_t kc;
    } carriers[] = {{ElementKind::Double, 2, 1},
                    {ElementKind::Long, 2, 0},
                    {ElementKind::Double, 7, 3},
                    {ElementKind::Double, 9, 8}};
    std::uint64_t seed = 1000;
    int n = 0;
    for (const Layout& layout : layouts) {
        for (const Carrier& carrier : carriers) {
            for (Direction direction : {Direction::Ascending, Direction::Descending}) {
                std::int64_t rows = 0;
                for (const KeyRun& run : layout.runs)
                    rows += run.rows;
                const TableCase c{carrier.kind, direction, KeyMix::FewValues, rows, carrier.nsl,
                                  carrier.kc,   seed++};
                if (!case_in_scale(n++))
                    continue;
                const Bytes input = carrier.kind == ElementKind::Double
                                        ? make_runs_table<double>(layout.runs, c)
                                        : make_runs_table<std::int32_t>(layout.runs, c);
                const Bytes expected = reference_sort(input, c);
                for (int threads : {1, 4}) {
                    EXPECT_TRUE(fast_sorted(input, c, threads, SortTuning{}) == expected)
                        << layout.name << ": " << describe(c) << " threads=" << threads;
                }
            }
        }
    }
}

// ---- The sort out of core, within budgets far below the tables' sizes, so
// that the tables take several levels of steps on the file before their
// parts fit.

namespace {

struct OutOfCoreRun {
    Bytes sorted;
    OutOfCoreReport report;
    int status = -1;
    std::int64_t claims = 0;      // the prefixes kept, each checked on file then
    std::int64_t first_wrong = 0; // the first that did not hold the sorted bytes, from 1
};

// From now on reads of the open output fail (its descriptor is replaced by
// one open for writing only), while its writes and the cut still work.
// False where that cannot be done (Windows).
bool make_reads_fail(std::FILE* file, const std::string& path) {
#if defined(_WIN32)
    (void)file;
    (void)path;
    return false;
#else
    const int writing = ::open(path.c_str(), O_WRONLY);
    if (writing < 0)
        return false;
    const bool done = ::dup2(writing, ::fileno(file)) >= 0;
    ::close(writing);
    return done;
#endif
}

// Watches the prefix that an interrupt would leave: each time a new one is
// kept, the output's first bytes must already be the sorted table's. From
// claim `fail_at` on (0: never) the output can no longer be read, as if its
// disk failed, so that the sort fails right after that claim.
struct PrefixWatch {
    const Bytes* expected = nullptr;
    std::string path;
    std::int64_t fail_at = 0;
    std::int64_t claims = 0;
    std::int64_t first_wrong = 0;
    std::int64_t checked = 0; // the bytes of the prefix seen right so far
    bool failing = false;
};

void watch_prefix(OutputFile& output, std::int64_t bytes, void* context) {
    PrefixWatch& watch = *static_cast<PrefixWatch*>(context);
    ++watch.claims;
    if (watch.failing)
        return;
    // Only the bytes kept anew are read: those kept before were checked
    // when they were, and a sort that moved them since shows in its last
    // prefix, the whole output, or in the failed runs' outputs.
    const std::int64_t from = std::min(watch.checked, bytes);
    bool right = bytes >= 0 && static_cast<std::size_t>(bytes) <= watch.expected->size();
    if (right && bytes > from) {
        Bytes on_file(static_cast<std::size_t>(bytes - from));
        right = read_file_at(output.file, from, on_file.data(), on_file.size()) == 0 &&
                std::equal(on_file.begin(), on_file.end(), watch.expected->begin() + from);
    }
    watch.checked = right ? bytes : 0;
    if (!right && watch.first_wrong == 0)
        watch.first_wrong = watch.claims;
    if (watch.fail_at == watch.claims)
        watch.failing = make_reads_fail(output.file, watch.path);
}

// Sorts `input` out of core through files in a scratch folder, checking
// every prefix kept on the way against `expected`.
OutOfCoreRun sorted_out_of_core(const Bytes& input, const TableCase& c, int threads,
                                std::int64_t budget, const Bytes& expected,
                                std::int64_t fail_at = 0) {
    TempDir dir;
    const std::string in = dir.file("in.zav");
    const std::string out = dir.file("out.zav");
    write_bytes(in, input);
    OutOfCoreRun run;
    PrefixWatch watch;
    watch.expected = &expected;
    watch.path = out;
    watch.fail_at = fail_at;
    {
        InputFile input_file;
        OutputFile output_file;
        EXPECT_TRUE(open_table_input(in.c_str(), input_file).ok());
        EXPECT_TRUE(open_table_output(out.c_str(), input_file, output_file).ok());
        output_file.kept_watch = watch_prefix;
        output_file.kept_watch_context = &watch;
        OutOfCoreJob job;
        job.input = input_file.file;
        job.output = &output_file;
        job.rows = c.rows;
        job.nsl = c.nsl;
        job.kc = c.kc;
        job.kind = c.kind;
        job.direction = c.direction;
        job.threads = threads;
        job.job_memory = budget;
        run.status = sort_out_of_core(job, &run.report);
    }
    run.sorted = read_bytes(out);
    run.claims = watch.claims;
    run.first_wrong = watch.first_wrong;
    return run;
}

std::string describe_run(const std::string& what, std::int64_t budget, int threads,
                         const OutOfCoreReport& report) {
    return what + " budget=" + std::to_string(budget) + " threads=" + std::to_string(threads) +
           " steps=" + std::to_string(report.steps) +
           " tree steps=" + std::to_string(report.tree_steps) +
           " team steps=" + std::to_string(report.team_steps) +
           " parts=" + std::to_string(report.parts) +
           " beside=" + std::to_string(report.parts_beside) +
           " behind=" + std::to_string(report.parts_behind);
}

} // namespace

// Random tables of every mix, both kinds and directions, rows of 1 to 40
// columns (wider than a page of the tiniest budgets) and the key in any
// column, within budgets of a few KiB to a few MiB (whose pages are written
// behind the steps by a thread of their own).
TEST(SortProperty, OutOfCoreMatchesThePlainProcedure) {
    std::mt19937_64 cases(20261226);
    const std::int64_t budgets[] = {4 << 10, 16 << 10, 64 << 10, 256 << 10, 3 << 20};
    for (int n = 0; n < 120; ++n) {
        TableCase c = draw_case(cases, 2000, 20000, 100000);
        c.nsl = 1 + static_cast<std::int64_t>(cases() % 40);
        c.kc = static_cast<std::int64_t>(cases() % static_cast<std::uint64_t>(c.nsl));
        const std::int64_t budget = budgets[cases() % std::size(budgets)];
        const int threads = n % 2 == 0 ? 1 : 4;
        if (!case_in_scale(n))
            continue;
        const Bytes input =
            c.kind == ElementKind::Double ? make_table<double>(c) : make_table<std::int32_t>(c);
        const Bytes expected = reference_sort(input, c);
        const OutOfCoreRun run = sorted_out_of_core(input, c, threads, budget, expected);
        EXPECT_EQ(run.first_wrong, 0) << "claims=" << run.claims;
        EXPECT_EQ(run.status, 0) << describe(c);
        EXPECT_TRUE(run.sorted == expected)
            << describe_run(describe(c), budget, threads, run.report);
    }
}

// The shapes on which the middle pivot splits badly switch to tree-driven
// steps on the file; with distinct keys, with strays and with one late tie.
TEST(SortProperty, OutOfCoreBadPivotShapesMatchThePlainProcedure) {
    struct Width {
        ElementKind kind;
        std::int64_t nsl;
        std::int64_t kc;
        std::int64_t rows;
        std::int64_t budget;
    } widths[] = {{ElementKind::Double, 2, 0, 12000, 16 << 10},
                  {ElementKind::Long, 1, 0, 16000, 8 << 10},
                  {ElementKind::Double, 9, 4, 4000, 16 << 10}};
    std::uint64_t seed = 2026;
    int n = 0;
    for (const Width& width : widths) {
        for (BadShape shape : bad_shapes) {
            for (Direction direction : {Direction::Ascending, Direction::Descending}) {
                for (std::int64_t stray_every : {std::int64_t{0}, std::int64_t{97}, late_tie}) {
                    const TableCase c{width.kind, direction, KeyMix::FewValues,
                                      width.rows, width.nsl, width.kc,
                                      seed++};
                    if (!case_in_scale(n++))
                        continue;
                    const Bytes input =
                        width.kind == ElementKind::Double
                            ? make_shaped_table<double>(shape, c, stray_every)
                            : make_shaped_table<std::int32_t>(shape, c, stray_every);
                    const Bytes expected = reference_sort(input, c);
                    const int threads = n % 2 == 0 ? 1 : 3;
                    const OutOfCoreRun run =
                        sorted_out_of_core(input, c, threads, width.budget, expected);
                    EXPECT_EQ(run.first_wrong, 0) << "claims=" << run.claims;
                    EXPECT_EQ(run.status, 0);
                    EXPECT_TRUE(run.sorted == expected)
                        << describe_run(describe(shape, c, stray_every, false, threads),
                                        width.budget, threads, run.report);
                }
            }
        }
    }
}

// The shapes at the edges of runs out of core, where the tree asks the paged
// rows for keys and exchanges.
TEST(SortProperty, OutOfCoreRunEdgeShapesMatchThePlainProcedure) {
    std::uint64_t seed = 4242;
    int n = 0;
    for (BadShape shape : run_edge_shapes) {
        for (Direction direction : {Direction::Ascending, Direction::Descending}) {
            const TableCase c{
                ElementKind::Double, direction, KeyMix::FewValues, 12000, 2, 0, seed++};
            if (!case_in_scale(n++))
                continue;
            const Bytes input = make_shaped_table<double>(shape, c, 0);
            const Bytes expected = reference_sort(input, c);
            const int threads = n % 2 == 0 ? 1 : 3;
            const OutOfCoreRun run = sorted_out_of_core(input, c, threads, 16 << 10, expected);
            // The drops of the broken run give the middle pivot good splits
            // at this size; every other shape takes tree steps.
            if (shape != BadShape::RunBreaks) {
                EXPECT_GT(run.report.tree_steps, 0) << describe(shape, c, 0, false, threads);
            }
            EXPECT_EQ(run.first_wrong, 0) << "claims=" << run.claims;
            EXPECT_EQ(run.status, 0);
            EXPECT_TRUE(run.sorted == expected) << describe_run(
                describe(shape, c, 0, false, threads), 16 << 10, threads, run.report);
        }
    }
}

// In a budget of 512 KiB and a quarter of the table, the organ pipe's pages
// are the smallest the plan makes, and the adversary's tree of 4-byte keys
// has blocks of 32 rows where one of 8-byte keys would have 64: the chains of
// tree steps in both.
TEST(SortProperty, OutOfCoreBadPivotShapesInManySmallPagesMatchThePlainProcedure) {
    const std::int64_t budget = 512 << 10;
    struct ShapeCase {
        BadShape shape;
        ElementKind kind;
        std::int64_t nsl;
        Direction direction;
        int threads;
    } cases[] = {{BadShape::OrganPipe, ElementKind::Double, 2, Direction::Ascending, 1},
                 {BadShape::OrganPipe, ElementKind::Double, 2, Direction::Descending, 4},
                 {BadShape::PivotAdversary, ElementKind::Long, 1, Direction::Ascending, 4}};
    std::uint64_t seed = 8080;
    for (const ShapeCase& s : cases) {
        const std::int64_t rows = 4 * budget / (s.nsl * element_width(s.kind));
        const TableCase c{s.kind, s.direction, KeyMix::FewValues, rows, s.nsl, 0, seed++};
        const Bytes input = s.kind == ElementKind::Double
                                ? make_shaped_table<double>(s.shape, c, 97)
                                : make_shaped_table<std::int32_t>(s.shape, c, 97);
        const Bytes expected = reference_sort(input, c);
        const OutOfCoreRun run = sorted_out_of_core(input, c, s.threads, budget, expected);
        EXPECT_EQ(run.status, 0);
        EXPECT_GT(run.report.tree_steps, 0);
        EXPECT_EQ(run.first_wrong, 0) << "claims=" << run.claims;
        EXPECT_TRUE(run.sorted == expected) << describe_run(
            describe(s.shape, c, 97, false, s.threads), budget, s.threads, run.report);
    }
}

// The chains of tree steps on the file work their steps out from the
// greatest (least) keys when the pivot is one, in the working memory of the
// parts' sorts: the shapes at the edges of that lane, in a budget of a third
// of the table, which leaves the lane room for a few thousand rows at a
// time. An odd number of rows has the organ pipe's pivots all at the
// greatest key ascending and all at the least descending.
// The plain procedure takes minutes on these chains of a million rows; the
// sort in memory, which matches it on every shape at smaller sizes, gives
// the bytes to match.
TEST(SortProperty, OutOfCoreStepsAtTheGreatestKeyMatchTheSortInMemory) {
    const std::int64_t budget = 1 << 20;
    std::uint64_t seed = 9090;
    int n = 0;
    for (BadShape shape : greatest_key_shapes) {
        for (Direction direction : {Direction::Ascending, Direction::Descending}) {
            const bool doubles = n % 2 == 0;
            const ElementKind kind = doubles ? ElementKind::Double : ElementKind::Long;
            const std::int64_t nsl = doubles ? 2 : 1;
            const std::int64_t rows = 3 * budget / (nsl * element_width(kind)) + 1;
            const TableCase c{kind, direction, KeyMix::FewValues, rows, nsl, 0, seed++};
            const int threads = n % 3 == 0 ? 1 : 3;
            if (!case_in_scale(n++))
                continue;
            const Bytes input = doubles ? make_shaped_table<double>(shape, c, 0)
                                        : make_shaped_table<std::int32_t>(shape, c, 0);
            const Bytes expected = fast_sorted(input, c, threads, SortTuning{});
            const OutOfCoreRun run = sorted_out_of_core(input, c, threads, budget, expected);
            EXPECT_EQ(run.status, 0);
            if (shape == BadShape::OrganPipe) {
                EXPECT_GT(run.report.lane_steps, 0) << describe(shape, c, 0, false, threads);
            }
            EXPECT_EQ(run.first_wrong, 0) << "claims=" << run.claims;
            EXPECT_TRUE(run.sorted == expected)
                << describe_run(describe(shape, c, 0, false, threads), budget, threads, run.report);
        }
    }
}

// Inside a chain of tree steps the tree lies at the end of the work area, and
// the parts split off the chain that take team steps must leave it alone:
// the adversary with strays and with one late tie splits off such parts.
TEST(SortProperty, OutOfCoreTeamStepsInsideATreeChainMatchThePlainProcedure) {
    std::uint64_t seed = 2118;
    for (Direction direction : {Direction::Ascending, Direction::Descending}) {
        for (std::int64_t stray_every : {std::int64_t{97}, late_tie}) {
            const TableCase c{ElementKind::Long, direction, KeyMix::FewValues, 60000, 1, 0, seed++};
            const Bytes input =
                make_shaped_table<std::int32_t>(BadShape::PivotAdversary, c, stray_every);
            const Bytes expected = reference_sort(input, c);
            const OutOfCoreRun run = sorted_out_of_core(input, c, 3, 24 << 10, expected);
            EXPECT_EQ(run.first_wrong, 0) << "claims=" << run.claims;
            EXPECT_EQ(run.status, 0);
            EXPECT_TRUE(run.sorted == expected)
                << describe_run(describe(BadShape::PivotAdversary, c, stray_every, false, 3),
                                24 << 10, 3, run.report);
        }
    }
}

// A part that fits in memory is held until the next one does not fit beside
// it, and the parts held are then sorted side by side, each on its share of
// the threads and of the working memory: the chains of the V, of the noisy
// tent and of the half sine split off many such parts, of doubles and of
// -long keys, in rows of 2 and of 10 columns, on 2 to 4 threads, and with
// more than one thread they are sorted behind the chain, in one room or
// two, while it goes on. (Parts held when a tree is to be built at the
// area's end, which leaves them less room, come up among the random tables
// of the first test.)
TEST(SortProperty, OutOfCorePartsSortedSideBySideMatchThePlainProcedure) {
    struct SideCase {
        BadShape shape;
        ElementKind kind;
        std::int64_t nsl;
        std::int64_t rows;
        std::int64_t budget;
        int threads;
    } cases[] = {
        {BadShape::VShape, ElementKind::Double, 2, 60000, 256 << 10, 4},
        {BadShape::NoisyTent, ElementKind::Long, 1, 120000, 128 << 10, 3},
        {BadShape::VShape, ElementKind::Double, 10, 12000, 256 << 10, 2},
        {BadShape::HalfSine, ElementKind::Double, 2, 60000, 256 << 10, 4},
    };
    std::uint64_t seed = 5150;
    for (const SideCase& s : cases) {
        for (Direction direction : {Direction::Ascending, Direction::Descending}) {
            const TableCase c{s.kind, direction, KeyMix::FewValues, s.rows, s.nsl, 0, seed++};
            const Bytes input = s.kind == ElementKind::Double
                                    ? make_shaped_table<double>(s.shape, c, 0)
                                    : make_shaped_table<std::int32_t>(s.shape, c, 0);
            const Bytes expected = reference_sort(input, c);
            const OutOfCoreRun run = sorted_out_of_core(input, c, s.threads, s.budget, expected);
            const std::string what = describe_run(describe(s.shape, c, 0, false, s.threads),
                                                  s.budget, s.threads, run.report);
            EXPECT_EQ(run.status, 0) << what;
            EXPECT_GT(run.report.parts_beside, 0) << what;
            EXPECT_GT(run.report.parts_behind, 0) << what;
            EXPECT_EQ(run.first_wrong, 0) << what << " claims=" << run.claims;
            EXPECT_TRUE(run.sorted == expected) << what;
        }
    }
}

// Large parts are split by steps that a team of threads makes on the file,
// each thread through pages of its own that share pages with the others':
// the first step reads the input, the later ones the output. Rows of 4 bytes
// to wider than a thread's page, ties and NaNs, teams of 2 to 5, and a job
// of 64 threads whose room holds fewer.
TEST(SortProperty, OutOfCoreTeamStepsMatchThePlainProcedure) {
    struct TeamCase {
        ElementKind kind;
        KeyMix mix;
        std::int64_t rows;
        std::int64_t nsl;
        std::int64_t kc;
        std::int64_t budget;
        int threads;
    } cases[] = {
        {ElementKind::Long, KeyMix::FewValues, 120000, 1, 0, 16 << 10, 4},
        {ElementKind::Double, KeyMix::FewValues, 100000, 2, 1, 64 << 10, 5},
        {ElementKind::Double, KeyMix::NearlySorted, 60000, 3, 0, 32 << 10, 2},
        {ElementKind::Long, KeyMix::AllEqual, 50000, 2, 1, 24 << 10, 3},
        {ElementKind::Double, KeyMix::ManyValues, 40000, 37, 20, 256 << 10, 4},
        // More threads than the room holds pieces for: fewer take part.
        {ElementKind::Double, KeyMix::ManyValues, 150000, 2, 0, 1 << 20, 64},
    };
    std::uint64_t seed = 4242;
    for (const TeamCase& t : cases) {
        for (Direction direction : {Direction::Ascending, Direction::Descending}) {
            const TableCase c{t.kind, direction, t.mix, t.rows, t.nsl, t.kc, seed++};
            const Bytes input =
                c.kind == ElementKind::Double ? make_table<double>(c) : make_table<std::int32_t>(c);
            const Bytes expected = reference_sort(input, c);
            const OutOfCoreRun run = sorted_out_of_core(input, c, t.threads, t.budget, expected);
            EXPECT_EQ(run.first_wrong, 0) << "claims=" << run.claims;
            EXPECT_EQ(run.status, 0);
            EXPECT_GT(run.report.team_steps, 0) << describe(c);
            EXPECT_TRUE(run.sorted == expected)
                << describe_run(describe(c), t.budget, t.threads, run.report);
        }
    }
    // Ascending keys with a stray every 29 rows: the stops lie far apart, so
    // a thread's walk ends pages before the next thread's begins, on rows
    // that no exchange touches and that must reach the output all the same.
    std::mt19937_64 random(seed);
    std::vector<std::int32_t> keys(200000);
    for (std::size_t r = 0; r < keys.size(); ++r)
        keys[r] = r % 29 == 0 ? static_cast<std::int32_t>(random() % keys.size())
                              : static_cast<std::int32_t>(r);
    const TableCase c{ElementKind::Long,
                      Direction::Ascending,
                      KeyMix::NearlySorted,
                      static_cast<std::int64_t>(keys.size()),
                      1,
                      0,
                      seed};
    const Bytes input = bytes_of(keys);
    const Bytes expected = reference_sort(input, c);
    const OutOfCoreRun run = sorted_out_of_core(input, c, 4, 24 << 10, expected);
    EXPECT_EQ(run.first_wrong, 0) << "claims=" << run.claims;
    EXPECT_GT(run.report.team_steps, 0);
    EXPECT_TRUE(run.sorted == expected) << describe_run("strays", 24 << 10, 4, run.report);
}

// Distinct keys are sorted by ranges of keys (one pass to count, one to
// move); one tie anywhere, even in the last range sorted, sends the table
// back to the steps, from the input, with the procedure's bytes.
TEST(SortProperty, OutOfCoreDistinctKeysAreSortedByRangesUnlessOneTie) {
    std::uint64_t seed = 77;
    for (ElementKind kind : {ElementKind::Double, ElementKind::Long}) {
        for (Direction direction : {Direction::Ascending, Direction::Descending}) {
            for (bool tie : {false, true}) {
                const TableCase c{kind, direction, KeyMix::FewValues, 30000, 3, 1, seed++};
                std::mt19937_64 random(c.seed);
                std::vector<std::int64_t> keys(static_cast<std::size_t>(c.rows));
                for (std::int64_t r = 0; r < c.rows; ++r)
                    keys[static_cast<std::size_t>(r)] = r * 7 - 100000;
                // Shuffled by hand: std::shuffle draws differently where
                // size_t is 32 bits, and every host must build these bytes.
                for (std::size_t k = keys.size() - 1; k > 0; --k)
                    std::swap(keys[k], keys[static_cast<std::size_t>(random() % (k + 1))]);
                // The greatest key twice: the tie lies in the last range.
                const auto greatest = std::max_element(keys.begin(), keys.end());
                if (tie)
                    keys[(greatest - keys.begin() + 1) % keys.size()] = *greatest;
                Bytes input;
                if (kind == ElementKind::Double) {
                    std::vector<double> cells;
                    for (std::int64_t key : keys)
                        cells.insert(cells.end(), {static_cast<double>(random() % 9),
                                                   static_cast<double>(key), 0.5});
                    input = bytes_of(cells);
                } else {
                    std::vector<std::int32_t> cells;
                    for (std::int64_t key : keys)
                        cells.insert(cells.end(), {static_cast<std::int32_t>(random() % 9),
                                                   static_cast<std::int32_t>(key), 5});
                    input = bytes_of(cells);
                }
                const Bytes expected = reference_sort(input, c);
                // A budget of about two thirds of the table: several ranges,
                // each written while the next one is sorted.
                const std::int64_t budget = 512 << 10;
                for (int threads : {1, 4}) {
                    const OutOfCoreRun run =
                        sorted_out_of_core(input, c, threads, budget, expected);
                    EXPECT_EQ(run.first_wrong, 0) << "claims=" << run.claims;
                    EXPECT_EQ(run.status, 0);
                    EXPECT_EQ(run.report.distributed, !tie) << describe(c);
                    EXPECT_TRUE(run.sorted == expected) << describe_run(
                        describe(c) + (tie ? " tie" : ""), budget, threads, run.report);
                }
            }
        }
    }
}

// A failure at any moment leaves only final rows: after each of a few of the
// prefixes kept, in the first, middle and last stretch of the run, the
// output stops being readable, and what the failed sort leaves must be the
// start of the sorted table. Chains of tree steps (which may sort their
// upper part first), the distribution of distinct keys, team steps,
// ordinary steps and parts sorted side by side, behind a chain.
TEST(SortProperty, OutOfCoreAFailureLeavesOnlyFinalRows) {
#if defined(_WIN32)
    GTEST_SKIP() << "an open file cannot be made unreadable in place here";
#endif
    struct FailureCase {
        const char* what;
        BadShape shape; // for the shaped tables
        bool shaped;
        KeyMix mix;
        ElementKind kind;
        std::int64_t rows;
        std::int64_t budget;
        int threads;
    } cases[] = {
        {"half sine", BadShape::HalfSine, true, KeyMix::FewValues, ElementKind::Double, 12000,
         16 << 10, 1},
        {"organ pipe", BadShape::OrganPipe, true, KeyMix::FewValues, ElementKind::Long, 16000,
         8 << 10, 3},
        {"adversary", BadShape::PivotAdversary, true, KeyMix::FewValues, ElementKind::Long, 16000,
         8 << 10, 1},
        {"distinct keys", BadShape::OrganPipe, false, KeyMix::Ascending, ElementKind::Double, 60000,
         512 << 10, 4},
        {"few values, team steps", BadShape::OrganPipe, false, KeyMix::FewValues,
         ElementKind::Double, 100000, 64 << 10, 4},
        {"V, parts side by side", BadShape::VShape, true, KeyMix::FewValues, ElementKind::Double,
         60000, 256 << 10, 4},
    };
    std::uint64_t seed = 3303;
    for (const FailureCase& f : cases) {
        for (Direction direction : {Direction::Ascending, Direction::Descending}) {
            const TableCase c{f.kind, direction, f.mix, f.rows, 2, 1, seed++};
            const Bytes input = f.shaped
                                    ? (f.kind == ElementKind::Double
                                           ? make_shaped_table<double>(f.shape, c, 0)
                                           : make_shaped_table<std::int32_t>(f.shape, c, 0))
                                    : (f.kind == ElementKind::Double ? make_table<double>(c)
                                                                     : make_table<std::int32_t>(c));
            const Bytes expected = reference_sort(input, c);
            const OutOfCoreRun whole = sorted_out_of_core(input, c, f.threads, f.budget, expected);
            ASSERT_EQ(whole.status, 0) << f.what;
            EXPECT_EQ(whole.first_wrong, 0) << f.what << " claims=" << whole.claims;
            EXPECT_TRUE(whole.sorted == expected) << f.what;
            EXPECT_EQ(whole.report.distributed, f.mix == KeyMix::Ascending) << f.what;
            if (f.shape == BadShape::VShape) {
                EXPECT_GT(whole.report.parts_behind, 0) << f.what;
            }
            for (std::int64_t at : {std::int64_t{1}, whole.claims / 2, whole.claims - 1}) {
                if (at < 1)
                    continue;
                const OutOfCoreRun run =
                    sorted_out_of_core(input, c, f.threads, f.budget, expected, at);
                const std::string what = std::string(f.what) + " " + describe(c) +
                                         " failing after claim " + std::to_string(at) + " of " +
                                         std::to_string(whole.claims);
                EXPECT_EQ(run.first_wrong, 0) << what;
                EXPECT_EQ(run.sorted.size() % (2 * element_width(f.kind)), 0u) << what;
                EXPECT_TRUE(run.sorted.size() <= expected.size() &&
                            std::equal(run.sorted.begin(), run.sorted.end(), expected.begin()))
                    << what;
                if (run.status == 0) {
                    EXPECT_TRUE(run.sorted == expected) << what;
                } else {
                    EXPECT_EQ(run.report.failure, OutOfCoreFailure::Read) << what;
                }
            }
        }
    }
}
