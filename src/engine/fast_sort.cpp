// The fast way to sort a whole table with exactly the order of the plain
// procedure (tests/oracle/plain_sort.h): this file chooses how the keys are carried and
// hands the carrier to the engine in sort/.
//
// Why the result is exact:
//
//   1. The procedure decides every exchange from the keys alone. Any carrier
//      of the keys that is exchanged in the same way therefore ends in the
//      same order: the rows themselves, or 16-byte (key, row) entries that
//      stand in for wide rows, which are gathered in their new order when
//      the table is written (sort/carriers.h).
//   2. Keys are recoded once per read into unsigned integers whose "<" is
//      the "before" relation (sort/key_codec.h), so a comparison is one
//      integer compare with no NaN branches.
//   3. A step's scans may test a block of keys at a time without branches
//      and list their stops: the k-th left stop is exchanged with the k-th
//      right stop, exactly as the plain scans pair them (sort/partition.h).
//   4. The first steps may be done by teams: the stops are counted block by
//      block in parallel, and since the k-th left stop pairs with the k-th
//      right stop, the exchanges that surely come before the scans meet are
//      shared out by rank (sort/parallel_partition.h). The rest of the step
//      reads only the rows between the last of those pairs, so it may run
//      once that pair is exchanged, before the others; the halves are then
//      known, and so is the key each half's middle row will hold, so the
//      exchanges may count the stops of the halves' next steps as they go.
//   5. The procedure's result on a part depends only on the keys in it and
//      the two parts of a step never touch each other, so parts may be
//      sorted in any order, on any thread (sort/scheduler.h), and a part may
//      be finished by steps whose stops are found through a tree of its keys
//      instead of by walking (sort/tree_partition.h): the stops, and so the
//      exchanges, are the same. Parts switch to those steps once they are
//      deeper than about 2 log2 of their rows (sort/serial_sort.h), which
//      bounds every sort by O(n log^2 n).
//   6. When no two keys are equal (the test of sort/distinct_keys.h is exact
//      and runs before anything moves), every correct sort gives the
//      procedure's order, so a radix sort may produce it (sort/radix_sort.h).
//      By 5, the same holds for a part: a large part that would switch to
//      tree-driven steps is radix sorted when its own keys are distinct.
//   7. A table whose keys are already strictly ascending (or strictly
//      descending) in the sort's order has only one correct order, so it is
//      recognised by one parallel pass and left alone or reversed
//      (sort/presorted.h).
//   8. In a part whose keys are all equal every position stops both scans,
//      so each step reverses its part and halves it, whatever the rows hold:
//      the procedure's result on such a part is a permutation fixed by its
//      length, which may be worked out and applied at once
//      (sort/equal_keys.h). By 5, this holds for any part of the sort.
#include "engine/fast_sort.h"

#include "engine/row_moves.h"
#include "engine/sort/carrier_list.h"
#include "engine/sort/carrier_sort.h"
#include "engine/sort/carriers.h"
#include "engine/sort/key_codec.h"
#include "engine/sort/memory_budget.h"
#include "engine/sort/sort_context.h"
#include "platform/parallel.h"
#include "platform/thread_count.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace zav_sort {

using namespace sort_engine;

namespace {

// Rows up to this width are exchanged in place; wider ones are sorted through
// (key, row) entries when those fit the memory allowance.
constexpr std::int64_t widest_in_place = 64;

// Fills the entries with each row's recoded key and its number.
template <class Codec>
void fill_entries(OrderEntry* entries, const unsigned char* base, std::int64_t row_bytes,
                  std::size_t key_offset, Codec codec, std::int64_t rows, int threads) {
    const std::int64_t block = 1 << 16;
    for_each_task(threads, (rows + block - 1) / block, [&](std::int64_t b) {
        for (std::int64_t r = b * block; r < std::min(rows, (b + 1) * block); ++r) {
            entries[r].key =
                read_key(codec, base + static_cast<std::size_t>(r * row_bytes) + key_offset);
            entries[r].row = static_cast<std::uint64_t>(r);
        }
    });
}

// Entries cost 16 bytes a row: used for wide rows when they fit their share
// (and the caller's scratch cap, when one is given).
bool sorts_through_entries(std::int64_t row_bytes, std::int64_t rows, std::size_t scratch_cap) {
    const std::int64_t entry_bytes = static_cast<std::int64_t>(sizeof(OrderEntry)) * rows;
    if (scratch_cap != 0 && static_cast<std::uint64_t>(entry_bytes) > scratch_cap)
        return false;
    return row_bytes > widest_in_place && entries_affordable(entry_bytes, rows * row_bytes);
}

// Sorts the rows through (key, row) entries of their keys recoded by
// `codec`, leaving `order` to describe the result; false without memory for
// the entries. `on_entries` is the sort's context on the entries, with the
// working memory it has beside them.
template <class Codec>
bool sort_entries_of(const unsigned char* base, std::int64_t row_bytes, std::size_t key_offset,
                     Codec codec, const SortContext& on_entries, RowOrder& order) {
    const std::int64_t rows = on_entries.table_rows;
    std::unique_ptr<OrderEntry[]> entries(new (std::nothrow)
                                              OrderEntry[static_cast<std::size_t>(rows)]);
    if (entries == nullptr)
        return false;
    fill_entries(entries.get(), base, row_bytes, key_offset, codec, rows, on_entries.threads);
    sort_carrier(Entries{entries.get()}, on_entries, {});
    order.entries = std::move(entries);
    order.rows = rows;
    order.threads = on_entries.threads;
    order.memory = on_entries.memory;
    return true;
}

// Sorts the `context.table_rows` rows of `row_bytes` bytes at `base` by
// the key at `key_offset`, recoded by `codec`: through (key, row) entries
// for wide rows when they fit, else in place.
template <class Codec>
int sort_with_codec(unsigned char* base, std::int64_t row_bytes, std::size_t key_offset,
                    Codec codec, const SortContext& context, std::size_t scratch_cap,
                    RowOrder& order, const FinalRows& final_rows) {
    const std::int64_t rows = context.table_rows;
    // The entries count against the working memory of the sort. Without
    // room for them the rows are exchanged in place.
    SortContext on_entries = context;
    on_entries.position_bytes = static_cast<std::int64_t>(sizeof(OrderEntry));
    on_entries.memory =
        budget_beside_entries(context.memory, sizeof(OrderEntry) * static_cast<std::size_t>(rows));
    if (sorts_through_entries(row_bytes, rows, scratch_cap) &&
        sort_entries_of(base, row_bytes, key_offset, codec, on_entries, order))
        return 0;
    visit_rows(base, static_cast<std::size_t>(row_bytes), key_offset, codec,
               [&](const auto& carrier) { sort_carrier(carrier, context, final_rows); });
    return 0;
}

// The tree of the tree-driven steps costs about 2.3 keys a block: blocks are
// made just large enough that it stays within a thirteenth of the table,
// and no smaller than 16 positions.
int tree_block_shift(std::int64_t row_bytes, std::int64_t key_bytes) {
    int shift = 4;
    while ((std::int64_t{1} << shift) * row_bytes < 32 * key_bytes)
        ++shift;
    return shift;
}

// The sort's context on `rows` rows of `row_bytes` bytes whose keys have
// `key_bytes` bytes once recoded.
SortContext context_of(std::int64_t rows, std::int64_t row_bytes, std::int64_t key_bytes,
                       int threads, const SortTuning& tuning) {
    const std::size_t scratch_cap = tuning.scratch_cap;
    const std::size_t share = sort_memory_budget(rows * row_bytes);
    return SortContext{
        .threads = sort_threads_for(threads),
        .table_rows = rows,
        .memory = scratch_cap != 0 ? std::min(share, scratch_cap) : share,
        .position_bytes = row_bytes,
        .block_shift = tree_block_shift(row_bytes, key_bytes),
        .tree_from_start = tuning.tree_from_start,
    };
}

} // namespace

int fast_sort_table(ValueTable& table, std::int64_t nsl, std::int64_t kc, Direction direction,
                    int threads, RowOrder& order, const SortTuning& tuning,
                    const FinalRows& final_rows) {
    order = RowOrder{};
    if (table.count / nsl < 2)
        return 0;
    const std::int64_t rows = table.count / nsl;
    const std::int64_t width = element_width(table.kind);
    const std::int64_t row_bytes = nsl * width;
    const std::size_t key_offset = static_cast<std::size_t>(kc * width);
    const SortContext context = context_of(rows, row_bytes, width, threads, tuning);
    const bool descending = direction == Direction::Descending;
    unsigned char* base = table.data.get();
    if (table.kind == ElementKind::Double)
        return sort_with_codec(base, row_bytes, key_offset, DoubleKey{descending ? ~0ULL : 0ULL},
                               context, tuning.scratch_cap, order, final_rows);
    return sort_with_codec(base, row_bytes, key_offset, LongKey{descending ? ~0U : 0U}, context,
                           tuning.scratch_cap, order, final_rows);
}

std::int64_t fast_sort_working_bytes(std::int64_t table_bytes, std::int64_t row_bytes) {
    std::int64_t need = static_cast<std::int64_t>(sort_memory_budget(table_bytes));
    if (row_bytes > widest_in_place)
        need += table_bytes / row_bytes * static_cast<std::int64_t>(sizeof(OrderEntry));
    return need;
}

int fast_sort_numbers(unsigned char* base, NumberKind kind, std::int64_t rows, std::int64_t nsl,
                      std::int64_t kc, Direction direction, int threads, RowOrder& order,
                      const SortTuning& tuning) {
    order = RowOrder{};
    if (rows < 2)
        return 0;
    const std::int64_t width = number_width(kind);
    const std::int64_t row_bytes = nsl * width;
    const std::size_t key_offset = static_cast<std::size_t>(kc * width);
    const bool descending = direction == Direction::Descending;
    const std::uint64_t flip = descending ? ~0ULL : 0ULL;
    const std::uint32_t flip32 = descending ? ~0U : 0U;
    const auto sort_by = [&](auto codec) {
        const auto key_bytes = static_cast<std::int64_t>(sizeof(typename decltype(codec)::Key));
        return sort_with_codec(base, row_bytes, key_offset, codec,
                               context_of(rows, row_bytes, key_bytes, threads, tuning),
                               tuning.scratch_cap, order, {});
    };
    switch (kind) {
    case NumberKind::Int8:
        return sort_by(NarrowIntegerKey<std::uint8_t>{0x80U ^ flip32});
    case NumberKind::Int16:
        return sort_by(NarrowIntegerKey<std::uint16_t>{0x8000U ^ flip32});
    case NumberKind::Int32:
        return sort_by(LongKey{flip32});
    case NumberKind::Int64:
        return sort_by(Int64Key{0x8000000000000000ULL ^ flip});
    case NumberKind::UInt8:
        return sort_by(NarrowIntegerKey<std::uint8_t>{flip32});
    case NumberKind::UInt16:
        return sort_by(NarrowIntegerKey<std::uint16_t>{flip32});
    case NumberKind::UInt32:
        return sort_by(LongKey{0x80000000U ^ flip32});
    case NumberKind::UInt64:
        return sort_by(Int64Key{flip});
    case NumberKind::Float32:
        return sort_by(FloatKey{flip32});
    case NumberKind::Float64:
        break;
    }
    return sort_by(DoubleKey{flip});
}

bool fast_sort_moves_rows(std::int64_t nsl, ElementKind kind, std::int64_t rows) {
    return !sorts_through_entries(nsl * element_width(kind), rows, 0);
}

int apply_order_to_rows(unsigned char* base, std::size_t row_bytes, RowOrder& order) {
    if (order.rows == 0)
        return 0;
    if (move_rows_into_order(base, row_bytes, order.entries.get(), order.rows, order.threads,
                             order.memory) < 0)
        return -1;
    order = RowOrder{};
    return 0;
}

int apply_row_order(ValueTable& table, std::int64_t nsl, RowOrder& order) {
    return apply_order_to_rows(table.data.get(),
                               static_cast<std::size_t>(nsl * element_width(table.kind)), order);
}

} // namespace zav_sort
