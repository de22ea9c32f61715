// Sort keys recoded as unsigned integers whose "<" is the sort's "before":
// one integer compare per comparison, with no NaN branches. Keys are read
// from the table's little-endian bytes on every host.
#pragma once

#include "platform/byte_order.h"

#include <cstdint>

namespace zav_sort {

// Doubles: the usual order-preserving flip of the IEEE bits, with -0.0 folded
// onto +0.0 and every NaN mapped above every number. `flip` is all ones for a
// descending sort: it reverses the numbers but not the place of NaNs.
struct DoubleKey {
    using Raw = std::uint64_t;
    using Key = std::uint64_t;
    std::uint64_t flip;
    Key operator()(Raw bits) const {
        const std::uint64_t magnitude = bits & 0x7fffffffffffffffULL;
        const std::uint64_t folded = magnitude == 0 ? 0 : bits;
        const std::uint64_t sign_mask = static_cast<std::uint64_t>(
            static_cast<std::int64_t>(folded) >> 63); // arithmetic shift in C++20
        const std::uint64_t ascending = folded ^ (sign_mask | 0x8000000000000000ULL);
        return magnitude > 0x7ff0000000000000ULL ? ~0ULL : ascending ^ flip;
    }
};

// 32-bit integers: the sign bit flipped gives the unsigned order.
struct LongKey {
    using Raw = std::uint32_t;
    using Key = std::uint32_t;
    std::uint32_t flip;
    Key operator()(Raw bits) const { return (bits ^ 0x80000000U) ^ flip; }
};

template <class Codec>
typename Codec::Key read_key(const Codec& codec, const unsigned char* place) {
    return codec(load_le<typename Codec::Raw>(place));
}

} // namespace zav_sort
