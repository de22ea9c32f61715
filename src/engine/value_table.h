// A table of numbers in memory: the bytes of a ZAV file, unchanged, with the
// kind of its elements. Rows are stored one after another; with nsl columns
// the cell of row r and column c is element r * nsl + c.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace zav_sort {

enum class ElementKind { Double, Long };

// The direction of a sort by one column.
enum class Direction { Ascending, Descending };

// Bytes of one element: 8 for a little-endian IEEE-754 double, 4 for a
// little-endian two's-complement 32-bit integer.
inline std::int64_t element_width(ElementKind kind) {
    return kind == ElementKind::Double ? 8 : 4;
}

// A table's bytes start on a 64-byte boundary: the system copies a file's
// pages into such a buffer at full speed, and at well under half of it into
// one that starts off such a boundary (as a plain new[] of a large buffer
// does, 16 bytes past a page).
constexpr std::size_t table_alignment = 64;

struct TableBytesDelete {
    void operator()(unsigned char* bytes) const {
        ::operator delete[](bytes, std::align_val_t{table_alignment});
    }
};
using TableBytes = std::unique_ptr<unsigned char[], TableBytesDelete>;

// Room for `bytes` bytes (at least one), uninitialised; null without memory.
inline TableBytes allocate_table_bytes(std::size_t bytes) {
    return TableBytes(static_cast<unsigned char*>(
        ::operator new[](bytes > 0 ? bytes : 1, std::align_val_t{table_alignment}, std::nothrow)));
}

struct ValueTable {
    TableBytes data;        // count * element_width(kind) bytes
    std::int64_t count = 0; // number of elements
    ElementKind kind = ElementKind::Double;
};

// A row order kept beside a table instead of moving its rows: row k of the
// ordered table is row entries[k].row (entries[k].key is the sort's working
// copy of that row's key).
struct OrderEntry {
    std::uint64_t key;
    std::uint64_t row;
};
struct RowOrder {
    std::unique_ptr<OrderEntry[]> entries;
    std::int64_t rows = 0; // 0: no order kept, the rows are in place
    // What moving the rows into the order may take: the sort's threads and
    // its working memory beside the entries.
    int threads = 1;
    std::size_t memory = 0;
};

inline std::int64_t cell_index(std::int64_t r, std::int64_t nsl, std::int64_t c) {
    return r * nsl + c;
}

} // namespace zav_sort
