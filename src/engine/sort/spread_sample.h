// Rows spread over a range for a sample of its keys. The range is split into
// `count` stretches of equal length and one row is taken from each, at an
// offset drawn from the stretch's number: evenly spaced rows would miss the
// ties of a table that mirrors itself (a column that rises and falls), whose
// equal keys lie at p and rows - 1 - p.
#pragma once

#include <cstdint>

namespace zav_sort {

// A mixing of the 64 bits (the finaliser of a well-known hash): equal values
// hash alike, and neighbouring values land far apart.
inline std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

namespace mix_detail {
// The inverse of an odd number modulo 2^64, by Newton's steps.
constexpr std::uint64_t inverse(std::uint64_t odd) {
    std::uint64_t x = odd; // right in the lowest 3 bits
    for (int step = 0; step < 5; ++step)
        x *= 2 - odd * x;
    return x;
}
} // namespace mix_detail

// The value that mix() takes to `hash`: each step of the mixing is undone,
// the shifts by 33 undoing themselves.
inline std::uint64_t unmix(std::uint64_t hash) {
    hash ^= hash >> 33;
    hash *= mix_detail::inverse(0xc4ceb9fe1a85ec53ULL);
    hash ^= hash >> 33;
    hash *= mix_detail::inverse(0xff51afd7ed558ccdULL);
    hash ^= hash >> 33;
    return hash;
}

// The row of stretch k (0 <= k < count) of the range lo..lo+rows-1, where
// count <= rows.
inline std::int64_t spread_row(std::int64_t lo, std::int64_t rows, std::int64_t count,
                               std::int64_t k) {
    const std::int64_t start = k * rows / count;
    const std::int64_t length = (k + 1) * rows / count - start;
    return lo + start +
           static_cast<std::int64_t>(mix(static_cast<std::uint64_t>(k)) %
                                     static_cast<std::uint64_t>(length));
}

// Stores the keys at the `count` spread rows of lo..lo+rows-1 in out[0..count-1].
// The rows lie far apart, so those a little ahead are fetched while a key is
// read, where the reader can be asked to (a `prefetch(row)`): read one by
// one, each key would wait for its own miss.
template <class R, class Key>
void read_spread_keys(const R& keys, std::int64_t lo, std::int64_t rows, std::int64_t count,
                      Key* out) {
    constexpr std::int64_t ahead = 16;
    for (std::int64_t k = 0; k < count; ++k) {
        if constexpr (requires { keys.prefetch(lo); }) {
            if (k + ahead < count)
                keys.prefetch(spread_row(lo, rows, count, k + ahead));
        }
        out[k] = static_cast<Key>(keys.key(spread_row(lo, rows, count, k)));
    }
}

} // namespace zav_sort
