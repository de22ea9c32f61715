// Reading and writing ZAV table files: the bare bytes of the elements, with no
// header. Both operations print their own error message and return -1 on failure.
#pragma once

#include "sort/final_rows.h"
#include "value_table.h"

#include <cstdint>
#include <memory>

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

// Saving a table while it is still sorted in place: the output is opened
// first, and a thread of its own writes the table from its start, block by
// block and in order, as the sort tells it rows whose place is final; the
// rest goes out once the sort is done. What reaches the file, and what a
// failed write leaves in it, are as with save_table.
struct StreamedSave;
struct StreamedSaveStop {
    void operator()(StreamedSave* save) const; // stops writing, closes the file
};
using StreamedSaveHandle = std::unique_ptr<StreamedSave, StreamedSaveStop>;

// Opens `path` for the `table` and starts the writing thread (without one,
// everything is written at the finish). Null after the error message.
StreamedSaveHandle start_streamed_save(const char* path, const ValueTable& table, std::int64_t nsl);

// Where the sort tells the rows that are final.
FinalRows final_rows_of(StreamedSave& save);

// The whole table is final: writes the rest and closes the file. Returns 0 or
// -1 after the message of save_table.
int finish_streamed_save(StreamedSaveHandle save);
