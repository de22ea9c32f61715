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

// 32-bit integers: the sign bit flipped gives the unsigned order. `flip`
// with the sign bit set as well leaves it in place: unsigned 32-bit
// integers (the library's kind) take that order on the same carriers.
struct LongKey {
    using Raw = std::uint32_t;
    using Key = std::uint32_t;
    std::uint32_t flip;
    Key operator()(Raw bits) const { return (bits ^ 0x80000000U) ^ flip; }
};

// The keys of the library's other kinds of numbers (engine/number_kind.h),
// sorted in place as the tool's two kinds are: integers by their value,
// 4-byte floats in the order of doubles. Equal numbers get equal keys, so
// the procedure's exchanges, and with them the order of equal keys, are
// those of the numbers themselves.

// 64-bit integers: `mask` is the sign bit for signed ones, 0 for unsigned
// ones, XORed with all ones for a descending sort.
struct Int64Key {
    using Raw = std::uint64_t;
    using Key = std::uint64_t;
    std::uint64_t mask;
    Key operator()(Raw bits) const { return bits ^ mask; }
};

// 1- and 2-byte integers (`R` their unsigned type), widened to 32 bits:
// `mask` as for Int64Key.
template <class R> struct NarrowIntegerKey {
    using Raw = R;
    using Key = std::uint32_t;
    std::uint32_t mask;
    Key operator()(Raw bits) const { return std::uint32_t{bits} ^ mask; }
};

// 4-byte floats: as doubles, on 32 bits: -0.0 folded onto +0.0, every NaN
// all ones, `flip` all ones for a descending sort (no number's key is all
// ones either way).
struct FloatKey {
    using Raw = std::uint32_t;
    using Key = std::uint32_t;
    std::uint32_t flip;
    Key operator()(Raw bits) const {
        const std::uint32_t magnitude = bits & 0x7fffffffU;
        const std::uint32_t folded = magnitude == 0 ? 0 : bits;
        const std::uint32_t sign_mask = static_cast<std::uint32_t>(
            static_cast<std::int32_t>(folded) >> 31); // arithmetic shift in C++20
        const std::uint32_t ascending = folded ^ (sign_mask | 0x80000000U);
        return magnitude > 0x7f800000U ? ~0U : ascending ^ flip;
    }
};

template <class Codec>
typename Codec::Key read_key(const Codec& codec, const unsigned char* place) {
    return codec(load_le<typename Codec::Raw>(place));
}

} // namespace zav_sort
