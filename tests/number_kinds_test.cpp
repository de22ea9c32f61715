// The library's kinds of numbers through zav_sort_rows (and through the
// engine for the two kinds the tool also knows, which zav_sort_rows sorts by
// the tool's own paths): every kind in both directions against the plain
// procedure, on tables with ties, the kind's extremes and, for floats, NaNs
// with payloads of either sign and both zeros, rows of one number and of
// several, on one thread and on several, in a buffer off any alignment.
#include "engine/fast_sort.h"
#include "plain_sort.h"
#include "test_support.h"
#include "zav_sort.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace zav_sort;

namespace {

struct Kind {
    const char* name;
    NumberKind kind;
    int c_kind; // -1: sorted through the engine
    // Values worth having among the keys, as the numbers' bits.
    std::vector<std::uint64_t> specials;
};

const std::vector<Kind>& kinds() {
    constexpr std::uint64_t min64 = 0x8000000000000000ULL;
    static const std::vector<Kind> all = {
        {"int8", NumberKind::Int8, ZAV_SORT_INT8, {0x80, 0x7f, 0, 0xff, 1, 0x81}},
        {"int16", NumberKind::Int16, ZAV_SORT_INT16, {0x8000, 0x7fff, 0, 0xffff, 1, 0x8001}},
        {"int64",
         NumberKind::Int64,
         ZAV_SORT_INT64,
         {min64, min64 - 1, 0, ~0ULL, 1, min64 + 1, 0xffffffff, 0x80000000}},
        {"uint8", NumberKind::UInt8, ZAV_SORT_UINT8, {0, 0xff, 1, 0x80, 0x7f}},
        {"uint16", NumberKind::UInt16, ZAV_SORT_UINT16, {0, 0xffff, 1, 0x8000, 0x7fff}},
        {"uint32", NumberKind::UInt32, ZAV_SORT_UINT32, {0, 0xffffffff, 1, 0x80000000, 0x7fffffff}},
        {"uint64", NumberKind::UInt64, ZAV_SORT_UINT64, {0, ~0ULL, 1, min64, min64 - 1, ~0ULL - 1}},
        {"float32",
         NumberKind::Float32,
         ZAV_SORT_FLOAT32,
         {0x7fc00001, 0xffc05a5a, 0x7f800001, 0x7fc00000, 0x80000000, 0, 0x7f800000, 0xff800000, 1,
          0x80000001, 0x7f7fffff, 0xff7fffff, 0x3f800000, 0xbf800000}},
        {"int32", NumberKind::Int32, -1, {0x80000000, 0x7fffffff, 0, 0xffffffff, 1}},
        {"float64",
         NumberKind::Float64,
         -1,
         {0x7ff8000000000001, 0xfff8000000005a5a, 0x7ff0000000000001, 0x8000000000000000, 0,
          0x7ff0000000000000, 0xfff0000000000000, 1, 0x8000000000000001, 0x3ff0000000000000}},
    };
    return all;
}

enum class Mix { FewValues, AnyBits, Ascending, Descending, AllEqual };

struct Case {
    const Kind* kind;
    Direction direction;
    Mix mix;
    std::int64_t rows;
    std::int64_t nsl;
    std::int64_t kc;
    std::uint64_t seed;
};

std::string describe(const Case& c) {
    return std::string(c.kind->name) + (c.direction == Direction::Ascending ? " asc" : " desc") +
           " mix=" + std::to_string(static_cast<int>(c.mix)) + " rows=" + std::to_string(c.rows) +
           " nsl=" + std::to_string(c.nsl) + " kc=" + std::to_string(c.kc);
}

void store_number(unsigned char* place, std::int64_t width, std::uint64_t bits) {
    for (std::int64_t b = 0; b < width; ++b)
        place[b] = static_cast<unsigned char>(bits >> (8 * b));
}

// The number whose value is `value` in the kind's own type, as bits: a
// float's bits for floats, the two's-complement bits for integers (which
// wrap in narrow kinds, giving ties).
std::uint64_t bits_of_value(NumberKind kind, std::int64_t value) {
    if (kind == NumberKind::Float32)
        return std::bit_cast<std::uint32_t>(static_cast<float>(value));
    if (kind == NumberKind::Float64)
        return std::bit_cast<std::uint64_t>(static_cast<double>(value));
    return static_cast<std::uint64_t>(value);
}

Bytes make_table(const Case& c) {
    std::mt19937_64 random(c.seed);
    const std::int64_t width = number_width(c.kind->kind);
    std::vector<std::uint64_t> few = c.kind->specials;
    for (int k = 0; k < 3; ++k)
        few.push_back(bits_of_value(c.kind->kind, static_cast<std::int64_t>(random() % 5) - 2));
    std::shuffle(few.begin(), few.end(), random);
    few.resize(1 + random() % few.size());
    Bytes bytes(static_cast<std::size_t>(c.rows * c.nsl * width));
    for (std::int64_t r = 0; r < c.rows; ++r) {
        for (std::int64_t col = 0; col < c.nsl; ++col) {
            std::uint64_t bits = random(); // the other cells tell the rows apart
            if (col == c.kc) {
                const bool up = (c.mix == Mix::Ascending) == (c.direction == Direction::Ascending);
                switch (c.mix) {
                case Mix::FewValues:
                    bits = few[random() % few.size()];
                    break;
                case Mix::AnyBits:
                    if (random() % 50 == 0)
                        bits = few[random() % few.size()];
                    break;
                case Mix::Ascending:
                case Mix::Descending:
                    bits = bits_of_value(c.kind->kind, (up ? r : c.rows - 1 - r) * 3 - c.rows);
                    break;
                case Mix::AllEqual:
                    bits = few[0];
                    break;
                }
            }
            store_number(bytes.data() + (r * c.nsl + col) * width, width, bits);
        }
    }
    return bytes;
}

// Sorts the rows in place by the library's path for the kind; false when
// that fails.
bool sort_by_library(unsigned char* data, const Case& c, int threads, std::size_t budget) {
    const int descending = c.direction == Direction::Descending ? 1 : 0;
    if (c.kind->c_kind >= 0)
        return zav_sort_rows(c.rows > 0 ? data : nullptr, c.kind->c_kind, c.rows, c.nsl, c.kc,
                             descending, threads, budget, nullptr, nullptr) == ZAV_SORT_OK;
    RowOrder order;
    SortTuning tuning;
    tuning.scratch_cap = budget;
    return fast_sort_numbers(data, c.kind->kind, c.rows, c.nsl, c.kc, c.direction, threads, order,
                             tuning) == 0 &&
           apply_order_to_rows(data, static_cast<std::size_t>(c.nsl * number_width(c.kind->kind)),
                               order) == 0;
}

} // namespace

TEST(NumberKinds, EveryKindSortsLikeThePlainProcedure) {
    const Mix mixes[] = {Mix::FewValues, Mix::AnyBits, Mix::Ascending, Mix::Descending,
                         Mix::AllEqual};
    struct Shape {
        std::int64_t rows, nsl, kc;
    } shapes[] = {{0, 1, 0},  {1, 2, 1},   {2, 1, 0},    {3, 3, 1},
                  {57, 1, 0}, {700, 3, 2}, {5000, 1, 0}, {30001, 2, 0}};
    std::uint64_t seed = 1;
    int n = 0;
    for (const Kind& kind : kinds()) {
        for (Direction direction : {Direction::Ascending, Direction::Descending}) {
            for (Mix mix : mixes) {
                for (const Shape& shape : shapes) {
                    const Case c{&kind, direction, mix, shape.rows, shape.nsl, shape.kc, seed++};
                    if (!case_in_scale(n++))
                        continue;
                    const Bytes input = make_table(c);
                    Bytes expected = input;
                    ASSERT_EQ(plain_sort_numbers(expected.data(), kind.kind, 0, c.rows - 1, c.nsl,
                                                 c.kc, direction),
                              0);
                    for (int threads : {1, 4}) {
                        // One byte in, so that no number is aligned.
                        Bytes buffer(input.size() + 1);
                        std::copy(input.begin(), input.end(), buffer.begin() + 1);
                        const std::size_t budget = seed % 3 == 0 ? 4096 : 0;
                        ASSERT_TRUE(sort_by_library(buffer.data() + 1, c, threads, budget))
                            << describe(c);
                        EXPECT_TRUE(Bytes(buffer.begin() + 1, buffer.end()) == expected)
                            << describe(c) << " threads=" << threads;
                    }
                }
            }
        }
    }
}

// The file job knows only the two kinds of table files.
TEST(NumberKinds, TheFileJobRefusesTheOtherKinds) {
    TempDir dir;
    const std::string in = dir.file("in.zav");
    const std::string out = dir.file("out.zav");
    write_bytes(in, Bytes(64, 1));
    write_bytes(out, Bytes{1, 2, 3});
    for (const Kind& kind : kinds()) {
        if (kind.c_kind < 0)
            continue;
        EXPECT_EQ(zav_sort_file(in.c_str(), out.c_str(), kind.c_kind, 2, 0, 0, 1),
                  ZAV_SORT_ERROR_ARGUMENT)
            << kind.name;
        EXPECT_EQ(read_bytes(out), (Bytes{1, 2, 3})) << kind.name;
    }
}

// The arguments of the other kinds are checked as those of the tool's.
TEST(NumberKinds, RefusalsChangeNothing) {
    Bytes rows(16, 7);
    const Bytes before = rows;
    EXPECT_EQ(zav_sort_rows(rows.data(), ZAV_SORT_INT16, 4, 2, 2, 0, 1, 0, nullptr, nullptr),
              ZAV_SORT_ERROR_ARGUMENT); // key column past the last
    EXPECT_EQ(zav_sort_rows(rows.data(), ZAV_SORT_INT64, -1, 1, 0, 0, 1, 0, nullptr, nullptr),
              ZAV_SORT_ERROR_ARGUMENT);
    EXPECT_EQ(zav_sort_rows(rows.data(), ZAV_SORT_UINT8, 16, 1, 0, 0, -1, 0, nullptr, nullptr),
              ZAV_SORT_ERROR_ARGUMENT);
    EXPECT_EQ(zav_sort_rows(nullptr, ZAV_SORT_FLOAT32, 4, 1, 0, 0, 1, 0, nullptr, nullptr),
              ZAV_SORT_ERROR_ARGUMENT);
    EXPECT_EQ(zav_sort_rows(rows.data(), ZAV_SORT_UINT64, std::numeric_limits<std::int64_t>::max(),
                            2, 0, 0, 1, 0, nullptr, nullptr),
              ZAV_SORT_ERROR_ARGUMENT);
    EXPECT_EQ(rows, before);
    EXPECT_EQ(zav_sort_rows(nullptr, ZAV_SORT_UINT16, 0, 3, 1, 0, 0, 0, nullptr, nullptr),
              ZAV_SORT_OK);
}

// Through the call with options: the result record, progress at the start
// and the end, and a cancel before the sort or, for rows wider than the
// exchange in place (sorted through entries), before the rows move, which
// leaves them as they were.
TEST(NumberKinds, TheCallWithOptionsTellsAndCancelsAsForTheToolsKinds) {
    struct Calls {
        std::vector<std::int64_t> done;
        int cancels = 0;
        int cancel_at = 0; // the call of the cancel that says stop; 0: none
    };
    // Rows of 9 int64, 72 bytes.
    const Case c{&kinds()[2], Direction::Descending, Mix::AnyBits, 30001, 9, 1, 5};
    const Bytes input = make_table(c);
    Bytes expected = input;
    ASSERT_EQ(
        plain_sort_numbers(expected.data(), c.kind->kind, 0, c.rows - 1, c.nsl, c.kc, c.direction),
        0);
    const std::int64_t total = static_cast<std::int64_t>(input.size());
    for (int cancel_at : {0, 1, 2}) {
        Calls calls;
        calls.cancel_at = cancel_at;
        zav_sort_options options = ZAV_SORT_OPTIONS_INIT;
        options.kind = ZAV_SORT_INT64;
        options.columns = c.nsl;
        options.key_column = c.kc;
        options.descending = 1;
        options.context = &calls;
        options.progress = [](void* context, int phase, std::int64_t done, std::int64_t) {
            EXPECT_EQ(phase, ZAV_SORT_PHASE_SORT);
            static_cast<Calls*>(context)->done.push_back(done);
        };
        options.cancel = [](void* context) {
            Calls& calls = *static_cast<Calls*>(context);
            return ++calls.cancels == calls.cancel_at ? 1 : 0;
        };
        Bytes rows = input;
        zav_sort_result result = ZAV_SORT_RESULT_INIT;
        const int status = zav_sort_rows_ex(rows.data(), c.rows, &options, &result);
        EXPECT_EQ(result.status, status);
        EXPECT_EQ(result.phase, ZAV_SORT_PHASE_SORT);
        if (cancel_at == 0) {
            EXPECT_EQ(status, ZAV_SORT_OK);
            EXPECT_TRUE(rows == expected);
            EXPECT_EQ(calls.done, (std::vector<std::int64_t>{0, total}));
        } else {
            EXPECT_EQ(status, ZAV_SORT_CANCELLED) << cancel_at;
            EXPECT_TRUE(rows == input) << cancel_at;
            EXPECT_EQ(calls.done, (std::vector<std::int64_t>{0})) << cancel_at;
        }
    }
    zav_sort_options bad = ZAV_SORT_OPTIONS_INIT;
    bad.kind = ZAV_SORT_UINT8;
    bad.columns = 2;
    bad.key_column = 2;
    zav_sort_result result = ZAV_SORT_RESULT_INIT;
    Bytes rows(8, 1);
    EXPECT_EQ(zav_sort_rows_ex(rows.data(), 4, &bad, &result), ZAV_SORT_ERROR_ARGUMENT);
    EXPECT_EQ(result.phase, ZAV_SORT_PHASE_NONE);
}
