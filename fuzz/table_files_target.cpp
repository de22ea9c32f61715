// Fuzzes the table files. The input's bytes become a file, which is loaded as
// doubles and as integers and, when it loads, saved over a longer file.
// Checked: a size that is not a whole number of elements is rejected with its
// one message and hands out no buffer; any other loads with no message and
// its bytes unchanged, and saving gives exactly those bytes back, also when
// the rows are streamed out as they are told final; the input file is never
// changed; no file descriptor stays open after an input.
// Files live in one scratch folder, removed when the process ends.
#include "command_line/console.h"
#include "fuzz_support.h"
#include "fuzz_targets.h"
#include "job/table_file.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#endif

using namespace zav_sort;

namespace {

std::filesystem::path scratch_folder;

void remove_scratch_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_folder, ignored);
}

// A new folder under the system's temporary folder.
std::filesystem::path make_scratch_folder() {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error)
        return {};
#if defined(_WIN32)
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::filesystem::path candidate = base / ("zav-fuzz-" + std::to_string(attempt));
        if (std::filesystem::create_directory(candidate, error))
            return candidate;
    }
    return {};
#else
    std::string pattern = (base / "zav-fuzz-XXXXXX").string();
    return ::mkdtemp(pattern.data()) != nullptr ? std::filesystem::path(pattern)
                                                : std::filesystem::path();
#endif
}

// The scratch folder, made on the first call.
const std::filesystem::path& scratch() {
    if (scratch_folder.empty()) {
        scratch_folder = make_scratch_folder();
        if (scratch_folder.empty())
            fuzz_failure("cannot make a scratch folder");
        std::atexit(remove_scratch_folder);
    }
    return scratch_folder;
}

// The lowest free descriptor: it grows when a descriptor is left open.
int lowest_free_descriptor() {
#if defined(_WIN32)
    return 0;
#else
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
    return fd;
#endif
}

bool write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

bool file_holds(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    std::vector<unsigned char> bytes(size + 1);
    const std::size_t got = std::fread(bytes.data(), 1, size + 1, file);
    std::fclose(file);
    return got == size && (size == 0 || std::memcmp(bytes.data(), data, size) == 0);
}

void check_kind(const std::string& input, const std::string& output, ElementKind kind,
                const std::uint8_t* data, std::size_t size) {
    const std::size_t width = static_cast<std::size_t>(element_width(kind));
    MessageLog log;
    set_console_sink(keep_message, &log);
    ValueTable table;
    JobOutcome outcome;
    const std::int64_t loaded = load_table(input.c_str(), kind, table, 1, &outcome);
    fuzz_check(log.count == 0, "a load printed a message");
    if (size % width != 0) {
        fuzz_check(loaded == -1, "a size that is not whole elements was loaded");
        fuzz_check(outcome.failure == JobFailure::BadFormat,
                   "a rejected size did not fail as a bad format");
        fuzz_check(table.data == nullptr && table.count == 0,
                   "a rejected load handed out a buffer");
        set_console_sink(nullptr, nullptr);
        return;
    }
    fuzz_check(loaded == static_cast<std::int64_t>(size), "a whole file did not load");
    fuzz_check(log.count == 0, "a successful load printed a message");
    fuzz_check(table.count == static_cast<std::int64_t>(size / width) && table.kind == kind,
               "a loaded table has the wrong count or kind");
    fuzz_check(size == 0 || std::memcmp(table.data.get(), data, size) == 0,
               "a loaded table differs from its file");

    // A longer file at the output's place must end up truncated.
    std::vector<std::uint8_t> longer(data, data + size);
    longer.resize(size + 9, 0x5a);
    fuzz_check(write_file(output, longer.data(), longer.size()), "cannot write the old output");
    fuzz_check(save_table(output.c_str(), table) == 0, "a loaded table was not saved");
    fuzz_check(log.count == 0, "a successful save printed a message");
    fuzz_check(file_holds(output, data, size), "the saved file differs from the loaded one");

    // The streamed save, told rows of one element in pieces sized by the
    // data (pieces that start on an odd byte are never told), writes the
    // same file over a longer one.
    fuzz_check(write_file(output, longer.data(), longer.size()), "cannot write the old output");
    StreamedSaveHandle streamed = start_streamed_save(output.c_str(), table, 1);
    fuzz_check(streamed != nullptr, "a streamed save did not start");
    const FinalRows tell = final_rows_of(*streamed);
    for (std::int64_t lo = 0; lo < table.count;) {
        const std::uint8_t piece = data[static_cast<std::size_t>(lo) * width];
        const std::int64_t hi = std::min<std::int64_t>(table.count, lo + 1 + piece);
        if (piece % 2 == 0)
            tell(lo, hi);
        lo = hi;
    }
    fuzz_check(finish_streamed_save(std::move(streamed)) == 0, "a streamed save failed");
    fuzz_check(log.count == 0, "a successful streamed save printed a message");
    set_console_sink(nullptr, nullptr);
    fuzz_check(file_holds(output, data, size), "the streamed file differs from the loaded one");
}

} // namespace

int zav_sort::fuzz_table_files(const std::uint8_t* data, std::size_t size) {
    static const int free_descriptor = lowest_free_descriptor();
    const std::string input = (scratch() / "in.zav").string();
    const std::string output = (scratch() / "out.zav").string();
    fuzz_check(write_file(input, data, size), "cannot write the input file");
    check_kind(input, output, ElementKind::Double, data, size);
    check_kind(input, output, ElementKind::Long, data, size);
    fuzz_check(file_holds(input, data, size), "the input file was changed");
    fuzz_check(lowest_free_descriptor() == free_descriptor, "a file descriptor was left open");
    return 0;
}

#if defined(ZAV_SORT_LIBFUZZER)
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz_table_files(data, size);
}
#endif
