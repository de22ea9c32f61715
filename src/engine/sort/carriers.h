// What the procedure sorts: a carrier gives the recoded key of position i
// and exchanges the contents of two positions (and may be told that a
// position is about to be exchanged, so that its memory is fetched ahead).
// Its positions lie side by side, `width()` bytes each from `place(0)`, so
// that a sort may also copy them out and back. Rows of a width known at
// compile time, rows of any width, and (key, row) entries standing in for
// wide rows are all carriers; the procedure's exchanges are the same on each.
// A carrier also gives a view of its keys alone (`keys()`): the duplicate
// test, whose cost is its lookups, and the samples are written on the view,
// so that they are compiled once per kind of key rather than once per
// carrier. The scans that stream over keys (the presorted check, bounds of
// a block, a part of equal keys) stay on the carrier, whose fixed width
// lets them read several keys at once.
#pragma once

#include "engine/sort/key_codec.h"
#include "engine/value_table.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace zav_sort {

namespace sort_engine {

// A hint that `place` is about to be read and written.
inline void fetch_ahead(const void* place) {
#if defined(__GNUC__)
    __builtin_prefetch(place, 1);
#else
    (void)place;
#endif
}

// The keys of rows of `row_bytes` bytes at `base`, each key at `key_offset`
// in its row, recoded by `codec`; from(first) views the rows from `first` on.
template <class Codec> struct RowKeys {
    using Key = typename Codec::Key;
    const unsigned char* base;
    std::size_t row_bytes;
    std::size_t key_offset;
    Codec codec;
    Key key(std::int64_t r) const {
        return read_key(codec, base + static_cast<std::size_t>(r) * row_bytes + key_offset);
    }
    void prefetch(std::int64_t r) const {
        fetch_ahead(base + static_cast<std::size_t>(r) * row_bytes + key_offset);
    }
    RowKeys from(std::int64_t first) const {
        return {base + static_cast<std::size_t>(first) * row_bytes, row_bytes, key_offset, codec};
    }
};

// The keys of (key, row) entries, already recoded.
struct EntryKeys {
    using Key = std::uint64_t;
    const OrderEntry* entries;
    Key key(std::int64_t r) const { return entries[r].key; }
    void prefetch(std::int64_t r) const { fetch_ahead(entries + r); }
    EntryKeys from(std::int64_t first) const { return {entries + first}; }
};

// Rows of a width known at compile time: the exchange is a fixed-size copy.
template <std::size_t Width, class Codec> struct FixedRows {
    using Key = typename Codec::Key;
    unsigned char* base;
    std::size_t key_offset;
    Codec codec;
    Key key(std::int64_t r) const {
        return read_key(codec, base + static_cast<std::size_t>(r) * Width + key_offset);
    }
    void swap(std::int64_t a, std::int64_t b) const {
        unsigned char* pa = base + static_cast<std::size_t>(a) * Width;
        unsigned char* pb = base + static_cast<std::size_t>(b) * Width;
        unsigned char held[Width];
        std::memcpy(held, pa, Width);
        std::memcpy(pa, pb, Width);
        std::memcpy(pb, held, Width);
    }
    void prefetch(std::int64_t r) const { fetch_ahead(base + static_cast<std::size_t>(r) * Width); }
    unsigned char* place(std::int64_t r) const {
        return base + static_cast<std::size_t>(r) * Width;
    }
    std::size_t width() const { return Width; }
    RowKeys<Codec> keys() const { return {base, Width, key_offset, codec}; }
};

// Rows of any width, exchanged in pieces through a small local buffer.
template <class Codec> struct AnyRows {
    using Key = typename Codec::Key;
    unsigned char* base;
    std::size_t row_bytes;
    std::size_t key_offset;
    Codec codec;
    Key key(std::int64_t r) const {
        return read_key(codec, base + static_cast<std::size_t>(r) * row_bytes + key_offset);
    }
    void swap(std::int64_t a, std::int64_t b) const {
        unsigned char* pa = base + static_cast<std::size_t>(a) * row_bytes;
        unsigned char* pb = base + static_cast<std::size_t>(b) * row_bytes;
        unsigned char held[256];
        for (std::size_t done = 0; done < row_bytes; done += sizeof held) {
            const std::size_t piece = std::min(sizeof held, row_bytes - done);
            std::memcpy(held, pa + done, piece);
            std::memcpy(pa + done, pb + done, piece);
            std::memcpy(pb + done, held, piece);
        }
    }
    void prefetch(std::int64_t r) const {
        fetch_ahead(base + static_cast<std::size_t>(r) * row_bytes);
    }
    unsigned char* place(std::int64_t r) const {
        return base + static_cast<std::size_t>(r) * row_bytes;
    }
    std::size_t width() const { return row_bytes; }
    RowKeys<Codec> keys() const { return {base, row_bytes, key_offset, codec}; }
};

// (key, row) entries standing in for wide rows.
struct Entries {
    using Key = std::uint64_t;
    OrderEntry* entries;
    Key key(std::int64_t r) const { return entries[r].key; }
    void swap(std::int64_t a, std::int64_t b) const { std::swap(entries[a], entries[b]); }
    void prefetch(std::int64_t r) const { fetch_ahead(entries + r); }
    unsigned char* place(std::int64_t r) const {
        return reinterpret_cast<unsigned char*>(entries + r);
    }
    std::size_t width() const { return sizeof(OrderEntry); }
    EntryKeys keys() const { return {entries}; }
};

// The view of a carrier's keys.
template <class A> using KeysOf = decltype(std::declval<const A&>().keys());

// The least and the greatest key of positions first..end-1 (first < end) of
// a carrier.
template <class A>
void key_bounds(const A& a, std::int64_t first, std::int64_t end, typename A::Key& low,
                typename A::Key& high) {
    low = a.key(first);
    high = low;
    for (std::int64_t r = first + 1; r < end; ++r) {
        const typename A::Key k = a.key(r);
        low = std::min(low, k);
        high = std::max(high, k);
    }
}

// The least and the greatest key of a range of a carrier, when a pass that
// read every key of it has found them.
struct KeyBounds {
    bool known = false;
    std::uint64_t low = 0;
    std::uint64_t high = 0;
};

} // namespace sort_engine

} // namespace zav_sort
