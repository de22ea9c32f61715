// A partition step done by a team must leave the table, i and j exactly as
// the serial step does, and the stops it counts for its halves while it
// exchanges must be those a fresh count of each half finds, for the key
// that ends in the half's middle; a step given such counts must again match
// the serial step.
#include "engine/sort/carriers.h"
#include "engine/sort/key_codec.h"
#include "engine/sort/parallel_partition.h"
#include "engine/sort/partition.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace zav_sort;

namespace {

using Rows = sort_engine::FixedRows<8, LongKey>;
using Counts = sort_engine::StopCounts<Rows::Key>;

// Key patterns fed to the partition step, from heavy ties (FewValues, AllEqual) to ordered runs.
// The values don't matter to the checks, which only compare a team step with a serial one on the
// same bytes.
enum class Shape {
    FewValues,
    ThousandValues,
    Distinct,
    Ascending,
    Descending,
    AllEqual,
    OrganPipe
};

// Names the shape in failure messages. The final return is reached only by a value outside the
// enumerators.
const char* name_of(Shape s) {
    switch (s) {
    case Shape::FewValues:
        return "few values";
    case Shape::ThousandValues:
        return "1000 values";
    case Shape::Distinct:
        return "distinct";
    case Shape::Ascending:
        return "ascending";
    case Shape::Descending:
        return "descending";
    case Shape::AllEqual:
        return "all equal";
    case Shape::OrganPipe:
        return "organ pipe";
    }
    return "?";
}

// Rows of two 32-bit integers: the key, then the row's number.
std::vector<unsigned char> make_rows(Shape shape, std::int64_t rows, std::uint64_t seed) {
    // The standard fixes this generator's output, so a seed rebuilds the same table on every run
    // and a failure can be repeated.
    std::mt19937_64 random(seed);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(rows) * 8);
    for (std::int64_t r = 0; r < rows; ++r) {
        std::int32_t key = 0;
        switch (shape) {
        case Shape::FewValues:
            key = static_cast<std::int32_t>(random() % 3);
            break;
        case Shape::ThousandValues:
            // Gives -500 to 499, so negative keys occur too.
            key = static_cast<std::int32_t>(random() % 1000) - 500;
            break;
        case Shape::Distinct:
            // Keeps the low 32 bits of the draw, so repeats are not ruled out: 300000 draws hold
            // about ten equal pairs on average.
            key = static_cast<std::int32_t>(random());
            break;
        case Shape::Ascending:
            key = static_cast<std::int32_t>(r);
            break;
        case Shape::Descending:
            key = static_cast<std::int32_t>(-r);
            break;
        case Shape::AllEqual:
            key = 7;
            break;
        case Shape::OrganPipe:
            // With 5000 rows the keys climb from 0 to 2500 at row 2500, then fall to 1 at row
            // 4999, so most keys occur twice, once on each slope.
            key = static_cast<std::int32_t>(r < rows / 2 ? r : rows - r);
            break;
        }
        // The number makes each row unique, so comparing bytes also shows when rows with equal
        // keys ended in a different order.
        const auto number = static_cast<std::int32_t>(r);
        std::memcpy(&bytes[static_cast<std::size_t>(r) * 8], &key, 4);
        std::memcpy(&bytes[static_cast<std::size_t>(r) * 8 + 4], &number, 4);
    }
    return bytes;
}

// The counts of lo..hi for its middle key, made by counting afresh.
Counts fresh_counts(const Rows& a, std::int64_t lo, std::int64_t hi) {
    // The order of calls matters: make sets the range and pivot and so the blocks, each block is
    // then added once, and finish comes last. Both ends are inclusive and the middle rounds down:
    // 0..4999 takes the key of row 2499.
    Counts c;
    EXPECT_TRUE(c.make(lo, hi, a.key(lo + (hi - lo) / 2)));
    for (std::int64_t b = 0; b < c.blocks; ++b)
        c.add(a, c.block_start(b), c.block_end(b));
    c.finish();
    return c;
}

// The table after one step, with the bounds it leaves: the halves still to sort are lo..j and
// i..hi.
struct StepResult {
    std::vector<unsigned char> bytes;
    std::int64_t i;
    std::int64_t j;
};

// Takes the bytes by value, so the step rearranges a copy and the caller can run another step on
// the same input.
StepResult serial_step(std::vector<unsigned char> bytes, std::int64_t lo, std::int64_t hi) {
    const Rows a{bytes.data(), 0, LongKey{0}};
    std::int64_t i = lo;
    std::int64_t j = hi;
    sort_engine::partition(a, lo, hi, i, j);
    return {std::move(bytes), i, j};
}

// A team step of lo..hi given `counts`, counting both halves.
StepResult team_step(std::vector<unsigned char> bytes, std::int64_t lo, std::int64_t hi,
                     int threads, const Counts& counts, Counts& left, Counts& right) {
    const Rows a{bytes.data(), 0, LongKey{0}};
    std::int64_t i = lo;
    std::int64_t j = hi;
    // The callback ignores its arguments and asks for both halves, so left and right are wanted
    // whatever the sizes of the halves.
    EXPECT_TRUE(sort_engine::partition_parallel(
        a, lo, hi, threads, i, j, counts,
        [](std::int64_t, std::int64_t) {
            return sort_engine::HalvesWanted{true, true};
        },
        left, right));
    return {std::move(bytes), i, j};
}

// Checks the counts a step gathered against a recount of the table it left behind. The bytes must
// be those after the step, since the pivot is read from the half's middle row.
void expect_counts_of_half(const std::vector<unsigned char>& bytes, const Counts& got,
                           std::int64_t lo, std::int64_t hi, const std::string& what) {
    if (hi - lo < 1)
        return; // one row or none: nothing is counted
    // The cast is there because the row view takes a pointer to mutable bytes.
    const Rows a{const_cast<unsigned char*>(bytes.data()), 0, LongKey{0}};
    const Counts want = fresh_counts(a, lo, hi);
    // Counts for another range or pivot can't be compared, so a mismatch ends this helper; the
    // calling test still goes on.
    ASSERT_TRUE(got.hold(lo, hi, want.pivot)) << what << " half " << lo << ".." << hi;
    EXPECT_TRUE(got.left_before == want.left_before) << what << " half " << lo << ".." << hi;
    EXPECT_TRUE(got.right_before == want.right_before) << what << " half " << lo << ".." << hi;
}

} // namespace

TEST(TeamStep, MatchesTheSerialStepAndCountsItsHalvesAsAFreshCountWould) {
    const Shape shapes[] = {Shape::FewValues, Shape::ThousandValues, Shape::Distinct,
                            Shape::Ascending, Shape::Descending,     Shape::AllEqual,
                            Shape::OrganPipe};
    std::uint64_t seed = 1;
    for (Shape shape : shapes) {
        for (std::int64_t rows : {5000, 70001, 300000}) {
            // Each shape and size gets a seed of its own, while all three thread counts share one
            // input.
            const std::vector<unsigned char> input = make_rows(shape, rows, seed++);
            for (int threads : {2, 3, 15}) {
                const std::string what = std::string(name_of(shape)) +
                                         " rows=" + std::to_string(rows) +
                                         " threads=" + std::to_string(threads);
                const StepResult plain = serial_step(input, 0, rows - 1);
                Counts left;
                Counts right;
                // The empty Counts means that this first step starts without stops counted
                // beforehand.
                const StepResult team = team_step(input, 0, rows - 1, threads, {}, left, right);
                // These three stop the test on failure, because the checks below use i and j as
                // bounds and the bytes as input.
                ASSERT_EQ(team.i, plain.i) << what;
                ASSERT_EQ(team.j, plain.j) << what;
                ASSERT_TRUE(team.bytes == plain.bytes) << what;
                // Rows strictly between j and i, if there are any, belong to neither half.
                expect_counts_of_half(team.bytes, left, 0, team.j, what);
                expect_counts_of_half(team.bytes, right, team.i, rows - 1, what);

                // The next steps, given those counts, match the serial steps.
                for (const auto& [lo, hi, counts] : {std::tuple{std::int64_t{0}, team.j, &left},
                                                     std::tuple{team.i, rows - 1, &right}}) {
                    if (hi - lo < 1)
                        continue;
                    // Both halves start from the first step's table, not from each other's result.
                    const StepResult next_plain = serial_step(team.bytes, lo, hi);
                    // Required as outputs by the call, but not checked at this depth.
                    Counts unused_left;
                    Counts unused_right;
                    const StepResult next =
                        team_step(team.bytes, lo, hi, threads, *counts, unused_left, unused_right);
                    EXPECT_EQ(next.i, next_plain.i) << what << " next " << lo << ".." << hi;
                    EXPECT_EQ(next.j, next_plain.j) << what << " next " << lo << ".." << hi;
                    // Compares the whole table, so a row changed outside lo..hi would fail here
                    // too.
                    EXPECT_TRUE(next.bytes == next_plain.bytes)
                        << what << " next " << lo << ".." << hi;
                }
            }
        }
    }
}
