// The key passes (key_passes.h) for every view of the keys, compiled once.
#include "engine/sort/key_passes.h"

namespace zav_sort {

ZAV_KEY_PASSES(, sort_engine::RowKeys<DoubleKey>)
ZAV_KEY_PASSES(, sort_engine::RowKeys<LongKey>)
ZAV_KEY_PASSES(, sort_engine::RowKeys<Int64Key>)
ZAV_KEY_PASSES(, sort_engine::RowKeys<FloatKey>)
ZAV_KEY_PASSES(, sort_engine::RowKeys<NarrowIntegerKey<std::uint8_t>>)
ZAV_KEY_PASSES(, sort_engine::RowKeys<NarrowIntegerKey<std::uint16_t>>)
ZAV_KEY_PASSES(, sort_engine::EntryKeys)

} // namespace zav_sort
