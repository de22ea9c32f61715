// Reading and writing ZAV table files: the bare bytes of the elements, with no
// header. Both operations print their own error message and return -1 on failure.
#pragma once

#include "file_access.h"
#include "sort/final_rows.h"
#include "value_table.h"

#include <cstdint>
#include <cstdio>
#include <memory>

// The input of a job, open from before its output is opened until the end.
struct InputFile {
    std::FILE* file = nullptr;
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();
};

// Opens an existing ordinary file as the input. Returns 0, or -1 after
// "Chyba: soubor nelze otevrit".
int open_table_input(const char* path, InputFile& input);

// Opens the job's output before its input is read (see OutputFile: nothing in
// it changes until the writing starts), locked for this job alone (see
// open_output), and makes sure that it is neither the open input, whatever
// name led to it, nor a terminal. Returns 0; -1 after "Chyba: soubor nelze
// otevrit"; table_output_rejected after the message that says why the output
// may not be written; table_output_busy after "Chyba: vystupni soubor
// zapisuje jina uloha" when another job holds the output, which is left as
// that job has it.
constexpr int table_output_rejected = -2;
constexpr int table_output_busy = -3;
int open_table_output(const char* path, const InputFile& input, OutputFile& output);

// Whether the open input holds no byte past its first `size`: a file that
// holds more than its size says (one of /proc, whose size is 0) would
// otherwise be cut short silently. Leaves the input at its start.
bool input_ends_at(std::FILE* input, std::int64_t size);

// Reads the whole open file `path` into a new buffer owned by `table`; with
// threads > 1 large files are read in pieces by that many threads. A file
// whose size or times differ after the read from before it, or that holds
// more bytes than its size said, fails as a short read does. Returns the
// number of bytes read (0 or more) or -1; on failure `table` is left
// untouched.
std::int64_t load_table(const InputFile& input, const char* path, ElementKind kind,
                        ValueTable& table, int threads = 1);

// The same for the file `path`, opened and closed here.
std::int64_t load_table(const char* path, ElementKind kind, ValueTable& table, int threads = 1);

// Writes all elements of `table` to the open output, cutting it to length 0
// first, and closes it. Returns 0 or -1.
int save_table(OutputFile& output, const ValueTable& table);

// The same for the file `path`, created or truncated.
int save_table(const char* path, const ValueTable& table);

// Writes the rows of `table` (nsl elements each) in the order `order`
// describes, gathering them on up to `threads` threads, with the messages and
// failures of save_table. Returns 0 or -1.
int save_table_in_order(OutputFile& output, const ValueTable& table, std::int64_t nsl,
                        const RowOrder& order, int threads = 1);
int save_table_in_order(const char* path, const ValueTable& table, std::int64_t nsl,
                        const RowOrder& order, int threads = 1);

// Writes the first `bytes` bytes of `work`, the work file that a sort out of
// core used in place of the output, to the open output in their order, with
// the writing, messages and failures of save_table, and closes the output once
// the writing has started. A read of the work file that fails stops the
// writing as a failed write does. Returns 0 or -1.
int save_work_file(const OutputFile& work, std::int64_t bytes, OutputFile& output);

// Saving a table while it is still sorted in place: the writing starts first,
// and a thread of its own writes the table from its start, block by block and
// in order, as the sort tells it rows whose place is final; the rest goes out
// once the sort is done. What reaches the file, and what a failed write
// leaves in it, are as with save_table.
struct StreamedSave;
struct StreamedSaveStop {
    void operator()(StreamedSave* save) const; // stops writing, closes the file
};
using StreamedSaveHandle = std::unique_ptr<StreamedSave, StreamedSaveStop>;

// Starts the writing of `table` to the open output (which must outlive the
// save) and the writing thread (without one, everything is written at the
// finish); or opens `path` for it. Null after the error message.
StreamedSaveHandle start_streamed_save(OutputFile& output, const ValueTable& table,
                                       std::int64_t nsl);
StreamedSaveHandle start_streamed_save(const char* path, const ValueTable& table, std::int64_t nsl);

// Where the sort tells the rows that are final. The writer needs a core of
// its own (sharing one halves its rate), so the sort is asked to leave it
// one: see writer_threads.
FinalRows final_rows_of(StreamedSave& save);

// The threads a sort may keep busy beside a thread that writes what it is
// told: the processors the process may run on less one, or 0 (all) on a
// single one.
int writer_threads();

// The whole table is final: writes the rest and closes the file. Returns 0 or
// -1 after the message of save_table.
int finish_streamed_save(StreamedSaveHandle save);
