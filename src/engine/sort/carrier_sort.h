// The whole sort of a table on one carrier of its keys (carriers.h): a
// table already in order is left alone or reversed; distinct keys are radix
// sorted; any other table goes to the procedure on all the sort's threads.
// Declared here and compiled once per carrier of carrier_list.h, each in a
// unit of its own (carrier_sort_unit.cpp), so that the carriers compile in
// parallel and a caller compiles none of the engine.
#pragma once

#include "engine/sort/carrier_list.h"
#include "engine/sort/carriers.h"
#include "engine/sort/final_rows.h"
#include "engine/sort/sort_context.h"

#include <cstdint>

namespace zav_sort {

namespace sort_engine {

// Sorts positions 0..context.table_rows-1 of the carrier with the
// procedure's result. `final_rows` hears of positions whose place is final
// before the sort is done.
template <class A>
void sort_carrier(const A& a, const SortContext& context, const FinalRows& final_rows);

// Radix sorts positions 0..rows-1 of the carrier by key, on up to `threads`
// threads; `known` gives the least and the greatest key when a pass before
// has found them. For keys known to be distinct, this is the procedure's
// result.
template <class A>
void radix_sort_carrier(const A& a, std::int64_t rows, int threads, const KeyBounds& known);

} // namespace sort_engine

// Radix sorts `rows` rows of `row_bytes` bytes at `base` by the key at
// `key_offset` in each row, recoded by `codec`, through the listed carrier
// of their width.
template <class Codec>
void radix_sort_rows(unsigned char* base, std::size_t row_bytes, std::size_t key_offset,
                     Codec codec, std::int64_t rows, int threads,
                     const sort_engine::KeyBounds& known = {}) {
    sort_engine::visit_rows(base, row_bytes, key_offset, codec, [&](const auto& carrier) {
        sort_engine::radix_sort_carrier(carrier, rows, threads, known);
    });
}

// Radix sorts (key, row) entries whose keys are already recoded, by key.
inline void radix_sort_entries(OrderEntry* entries, std::int64_t rows, int threads) {
    sort_engine::radix_sort_carrier(sort_engine::Entries{entries}, rows, threads, {});
}

} // namespace zav_sort
