// The quicksort procedure that fixes the order of every sort, in its plain
// form: the reference that the tests and the fuzz targets hold every faster
// path to. It is no part of the engine.
//
// The procedure: take the key of the middle row as pivot; scan from the left
// for a key not before the pivot and from the right for a key the pivot is
// not before; exchange those rows when the scans have not met (when they
// stand on the same row it stays where it is) and go on scanning; when the
// scans have crossed, sort both parts. Rows with equal keys end wherever
// this procedure puts them, and users rely on it.
//
// Order of keys ("before"): ascending x < y, descending x > y; for doubles
// (and the library's 4-byte floats) a NaN key goes after every number in both
// directions and NaNs are equal to each other; -0.0 equals +0.0.
#pragma once

#include "engine/number_kind.h"
#include "engine/value_table.h"

#include <cstdint>

namespace zav_sort {

// Sorts rows lo..hi (inclusive) of the table in place by the plain procedure.
// Returns 0, or -1 when its row buffer cannot be obtained.
int sort_rows(ValueTable& table, std::int64_t lo, std::int64_t hi, std::int64_t nsl,
              std::int64_t kc, Direction direction);

// Sorts rows lo..hi (inclusive) of the `nsl` numbers of `kind` at `base` in
// place by the plain procedure on column kc: integers by their value, floats
// by the order of doubles above. Returns 0, or -1 when its row buffer cannot
// be obtained.
int plain_sort_numbers(unsigned char* base, NumberKind kind, std::int64_t lo, std::int64_t hi,
                       std::int64_t nsl, std::int64_t kc, Direction direction);

// Exchanges rows a and b through `row_buffer`, which holds one row.
void swap_rows(ValueTable& table, std::int64_t nsl, std::int64_t a, std::int64_t b,
               unsigned char* row_buffer);

} // namespace zav_sort
