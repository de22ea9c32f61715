// Reading and writing ZAV table files: the bare bytes of the elements, with no
// header. Both operations print their own error message and return -1 on failure.
#pragma once

#include "value_table.h"

#include <cstdint>

// Reads the whole file into a new buffer owned by `table`; with threads > 1
// large files are read in pieces by that many threads. A file whose size or
// times differ after the read from before it fails as a short read does.
// Returns the number of bytes read (0 or more) or -1; on failure `table` is
// left untouched.
std::int64_t load_table(const char* path, ElementKind kind, ValueTable& table, int threads = 1);

// Writes all elements of `table` to `path`, creating or truncating it.
// Returns 0 or -1.
int save_table(const char* path, const ValueTable& table);

// Writes the rows of `table` (nsl elements each) in the order `order`
// describes, gathering them on up to `threads` threads, with the messages and
// failures of save_table. Returns 0 or -1.
int save_table_in_order(const char* path, const ValueTable& table, std::int64_t nsl,
                        const RowOrder& order, int threads = 1);
