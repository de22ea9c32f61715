#include "table_file.h"

#include "../console.h"
#include "file_access.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>

namespace {

// Closes the file on every path out of the function that opened it.
struct FileCloser {
    std::FILE* file;
    ~FileCloser() {
        if (file != nullptr)
            std::fclose(file);
    }
};

// Writes go out in blocks of this size: large enough that the per-request cost
// vanishes, small enough that a failing medium is noticed close to the fault.
constexpr std::int64_t write_block = 1 << 20;

} // namespace

std::int64_t load_table(const char* path, ElementKind kind, ValueTable& table) {
    FileCloser input{open_input_file(path)};
    if (input.file == nullptr) {
        line_output("Chyba: soubor nelze otevrit");
        return -1;
    }

    const std::int64_t width = element_width(kind);
    const std::int64_t size = measure_file(input.file);
    const std::int64_t count = size / width;
    if (size < 0 || count * width != size) {
        line_output("Chyba: spatny format souboru");
        return -1;
    }

    if (static_cast<std::uint64_t>(size) > std::numeric_limits<std::size_t>::max()) {
        line_output("Chyba: nelze alokovat pamet");
        return -1;
    }
    std::unique_ptr<unsigned char[]> buffer(
        new (std::nothrow) unsigned char[static_cast<std::size_t>(size)]);
    if (buffer == nullptr) {
        line_output("Chyba: nelze alokovat pamet");
        return -1;
    }

    const std::size_t wanted = static_cast<std::size_t>(size);
    if (std::fread(buffer.get(), 1, wanted, input.file) != wanted) {
        line_output("Chyba: nelze nacist data");
        return -1;
    }

    table.data = std::move(buffer);
    table.count = count;
    table.kind = kind;
    return size;
}

int save_table(const char* path, const ValueTable& table) {
    std::FILE* output = open_output_file(path);
    if (output == nullptr) {
        line_output("Chyba: soubor nelze otevrit");
        return -1;
    }

    const std::int64_t total = table.count * element_width(table.kind);
    bool failed = false;
    for (std::int64_t done = 0; done < total && !failed;) {
        const std::size_t block = static_cast<std::size_t>(std::min(write_block, total - done));
        failed = std::fwrite(table.data.get() + done, 1, block, output) != block;
        done += static_cast<std::int64_t>(block);
    }
    // A full disk may only show when the buffered bytes go out at the close.
    if (std::fclose(output) != 0)
        failed = true;
    if (failed) {
        line_output("Chyba: nelze zapisovat do vystupniho souboru");
        return -1;
    }
    return 0;
}
