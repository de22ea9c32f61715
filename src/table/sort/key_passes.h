// The passes of the sort that read keys alone: the presorted check and the
// duplicate test, with the count of the radix sort's first split that the
// test's last pass may take. Each is compiled once per view of the keys
// (SortKeyViews in carrier_list.h), in key_pass_unit.cpp; a unit that
// declares them here with `extern` takes them from there instead of
// compiling them again for every carrier.
#pragma once

#include "distinct_keys.h"
#include "presorted.h"
#include "radix_sort.h"

#include <cstddef>
#include <cstdint>

// Declares (with `extern`) or defines (without) the key passes for view K.
#define ZAV_KEY_PASSES(prefix, K)                                                                  \
    prefix template bool keys_known_distinct<K, radix_detail::CountedSplit<K>>(                    \
        const K&, std::int64_t, int, std::size_t, KnownTie&, sort_engine::KeyBounds*,              \
        radix_detail::CountedSplit<K>*);                                                           \
    prefix template bool keys_known_distinct<K, NoKeyCount>(const K&, std::int64_t, int,           \
                                                            std::size_t, KnownTie&,                \
                                                            sort_engine::KeyBounds*, NoKeyCount*); \
    prefix template sort_engine::Shape sort_engine::shape_of<K>(const K&, std::int64_t, int);

ZAV_KEY_PASSES(extern, sort_engine::RowKeys<DoubleKey>)
ZAV_KEY_PASSES(extern, sort_engine::RowKeys<LongKey>)
ZAV_KEY_PASSES(extern, sort_engine::EntryKeys)
