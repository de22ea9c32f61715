// Reading and writing the numbers of a table file, whose bytes are
// little-endian on every host. On a little-endian host this is a plain copy;
// on a big-endian one the bytes are reversed after the copy.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zav_sort {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "hosts of mixed byte order are not supported");

// The same unsigned integer with its bytes in the opposite order.
template <class U> constexpr U reverse_bytes(U value) {
    static_assert(std::is_unsigned_v<U>);
    U reversed = 0;
    for (std::size_t k = 0; k < sizeof(U); ++k) {
        reversed = static_cast<U>((reversed << 8) | (value & 0xffU));
        value = static_cast<U>(value >> 8);
    }
    return reversed;
}

// The unsigned integer whose little-endian bytes start at `place`.
template <class U> inline U load_le(const unsigned char* place) {
    U value;
    std::memcpy(&value, place, sizeof value);
    if constexpr (std::endian::native == std::endian::big)
        value = reverse_bytes(value);
    return value;
}

// Writes `value` as little-endian bytes at `place`.
template <class U> inline void store_le(unsigned char* place, U value) {
    if constexpr (std::endian::native == std::endian::big)
        value = reverse_bytes(value);
    std::memcpy(place, &value, sizeof value);
}

// The element values themselves, bit for bit.
inline std::int32_t load_long(const unsigned char* place) {
    return static_cast<std::int32_t>(load_le<std::uint32_t>(place));
}
inline double load_double(const unsigned char* place) {
    return std::bit_cast<double>(load_le<std::uint64_t>(place));
}

} // namespace zav_sort
