// The pieces of a sort shared out among processes (zav_sort.h, "Parts of a
// sort shared out among processes"): a step of a part from one file to
// another makes the serial step's exchanges through its small windows, a
// part's sort gives the plain procedure's bytes in memory and out of core,
// every piece writes only its part's rows, and a piece run again writes the
// same bytes.
#include "zav_sort.h"

#include "engine/sort/carriers.h"
#include "engine/sort/key_codec.h"
#include "engine/sort/partition.h"
#include "oracle/plain_sort.h"
#include "platform/byte_order.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace zav_sort;

namespace {

constexpr std::int64_t rows = 40000; // ten windows of the least size
constexpr unsigned char marker = 0xAB;

std::vector<double> table_of(const std::string& shape) {
    std::mt19937_64 random(7);
    std::vector<double> cells(static_cast<std::size_t>(2 * rows));
    for (std::int64_t r = 0; r < rows; ++r) {
        double key = 0;
        if (shape == "ties")
            key = static_cast<double>(random() % 50);
        else if (shape == "distinct")
            key = static_cast<double>(random() >> 11);
        else if (shape == "organ")
            key = static_cast<double>(r < rows / 2 ? r : rows - 1 - r);
        cells[static_cast<std::size_t>(2 * r)] = key;
        cells[static_cast<std::size_t>(2 * r + 1)] = static_cast<double>(r);
    }
    return cells;
}

// The table's bytes, little-endian as a table file holds them on every host.
std::vector<unsigned char> bytes_of(const std::vector<double>& cells) {
    std::vector<unsigned char> bytes(cells.size() * 8);
    for (std::size_t k = 0; k < cells.size(); ++k) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &cells[k], sizeof bits);
        store_le(bytes.data() + 8 * k, bits);
    }
    return bytes;
}

void write_file(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Case {
    const char* shape;
    std::int64_t lo;
    std::int64_t hi;
    int descending;
};

class PartFiles : public ::testing::TestWithParam<Case> {
  protected:
    // A folder of its own (mkdtemp): the cases run in parallel processes,
    // where a name made from an address may well be the same in each.
    void SetUp() override {
        folder_ = scratch_.path;
        source_ = bytes_of(table_of(GetParam().shape));
        write_file(folder_ / "source", source_);
        write_file(folder_ / "target", std::vector<unsigned char>(source_.size(), marker));
    }

    zav_sort_part part(std::int64_t budget) const {
        names_[0] = (folder_ / "source").string();
        names_[1] = (folder_ / "target").string();
        return zav_sort_part{names_[0].c_str(),     names_[1].c_str(), ZAV_SORT_DOUBLE, 2,      0,
                             GetParam().descending, GetParam().lo,     GetParam().hi,   budget, 2};
    }
    // The target holds `want` at the part's rows and the marker elsewhere.
    void expect_target(const std::vector<unsigned char>& want) const {
        const std::vector<unsigned char> got = read_file(folder_ / "target");
        ASSERT_EQ(got.size(), source_.size());
        const auto first = static_cast<std::size_t>(GetParam().lo * 16);
        const auto end = static_cast<std::size_t>((GetParam().hi + 1) * 16);
        for (std::size_t k = 0; k < got.size(); ++k) {
            const unsigned char expected = k >= first && k < end ? want[k] : marker;
            ASSERT_EQ(got[k], expected) << "byte " << k << " (row " << k / 16 << ")";
        }
    }

    TempDir scratch_;
    std::filesystem::path folder_;
    std::vector<unsigned char> source_;
    mutable std::string names_[2];
};

TEST_P(PartFiles, AStepMakesTheSerialStepsExchangesOnItsRowsAlone) {
    const Case c = GetParam();
    std::vector<unsigned char> want = source_;
    const std::uint64_t flip = c.descending != 0 ? ~0ULL : 0ULL;
    const sort_engine::FixedRows<16, DoubleKey> rows_in_memory{want.data(), 0, DoubleKey{flip}};
    std::int64_t i = 0;
    std::int64_t j = 0;
    sort_engine::partition(rows_in_memory, c.lo, c.hi, i, j);
    const zav_sort_part step = part(0);
    for (int run = 0; run < 2; ++run) { // a piece run again writes the same bytes
        zav_sort_part_result result{};
        ASSERT_EQ(zav_sort_part_step(&step, &result), ZAV_SORT_OK);
        EXPECT_EQ(result.i, i);
        EXPECT_EQ(result.j, j);
        expect_target(want);
    }
    EXPECT_EQ(read_file(folder_ / "source"), source_);
}

// The step shared out as zavsort.distributed shares it: the stops counted
// in two chunks of blocks, the sure pairs split by rank into shares, each
// share and the rest of the step a piece of its own, run in reverse order.
TEST_P(PartFiles, AStepSharedOutInPiecesGivesTheSerialStepsBytes) {
    const Case c = GetParam();
    std::vector<unsigned char> want = source_;
    const std::uint64_t flip = c.descending != 0 ? ~0ULL : 0ULL;
    const sort_engine::FixedRows<16, DoubleKey> rows_in_memory{want.data(), 0, DoubleKey{flip}};
    std::int64_t i = 0;
    std::int64_t j = 0;
    sort_engine::partition(rows_in_memory, c.lo, c.hi, i, j);
    const zav_sort_part step = part(0);
    std::int64_t blocks = 0;
    std::int64_t block_rows = 0;
    zav_sort_part_stop_blocks(c.hi - c.lo + 1, &blocks, &block_rows);
    std::vector<std::int64_t> left(static_cast<std::size_t>(blocks));
    std::vector<std::int64_t> right(static_cast<std::size_t>(blocks));
    const std::int64_t half = blocks / 2;
    ASSERT_EQ(zav_sort_part_count_stops(&step, 0, half, left.data(), right.data()), ZAV_SORT_OK);
    ASSERT_EQ(zav_sort_part_count_stops(&step, half, blocks - half, left.data() + half,
                                        right.data() + half),
              ZAV_SORT_OK);
    std::vector<std::int64_t> left_before(static_cast<std::size_t>(blocks + 1), 0);
    std::vector<std::int64_t> right_before(static_cast<std::size_t>(blocks + 1), 0);
    for (std::int64_t b = 0; b < blocks; ++b) {
        left_before[static_cast<std::size_t>(b + 1)] =
            left_before[static_cast<std::size_t>(b)] + left[static_cast<std::size_t>(b)];
        right_before[static_cast<std::size_t>(b + 1)] =
            right_before[static_cast<std::size_t>(b)] + right[static_cast<std::size_t>(b)];
    }
    const std::int64_t total_right = right_before.back();
    std::int64_t sure = 0;
    for (std::int64_t b = 0; b <= blocks; ++b)
        sure = std::max(sure, std::min(left_before[static_cast<std::size_t>(b)],
                                       total_right - right_before[static_cast<std::size_t>(b)]));
    if (sure == 0)
        GTEST_SKIP() << "no sure exchange: the plain step makes this one";
    const auto find = [&](bool left_side, std::int64_t rank) {
        std::int64_t position = -1;
        if (left_side) {
            const std::int64_t b = std::upper_bound(left_before.begin(), left_before.end(), rank) -
                                   left_before.begin() - 1;
            EXPECT_EQ(zav_sort_part_find_stop(&step, 1, c.lo + b * block_rows,
                                              left_before[static_cast<std::size_t>(b)], rank,
                                              &position),
                      ZAV_SORT_OK);
        } else {
            const std::int64_t from_left = total_right - 1 - rank;
            const std::int64_t b =
                std::upper_bound(right_before.begin(), right_before.end(), from_left) -
                right_before.begin() - 1;
            EXPECT_EQ(zav_sort_part_find_stop(
                          &step, 0, std::min(c.hi + 1, c.lo + (b + 1) * block_rows) - 1,
                          right_before[static_cast<std::size_t>(b + 1)] - 1, from_left, &position),
                      ZAV_SORT_OK);
        }
        return position;
    };
    const std::int64_t pairs = sure - 1;
    const std::int64_t shares = pairs == 0 ? 0 : std::min<std::int64_t>(3, pairs);
    for (std::int64_t s = shares - 1; s >= 0; --s) {
        const std::int64_t begin = pairs * s / shares;
        const std::int64_t end = pairs * (s + 1) / shares;
        ASSERT_EQ(zav_sort_part_share(&step, find(true, begin), find(true, end), find(false, begin),
                                      find(false, end), end - begin),
                  ZAV_SORT_OK);
    }
    const std::int64_t last_left = find(true, sure - 1);
    const std::int64_t last_right = find(false, sure - 1);
    const std::int64_t first_left = shares > 0 ? find(true, 0) : last_left;
    const std::int64_t first_right = shares > 0 ? find(false, 0) : last_right;
    zav_sort_part outer = step;
    outer.hi = first_left - 1;
    ASSERT_EQ(zav_sort_part_copy(&outer, nullptr), ZAV_SORT_OK);
    outer.lo = first_right + 1;
    outer.hi = c.hi;
    ASSERT_EQ(zav_sort_part_copy(&outer, nullptr), ZAV_SORT_OK);
    zav_sort_part_result result{};
    ASSERT_EQ(zav_sort_part_finish_step(&step, last_left, last_right, &result), ZAV_SORT_OK);
    EXPECT_EQ(result.i, i);
    EXPECT_EQ(result.j, j);
    expect_target(want);
    EXPECT_EQ(read_file(folder_ / "source"), source_);
}

TEST_P(PartFiles, APartsSortGivesThePlainProceduresBytesInMemoryAndOutOfCore) {
    const Case c = GetParam();
    ValueTable table;
    table.count = static_cast<std::int64_t>(source_.size() / 8);
    table.kind = ElementKind::Double;
    table.data = allocate_table_bytes(source_.size());
    std::memcpy(table.data.get(), source_.data(), source_.size());
    ASSERT_EQ(sort_rows(table, c.lo, c.hi, 2, 0,
                        c.descending != 0 ? Direction::Descending : Direction::Ascending),
              0);
    const std::vector<unsigned char> want(table.data.get(), table.data.get() + source_.size());
    const std::string work = (folder_ / "work").string();
    // 2 MiB holds the largest part in memory; 256 KiB does not, and the part
    // is sorted out of core in the work files, which are gone after.
    for (const std::int64_t budget : {std::int64_t{2} << 20, std::int64_t{256} << 10}) {
        const zav_sort_part sort = part(budget);
        ASSERT_EQ(zav_sort_part_sort(&sort, work.c_str(), nullptr), ZAV_SORT_OK) << budget;
        expect_target(want);
        EXPECT_FALSE(std::filesystem::exists(work));
        EXPECT_FALSE(std::filesystem::exists(work + "-out"));
    }
}

TEST_P(PartFiles, ACopyWritesItsRowsAsTheyAre) {
    const zav_sort_part copy = part(0);
    ASSERT_EQ(zav_sort_part_copy(&copy, nullptr), ZAV_SORT_OK);
    expect_target(source_);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PartFiles,
    ::testing::Values(Case{"ties", 0, rows - 1, 0}, Case{"ties", 1234, rows - 777, 1},
                      Case{"distinct", 5000, 35000, 0}, Case{"organ", 0, rows - 1, 0},
                      Case{"organ", 3, rows - 2, 1}, Case{"equal", 100, rows - 100, 0},
                      Case{"ties", 10, 40, 0}),
    [](const ::testing::TestParamInfo<Case>& info) {
        return std::string(info.param.shape) + "_" + std::to_string(info.param.lo) + "_" +
               std::to_string(info.param.hi) + (info.param.descending != 0 ? "_decr" : "");
    });

// The distribution of distinct keys as zavsort.distributed runs it: the
// splitters from a sample, each chunk grouped by range into a work file
// (the chunks in reverse order, one of them twice), and each range gathered
// from its groups, sorted and checked into its place. `ranges` 5 sorts each
// in memory within the budget, 2 out of core.
struct DistributionCase {
    const char* shape; // "distinct", or "one-tie": distinct but rows 1 and 2
    int descending;
    std::int64_t ranges;
};

class PartDistribution : public ::testing::TestWithParam<DistributionCase> {};

TEST_P(PartDistribution, GivesThePlainProceduresBytesOrFindsTheTie) {
    const DistributionCase c = GetParam();
    const TempDir scratch;
    std::vector<double> cells = table_of("distinct");
    if (std::string(c.shape) == "one-tie")
        cells[4] = cells[2]; // rows 1 and 2, which the sample of evenly spaced rows misses
    const std::vector<unsigned char> source = bytes_of(cells);
    const std::string names[] = {
        (scratch.path / "source").string(), (scratch.path / "work").string(),
        (scratch.path / "target").string(), (scratch.path / "part").string()};
    write_file(names[0], source);
    write_file(names[1], std::vector<unsigned char>(source.size(), marker));
    write_file(names[2], std::vector<unsigned char>(source.size(), marker));
    const std::int64_t budget = std::int64_t{256} << 10;
    const auto piece = [&](const std::string& from, const std::string& to, std::int64_t lo,
                           std::int64_t hi) {
        return zav_sort_part{from.c_str(), to.c_str(), ZAV_SORT_DOUBLE, 2, 0, c.descending,
                             lo,           hi,         budget,          1};
    };

    std::vector<std::uint64_t> splitters(static_cast<std::size_t>(c.ranges - 1));
    int distinct = 0;
    const zav_sort_part whole = piece(names[0], names[0], 0, rows - 1);
    ASSERT_EQ(zav_sort_part_splitters(&whole, c.ranges, splitters.data(), &distinct), ZAV_SORT_OK);
    ASSERT_EQ(distinct, 1);
    const std::int64_t chunks = 3;
    std::vector<std::int64_t> counts(static_cast<std::size_t>(chunks * c.ranges));
    for (std::int64_t k = chunks; k >= 0; --k) {
        const std::int64_t chunk = k == chunks ? 1 : k; // chunk 1 twice
        const zav_sort_part group =
            piece(names[0], names[1], rows * chunk / chunks, rows * (chunk + 1) / chunks - 1);
        ASSERT_EQ(zav_sort_part_group(&group, splitters.data(), c.ranges,
                                      counts.data() + chunk * c.ranges),
                  ZAV_SORT_OK);
        if (k == chunks) { // only its own rows are written
            const std::vector<unsigned char> work = read_file(names[1]);
            EXPECT_EQ(work[static_cast<std::size_t>(group.lo * 16 - 1)], marker);
            EXPECT_EQ(work[static_cast<std::size_t>((group.hi + 1) * 16)], marker);
        }
    }
    bool all_distinct = true;
    for (std::int64_t b = 0, first = 0; b < c.ranges; ++b) {
        std::vector<std::int64_t> pieces;
        std::int64_t count = 0;
        for (std::int64_t chunk = 0; chunk < chunks; ++chunk) {
            std::int64_t at = rows * chunk / chunks;
            for (std::int64_t before = 0; before < b; ++before)
                at += counts[static_cast<std::size_t>(chunk * c.ranges + before)];
            pieces.push_back(at);
            pieces.push_back(counts[static_cast<std::size_t>(chunk * c.ranges + b)]);
            count += pieces.back();
        }
        const zav_sort_part range = piece(names[1], names[2], first, first + count - 1);
        ASSERT_EQ(zav_sort_part_sort_range(&range, pieces.data(), chunks, names[3].c_str(),
                                           &distinct, nullptr),
                  ZAV_SORT_OK);
        all_distinct = all_distinct && distinct == 1;
        EXPECT_FALSE(std::filesystem::exists(names[3]));
        first += count;
    }
    EXPECT_EQ(read_file(names[0]), source);
    if (std::string(c.shape) == "one-tie") {
        EXPECT_FALSE(all_distinct);
        return;
    }
    ASSERT_TRUE(all_distinct);
    ValueTable table;
    table.count = static_cast<std::int64_t>(source.size() / 8);
    table.kind = ElementKind::Double;
    table.data = allocate_table_bytes(source.size());
    std::memcpy(table.data.get(), source.data(), source.size());
    ASSERT_EQ(sort_rows(table, 0, rows - 1, 2, 0,
                        c.descending != 0 ? Direction::Descending : Direction::Ascending),
              0);
    EXPECT_EQ(read_file(names[2]),
              std::vector<unsigned char>(table.data.get(), table.data.get() + source.size()));
}

INSTANTIATE_TEST_SUITE_P(Cases, PartDistribution,
                         ::testing::Values(DistributionCase{"distinct", 0, 5},
                                           DistributionCase{"distinct", 1, 5},
                                           DistributionCase{"distinct", 0, 2},
                                           DistributionCase{"one-tie", 0, 5},
                                           DistributionCase{"one-tie", 1, 2}),
                         [](const ::testing::TestParamInfo<DistributionCase>& info) {
                             std::string name = info.param.shape;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name + "_" + std::to_string(info.param.ranges) + "_ranges" +
                                    (info.param.descending != 0 ? "_decr" : "");
                         });

TEST(PartDistribution, ASampleWithEqualKeysSaysSoAndAPieceBeyondTheSourceIsRefused) {
    const TempDir scratch;
    const std::string source = (scratch.path / "source").string();
    write_file(source, bytes_of(table_of("ties")));
    zav_sort_part part{
        source.c_str(), source.c_str(), ZAV_SORT_DOUBLE, 2, 0, 0, 0, rows - 1, 1 << 20, 1};
    std::vector<std::uint64_t> splitters(3);
    int distinct = 1;
    EXPECT_EQ(zav_sort_part_splitters(&part, 4, splitters.data(), &distinct), ZAV_SORT_OK);
    EXPECT_EQ(distinct, 0);
    const std::int64_t pieces[] = {rows - 10, 20};
    part.hi = 19;
    EXPECT_EQ(zav_sort_part_sort_range(&part, pieces, 1, nullptr, &distinct, nullptr),
              ZAV_SORT_ERROR_ARGUMENT);
}

TEST(PartFilesFailures, FilesThatCannotBeHadGiveTheirStatusAndTheSystemsError) {
    const TempDir scratch;
    const std::filesystem::path folder = scratch.path;
    const std::string source = (folder / "source").string();
    write_file(source, std::vector<unsigned char>(16 * 100, 0));
    const std::string none = (folder / "none").string();
    zav_sort_part part{none.c_str(), source.c_str(), ZAV_SORT_DOUBLE, 2, 0, 0, 0, 99, 0, 1};
    zav_sort_part_result result{};
    EXPECT_EQ(zav_sort_part_step(&part, &result), ZAV_SORT_ERROR_INPUT);
    EXPECT_EQ(result.system_error, ENOENT);
    part.source = source.c_str();
    part.target = none.c_str();
    EXPECT_EQ(zav_sort_part_copy(&part, &result), ZAV_SORT_ERROR_OUTPUT);
    part.target = source.c_str();
    part.hi = 100; // past the source's end
    EXPECT_EQ(zav_sort_part_step(&part, &result), ZAV_SORT_ERROR_ARGUMENT);
}

} // namespace
