// The kinds of numbers the library sorts: little-endian two's-complement
// integers of 1, 2, 4 and 8 bytes, unsigned integers of those widths, and
// IEEE-754 floats of 4 and 8 bytes. The tool and its table files know two of
// them (value_table.h: doubles and 32-bit integers); the library sorts rows
// of every kind in place as it sorts those, each kind's keys recoded by a
// codec of engine/sort/key_codec.h.
#pragma once

#include <cstdint>

namespace zav_sort {

enum class NumberKind {
    Int8,
    Int16,
    Int32,
    Int64,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    Float32,
    Float64
};

// Bytes of one number of the kind.
inline std::int64_t number_width(NumberKind kind) {
    switch (kind) {
    case NumberKind::Int8:
    case NumberKind::UInt8:
        return 1;
    case NumberKind::Int16:
    case NumberKind::UInt16:
        return 2;
    case NumberKind::Int32:
    case NumberKind::UInt32:
    case NumberKind::Float32:
        return 4;
    case NumberKind::Int64:
    case NumberKind::UInt64:
    case NumberKind::Float64:
        break;
    }
    return 8;
}

} // namespace zav_sort
