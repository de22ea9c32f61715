#include "table_file.h"

#include "../console.h"
#include "file_access.h"
#include "parallel.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// A new buffer's pages are given memory by the system when first written,
// one page at a time; the read would take each of those faults on one
// thread. Writing one byte of every page first, on several threads, takes them
// in parallel. (4096 bytes is the smallest page size in use; larger pages are
// merely touched more than once.)
static void touch_pages(unsigned char* buffer, std::int64_t size, int threads) {
    constexpr std::int64_t chunk = 1 << 20;
    constexpr std::int64_t page = 4096;
    if (threads <= 1 || size < 16 * chunk)
        return;
    for_each_task(threads, (size + chunk - 1) / chunk, [&](std::int64_t c) {
        for (std::int64_t at = c * chunk; at < std::min(size, (c + 1) * chunk); at += page)
            buffer[at] = 0;
    });
}

std::int64_t load_table(const char* path, ElementKind kind, ValueTable& table, int threads) {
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

    touch_pages(buffer.get(), size, threads);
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

// Closes the output and reports a write failure, including one that only
// shows when the buffered bytes go out at the close (a full disk).
static int finish_output(std::FILE* output, bool failed) {
    if (std::fclose(output) != 0)
        failed = true;
    if (failed) {
        line_output("Chyba: nelze zapisovat do vystupniho souboru");
        return -1;
    }
    return 0;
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
    return finish_output(output, failed);
}

int save_table_in_order(const char* path, const ValueTable& table, std::int64_t nsl,
                        const RowOrder& order) {
    // The rows are gathered into blocks of write_block bytes; a row longer
    // than a block is split over several.
    std::unique_ptr<unsigned char[]> block(
        new (std::nothrow) unsigned char[static_cast<std::size_t>(write_block)]);
    if (block == nullptr) {
        line_output("Chyba: nelze alokovat pamet");
        return -1;
    }
    std::FILE* output = open_output_file(path);
    if (output == nullptr) {
        line_output("Chyba: soubor nelze otevrit");
        return -1;
    }

    const std::int64_t row_bytes = nsl * element_width(table.kind);
    bool failed = false;
    std::int64_t filled = 0;
    for (std::int64_t k = 0; k < order.rows && !failed; ++k) {
        const unsigned char* row =
            table.data.get() +
            static_cast<std::size_t>(order.entries[k].row) * static_cast<std::size_t>(row_bytes);
        for (std::int64_t done = 0; done < row_bytes && !failed;) {
            const std::int64_t piece = std::min(row_bytes - done, write_block - filled);
            std::memcpy(block.get() + filled, row + done, static_cast<std::size_t>(piece));
            filled += piece;
            done += piece;
            if (filled == write_block) {
                failed = std::fwrite(block.get(), 1, static_cast<std::size_t>(filled), output) !=
                         static_cast<std::size_t>(filled);
                filled = 0;
            }
        }
    }
    if (!failed && filled > 0)
        failed = std::fwrite(block.get(), 1, static_cast<std::size_t>(filled), output) !=
                 static_cast<std::size_t>(filled);
    return finish_output(output, failed);
}
