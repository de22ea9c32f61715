// zav-kernels: Google Benchmark timings of the sort's kernels on in-memory
// tables, to see where a run's time goes: the recoding of keys, one partition
// step (plain, blocked, shared by a team of threads, driven by a tree), the
// gathering of rows in a described order (into the output and in place), and
// the whole fast sort on the benchmark's table shapes, by thread count.
//
//   zav-kernels [--benchmark_filter=REGEX] [other Google Benchmark flags]
#include "platform/byte_order.h"
#include "engine/fast_sort.h"
#include "engine/sort/carriers.h"
#include "engine/sort/key_codec.h"
#include "engine/sort/parallel_partition.h"
#include "engine/sort/partition.h"
#include "engine/sort/tree_partition.h"
#include "job/table_file.h"
#include "engine/value_table.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

using namespace zav_sort;

namespace {

const int all_threads = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));

// The little-endian bytes of `count` random 64-bit patterns, with a NaN and
// both zeros now and then, as a column of keys would hold them.
std::vector<unsigned char> random_doubles(std::int64_t count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> number(-1e6, 1e6);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(count) * 8);
    for (std::int64_t k = 0; k < count; ++k) {
        const double value = k % 1000 == 0  ? std::bit_cast<double>(0x7ff8000000000001ULL)
                             : k % 997 == 0 ? -0.0
                                            : number(random);
        store_le(bytes.data() + k * 8, std::bit_cast<std::uint64_t>(value));
    }
    return bytes;
}

template <class Codec>
void recode(benchmark::State& state, Codec codec, const std::vector<unsigned char>& bytes) {
    constexpr std::int64_t width = sizeof(typename Codec::Raw);
    const std::int64_t count = static_cast<std::int64_t>(bytes.size()) / width;
    std::vector<typename Codec::Key> keys(static_cast<std::size_t>(count));
    for (auto _ : state) {
        for (std::int64_t k = 0; k < count; ++k)
            keys[k] = read_key(codec, bytes.data() + k * width);
        benchmark::DoNotOptimize(keys.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * count * width);
}

void BM_RecodeDoubleKeys(benchmark::State& state) {
    const std::vector<unsigned char> bytes = random_doubles(state.range(0), 1);
    recode(state, DoubleKey{state.range(1) != 0 ? ~0ULL : 0}, bytes);
}
BENCHMARK(BM_RecodeDoubleKeys)
    ->ArgNames({"keys", "descending"})
    ->Args({1 << 20, 0})
    ->Args({1 << 20, 1});

void BM_RecodeLongKeys(benchmark::State& state) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(state.range(0)) * 4);
    std::mt19937 random(2);
    for (std::int64_t k = 0; k < state.range(0); ++k)
        store_le(bytes.data() + k * 4, static_cast<std::uint32_t>(random()));
    recode(state, LongKey{0}, bytes);
}
BENCHMARK(BM_RecodeLongKeys)->ArgName("keys")->Arg(1 << 20);

// A table of `rows` rows of `nsl` doubles with random keys in column 1.
ValueTable random_table(std::int64_t rows, std::int64_t nsl, std::uint64_t seed) {
    const std::vector<unsigned char> bytes = random_doubles(rows * nsl, seed);
    ValueTable table;
    table.kind = ElementKind::Double;
    table.count = rows * nsl;
    table.data = allocate_table_bytes(bytes.size());
    std::memcpy(table.data.get(), bytes.data(), bytes.size());
    return table;
}

using Rows16 = sort_engine::FixedRows<16, DoubleKey>;

// The first partition step of 8M rows of 2 doubles with random keys, by
// `step`, the table restored from a copy (untimed) before each step.
template <class Step> void partition_step(benchmark::State& state, const Step& step) {
    const std::int64_t rows = state.range(0);
    const ValueTable pristine = random_table(rows, 2, 9);
    ValueTable table = random_table(rows, 2, 9);
    const Rows16 carrier{table.data.get(), 0, DoubleKey{0}};
    const std::size_t bytes = static_cast<std::size_t>(rows) * 16;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(table.data.get(), pristine.data.get(), bytes);
        state.ResumeTiming();
        std::int64_t i = 0;
        std::int64_t j = 0;
        step(carrier, rows, i, j);
        benchmark::DoNotOptimize(i);
        benchmark::DoNotOptimize(j);
    }
    state.SetItemsProcessed(state.iterations() * rows);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void BM_PartitionStepPlain(benchmark::State& state) {
    partition_step(state, [](const Rows16& a, std::int64_t rows, std::int64_t& i, std::int64_t& j) {
        i = 0;
        j = rows - 1;
        sort_engine::partition_from(a, a.key((rows - 1) / 2), i, j);
    });
}
BENCHMARK(BM_PartitionStepPlain)->ArgName("rows")->Arg(1 << 23)->Unit(benchmark::kMillisecond);

void BM_PartitionStepBlocked(benchmark::State& state) {
    partition_step(state, [](const Rows16& a, std::int64_t rows, std::int64_t& i, std::int64_t& j) {
        sort_engine::partition(a, 0, rows - 1, i, j);
    });
}
BENCHMARK(BM_PartitionStepBlocked)
    ->ArgName("rows")
    ->Arg(1 << 22)
    ->Arg(1 << 23)
    ->Unit(benchmark::kMillisecond);

void BM_PartitionStepShared(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(1));
    partition_step(state,
                   [threads](const Rows16& a, std::int64_t rows, std::int64_t& i, std::int64_t& j) {
                       if (!sort_engine::partition_parallel(a, 0, rows - 1, threads, i, j))
                           sort_engine::partition(a, 0, rows - 1, i, j);
                   });
}
BENCHMARK(BM_PartitionStepShared)
    ->ArgNames({"rows", "threads"})
    ->Args({1 << 22, 2})
    ->Args({1 << 22, 3})
    ->Args({1 << 23, 4})
    ->Args({1 << 23, all_threads})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The tree of 64-key blocks built over the rows, then one step driven by it.
void BM_PartitionStepTree(benchmark::State& state) {
    partition_step(state, [](const Rows16& a, std::int64_t rows, std::int64_t& i, std::int64_t& j) {
        sort_engine::BlockTree<Rows16> tree(a, 0, rows - 1, 6);
        sort_engine::ScanRuns<Rows16::Key> runs;
        if (tree.build())
            sort_engine::partition_tree(a, tree, runs, 0, rows - 1, i, j);
    });
}
BENCHMARK(BM_PartitionStepTree)->ArgName("rows")->Arg(1 << 23)->Unit(benchmark::kMillisecond);

// A random order of the rows, as the sort leaves it for wide rows.
RowOrder random_order(std::int64_t rows, std::uint64_t seed) {
    std::vector<std::uint64_t> rows_in_order(static_cast<std::size_t>(rows));
    std::iota(rows_in_order.begin(), rows_in_order.end(), 0);
    std::shuffle(rows_in_order.begin(), rows_in_order.end(), std::mt19937_64(seed));
    RowOrder order;
    order.rows = rows;
    order.entries.reset(new OrderEntry[static_cast<std::size_t>(rows)]);
    for (std::int64_t k = 0; k < rows; ++k)
        order.entries[k] = OrderEntry{0, rows_in_order[k]};
    return order;
}

// The ordered writer on rows of 16 doubles, into /dev/null, so that only the
// gathering (and the cost of each write request) is timed.
void BM_GatherIntoOutput(benchmark::State& state) {
    const std::int64_t rows = state.range(0);
    const std::int64_t nsl = 16;
    const ValueTable table = random_table(rows, nsl, 3);
    const RowOrder order = random_order(rows, 4);
    for (auto _ : state) {
        if (save_table_in_order("/dev/null", table, nsl, order, static_cast<int>(state.range(1))) !=
            0)
            state.SkipWithError("the ordered writer failed");
    }
    state.SetItemsProcessed(state.iterations() * rows);
    state.SetBytesProcessed(state.iterations() * rows * nsl * 8);
}
BENCHMARK(BM_GatherIntoOutput)
    ->ArgNames({"rows", "threads"})
    ->Args({1 << 20, 1})
    ->Args({1 << 20, 4})
    ->Args({1 << 20, all_threads})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The rows of 16 doubles moved in place into a random order, cycle by cycle.
void BM_ApplyRowOrder(benchmark::State& state) {
    const std::int64_t rows = state.range(0);
    const std::int64_t nsl = 16;
    ValueTable table = random_table(rows, nsl, 5);
    for (auto _ : state) {
        state.PauseTiming();
        RowOrder order = random_order(rows, 6);
        state.ResumeTiming();
        if (apply_row_order(table, nsl, order) != 0)
            state.SkipWithError("apply_row_order failed");
    }
    state.SetItemsProcessed(state.iterations() * rows);
    state.SetBytesProcessed(state.iterations() * rows * nsl * 8);
}
BENCHMARK(BM_ApplyRowOrder)->ArgName("rows")->Arg(1 << 20)->Unit(benchmark::kMillisecond);

enum class Shape { Distinct, Ties, Ascending, Wide };
using enum Shape;

// A table of the benchmark's shapes: 2 doubles with distinct keys, 2 longs
// with 1000 key values, 2 doubles ascending, 16 doubles with random keys.
ValueTable shaped_table(Shape shape, std::int64_t rows, std::int64_t& nsl) {
    nsl = shape == Wide ? 16 : 2;
    if (shape != Ties) {
        ValueTable table = random_table(rows, nsl, 7);
        if (shape == Ascending)
            for (std::int64_t r = 0; r < rows; ++r)
                store_le(table.data.get() + r * nsl * 8,
                         std::bit_cast<std::uint64_t>(static_cast<double>(r)));
        return table;
    }
    ValueTable table;
    table.kind = ElementKind::Long;
    table.count = rows * 2;
    table.data = allocate_table_bytes(static_cast<std::size_t>(rows) * 8);
    std::mt19937 random(8);
    for (std::int64_t r = 0; r < rows; ++r) {
        store_le(table.data.get() + r * 8, static_cast<std::uint32_t>(random() % 1000));
        store_le(table.data.get() + r * 8 + 4, static_cast<std::uint32_t>(random()));
    }
    return table;
}

// The whole fast sort of an in-memory table: the shared partition steps,
// the serial sorts of the small parts and, for wide rows, the order's
// entries. The table is restored from a copy, untimed, before each sort.
void BM_FastSortTable(benchmark::State& state, Shape shape) {
    const std::int64_t rows = state.range(0);
    std::int64_t nsl = 2;
    const ValueTable pristine = shaped_table(shape, rows, nsl);
    const std::size_t bytes =
        static_cast<std::size_t>(pristine.count * element_width(pristine.kind));
    ValueTable table;
    table.kind = pristine.kind;
    table.count = pristine.count;
    table.data = allocate_table_bytes(bytes);
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(table.data.get(), pristine.data.get(), bytes);
        RowOrder order;
        state.ResumeTiming();
        if (fast_sort_table(table, nsl, 0, Direction::Ascending, static_cast<int>(state.range(1)),
                            order) != 0)
            state.SkipWithError("the sort failed");
    }
    state.SetItemsProcessed(state.iterations() * rows);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void fast_sort_cases(benchmark::internal::Benchmark* benchmark, std::int64_t rows) {
    benchmark->ArgNames({"rows", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
    for (int threads : {1, 4, all_threads})
        benchmark->Args({rows, threads});
}
BENCHMARK_CAPTURE(BM_FastSortTable, distinct, Distinct)->Apply([](auto* b) {
    fast_sort_cases(b, 1 << 23);
});
BENCHMARK_CAPTURE(BM_FastSortTable, ties, Ties)->Apply([](auto* b) {
    fast_sort_cases(b, 1 << 23);
});
BENCHMARK_CAPTURE(BM_FastSortTable, ascending, Ascending)->Apply([](auto* b) {
    fast_sort_cases(b, 1 << 23);
});
BENCHMARK_CAPTURE(BM_FastSortTable, wide, Wide)->Apply([](auto* b) {
    fast_sort_cases(b, 1 << 20);
});

} // namespace

BENCHMARK_MAIN();
