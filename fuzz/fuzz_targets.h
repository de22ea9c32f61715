// The fuzz targets: each takes one input of arbitrary bytes, drives one part
// of the tool with it, and ends the process with a message on standard error
// when an invariant does not hold. libFuzzer builds call them from
// LLVMFuzzerTestOneInput; the test suite replays the kept inputs through them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zav_sort {

// The command line: words split at zero bytes, parsed and checked as main
// does, without running the sort job.
int fuzz_command_line(const std::uint8_t* data, std::size_t size);

// The row sort: a table with its shape taken from the first bytes, sorted by
// the fast path and by the plain procedure.
int fuzz_table_sort(const std::uint8_t* data, std::size_t size);

// The table files: the bytes as a file, loaded and saved as either kind.
int fuzz_table_files(const std::uint8_t* data, std::size_t size);

} // namespace zav_sort
