// Moving rows in place into the order of (key, row) entries, on one thread
// and shared by several, against the order gathered into a copy: orders of
// one long cycle, of many short ones reaching across the table, and random
// ones, with memory for many marks and for barely enough of them, which
// takes many rounds.
#include "engine/row_moves.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace zav_sort;

namespace {

enum class OrderShape { Random, Reversed, Rotated, FarPairs, ShortCycles, Identity, MostlyPlaced };

// The source row of every position, a permutation of 0..rows-1.
std::vector<std::uint64_t> sources_of(OrderShape shape, std::int64_t rows,
                                      std::mt19937_64& random) {
    std::vector<std::uint64_t> source(static_cast<std::size_t>(rows));
    std::iota(source.begin(), source.end(), std::uint64_t{0});
    switch (shape) {
    case OrderShape::Random:
        std::shuffle(source.begin(), source.end(), random);
        break;
    case OrderShape::Reversed:
        std::reverse(source.begin(), source.end());
        break;
    case OrderShape::Rotated:
        std::rotate(source.begin(), source.begin() + 1, source.end());
        break;
    case OrderShape::FarPairs: // k and k + rows / 2 exchanged
        for (std::int64_t k = 0; k < rows / 2; ++k)
            std::swap(source[static_cast<std::size_t>(k)],
                      source[static_cast<std::size_t>(k + rows / 2)]);
        break;
    case OrderShape::ShortCycles: // cycles of 3 positions far apart
        for (std::int64_t k = 0; k + 2 * (rows / 3) < rows && k < rows / 3; ++k) {
            const auto a = static_cast<std::size_t>(k);
            const auto b = static_cast<std::size_t>(k + rows / 3);
            const auto c = static_cast<std::size_t>(k + 2 * (rows / 3));
            source[a] = b;
            source[b] = c;
            source[c] = a;
        }
        break;
    case OrderShape::Identity:
        break;
    case OrderShape::MostlyPlaced:
        for (int n = 0; n < 50; ++n)
            std::swap(source[random() % source.size()], source[random() % source.size()]);
        break;
    }
    return source;
}

} // namespace

TEST(RowMoves, RowsEndInTheOrderOfTheEntries) {
    std::mt19937_64 random(31);
    const OrderShape shapes[] = {OrderShape::Random,      OrderShape::Reversed,
                                 OrderShape::Rotated,     OrderShape::FarPairs,
                                 OrderShape::ShortCycles, OrderShape::Identity,
                                 OrderShape::MostlyPlaced};
    struct Size {
        std::int64_t rows;
        std::size_t row_bytes;
    } sizes[] = {{1, 8}, {5000, 24}, {20000, 1}, {20000, 128}, {70001, 12}};
    for (const Size& size : sizes) {
        Bytes input(static_cast<std::size_t>(size.rows) * size.row_bytes);
        for (unsigned char& b : input)
            b = static_cast<unsigned char>(random());
        // Room for many marks, and for just the least number of them that
        // shares the moves (a 32nd of the rows).
        const std::size_t mark_bytes = size.row_bytes + sizeof(std::int64_t);
        const std::size_t memories[] = {std::size_t{64} << 20,
                                        static_cast<std::size_t>(size.rows / 32 + 1) * mark_bytes};
        for (OrderShape shape : shapes) {
            const std::vector<std::uint64_t> source = sources_of(shape, size.rows, random);
            Bytes expected(input.size());
            for (std::size_t k = 0; k < source.size(); ++k)
                std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(source[k] * size.row_bytes),
                            size.row_bytes,
                            expected.begin() + static_cast<std::ptrdiff_t>(k * size.row_bytes));
            for (int threads : {1, 4, 15}) {
                for (std::size_t memory : memories) {
                    Bytes rows = input;
                    std::vector<OrderEntry> entries(source.size());
                    for (std::size_t k = 0; k < source.size(); ++k)
                        entries[k] = {random(), source[k]};
                    ASSERT_EQ(move_rows_into_order(rows.data(), size.row_bytes, entries.data(),
                                                   size.rows, threads, memory),
                              0);
                    EXPECT_TRUE(rows == expected)
                        << "rows=" << size.rows << " row_bytes=" << size.row_bytes
                        << " shape=" << static_cast<int>(shape) << " threads=" << threads
                        << " memory=" << memory;
                }
            }
        }
    }
}
