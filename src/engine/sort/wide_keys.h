// Keys of every kind of number (engine/number_kind.h) widened to 64-bit
// unsigned integers whose "<" is the sort's "before", as key_codec.h recodes
// the tool's two kinds: integers offset so that their least value maps to 0,
// 4-byte floats as key_codec.h's doubles (-0.0 folded onto +0.0, every NaN
// above every number), and 8-byte floats by DoubleKey itself. Equal numbers
// get equal keys, so the procedure's exchanges, and with them the order of
// equal keys, are those of the numbers themselves. `flip` is all ones for a
// descending sort: it reverses the numbers but not the place of NaNs (no
// number's key is all ones either way).
#pragma once

#include <cstdint>
#include <type_traits>

namespace zav_sort {

template <class T> struct WideIntegerKey {
    static_assert(std::is_integral_v<T>);
    using Raw = std::make_unsigned_t<T>;
    using Key = std::uint64_t;
    std::uint64_t flip;
    Key operator()(Raw bits) const {
        if constexpr (std::is_signed_v<T>) {
            const auto value = static_cast<std::int64_t>(static_cast<T>(bits));
            return (static_cast<std::uint64_t>(value) ^ 0x8000000000000000ULL) ^ flip;
        } else {
            return static_cast<std::uint64_t>(bits) ^ flip;
        }
    }
};

// 4-byte floats: the order-preserving flip of the IEEE bits on 32 bits,
// then widened; every NaN maps to all ones.
struct WideFloatKey {
    using Raw = std::uint32_t;
    using Key = std::uint64_t;
    std::uint64_t flip;
    Key operator()(Raw bits) const {
        const std::uint32_t magnitude = bits & 0x7fffffffU;
        const std::uint32_t folded = magnitude == 0 ? 0 : bits;
        const std::uint32_t sign_mask = static_cast<std::uint32_t>(
            static_cast<std::int32_t>(folded) >> 31); // arithmetic shift in C++20
        const std::uint32_t ascending = folded ^ (sign_mask | 0x80000000U);
        return magnitude > 0x7f800000U ? ~0ULL : std::uint64_t{ascending} ^ flip;
    }
};

} // namespace zav_sort
