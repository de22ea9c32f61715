// The pass of the sort that reads keys alone: the duplicate test, with or
// without the count of the radix sort's first split that its last pass may
// take. It is compiled once per view of the keys (carriers.h: the keys of
// rows of doubles, of rows of longs, of rows of each of the library's other
// kinds, of entries), in key_pass_unit.cpp; a unit that includes this
// header takes it from there instead of compiling it again for every
// carrier.
#pragma once

#include "engine/sort/distinct_keys.h"
#include "engine/sort/radix_sort.h"

#include <cstddef>
#include <cstdint>

namespace zav_sort {

// Declares (with `extern`) or defines (without) the key passes for view K.
#define ZAV_KEY_PASSES(prefix, K)                                                                  \
    prefix template bool keys_known_distinct<K, radix_detail::CountedSplit<K>>(                    \
        const K&, std::int64_t, int, std::size_t, KnownTie&, sort_engine::KeyBounds*,              \
        radix_detail::CountedSplit<K>*);                                                           \
    prefix template bool keys_known_distinct<K, NoKeyCount>(const K&, std::int64_t, int,           \
                                                            std::size_t, KnownTie&,                \
                                                            sort_engine::KeyBounds*, NoKeyCount*);

ZAV_KEY_PASSES(extern, sort_engine::RowKeys<DoubleKey>)
ZAV_KEY_PASSES(extern, sort_engine::RowKeys<LongKey>)
ZAV_KEY_PASSES(extern, sort_engine::RowKeys<Int64Key>)
ZAV_KEY_PASSES(extern, sort_engine::RowKeys<FloatKey>)
ZAV_KEY_PASSES(extern, sort_engine::RowKeys<NarrowIntegerKey<std::uint8_t>>)
ZAV_KEY_PASSES(extern, sort_engine::RowKeys<NarrowIntegerKey<std::uint16_t>>)
ZAV_KEY_PASSES(extern, sort_engine::EntryKeys)

} // namespace zav_sort
