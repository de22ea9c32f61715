// Small helpers shared by the tests: a scratch folder, whole-file reads and
// writes, tables built from lists of values (as little-endian bytes, the
// table files' order on every host), the share of the larger tests to run,
// and a record of the rows a sort tells final.
#pragma once

#include "engine/sort/final_rows.h"
#include "engine/value_table.h"
#include "platform/byte_order.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace zav_sort {

using Bytes = std::vector<unsigned char>;

// A fresh folder under the system's temporary folder, removed with its contents.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
#if defined(_WIN32)
        // No mkdtemp: a random name that no folder has yet.
        std::random_device seed;
        std::mt19937_64 random(seed());
        do
            path = std::filesystem::temp_directory_path() /
                   ("zav-test-" + std::to_string(random() % 1000000000));
        while (!std::filesystem::create_directory(path));
#else
        std::string pattern = (std::filesystem::temp_directory_path() / "zav-test-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        path = ::mkdtemp(buffer.data());
#endif
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string& name) const {
        return (path / name).string();
    }
};

inline void write_bytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline Bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The unsigned integer that holds the bits of a table element (double or
// 32-bit integer).
template <class T>
using ElementBits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;

// The values as a table file holds them.
template <class T> Bytes bytes_of(const std::vector<T>& values) {
    static_assert(sizeof(T) == 8 || sizeof(T) == 4);
    Bytes bytes(values.size() * sizeof(T));
    for (std::size_t k = 0; k < values.size(); ++k)
        store_le(bytes.data() + k * sizeof(T), std::bit_cast<ElementBits<T>>(values[k]));
    return bytes;
}

template <class T> std::vector<T> values_of(const Bytes& bytes) {
    static_assert(sizeof(T) == 8 || sizeof(T) == 4);
    std::vector<T> values(bytes.size() / sizeof(T));
    for (std::size_t k = 0; k < values.size(); ++k)
        values[k] = std::bit_cast<T>(load_le<ElementBits<T>>(bytes.data() + k * sizeof(T)));
    return values;
}

// A table in memory holding the bytes.
inline ValueTable value_table_of(const Bytes& bytes, ElementKind kind) {
    ValueTable table;
    table.kind = kind;
    table.count = static_cast<std::int64_t>(bytes.size()) / element_width(kind);
    table.data = allocate_table_bytes(bytes.size() + 1);
    if (!bytes.empty())
        std::memcpy(table.data.get(), bytes.data(), bytes.size());
    return table;
}

inline Bytes bytes_of_table(const ValueTable& table) {
    const std::size_t size = static_cast<std::size_t>(table.count * element_width(table.kind));
    return Bytes(table.data.get(), table.data.get() + size);
}

// A double NaN with the given payload in its low mantissa bits.
inline double nan_with_payload(std::uint64_t payload, bool negative = false) {
    std::uint64_t bits = 0x7ff8000000000000ULL | (payload & 0x0007ffffffffffffULL);
    if (negative)
        bits |= 0x8000000000000000ULL;
    return std::bit_cast<double>(bits);
}

// The share of their cases that the larger tests run, from ZAV_SORT_TEST_SCALE
// (a number from 0.01 to 1; default 1, all of them). Emulated hosts run a
// smaller share, so that a slow machine finishes.
inline double test_scale() {
    const char* text = std::getenv("ZAV_SORT_TEST_SCALE");
    if (text == nullptr || *text == '\0')
        return 1.0;
    const double scale = std::strtod(text, nullptr);
    return scale >= 0.01 && scale <= 1.0 ? scale : 1.0;
}

// Whether case n is among those run at the scale: every k-th one, k = 1 / scale.
inline bool case_in_scale(std::int64_t n) {
    static const std::int64_t stride = static_cast<std::int64_t>(1.0 / test_scale() + 0.5);
    return n % stride == 0;
}

// What a sort tells of final rows while it runs: whether a told row differed
// then from its expected bytes, and how often each row was told.
struct ToldRows {
    const unsigned char* table;
    const unsigned char* expected;
    std::size_t row_bytes;
    std::vector<int> told;
    std::mutex mutex;
    bool early = false;

    ToldRows(const unsigned char* table_, const unsigned char* expected_, std::size_t row_bytes_,
             std::int64_t rows)
        : table(table_), expected(expected_), row_bytes(row_bytes_),
          told(static_cast<std::size_t>(rows), 0) {}

    FinalRows sink() { return FinalRows{this, &tell}; }
    int least() const { return told.empty() ? 0 : *std::min_element(told.begin(), told.end()); }
    int most() const { return told.empty() ? 0 : *std::max_element(told.begin(), told.end()); }

    static void tell(void* context, std::int64_t lo, std::int64_t hi) {
        ToldRows& t = *static_cast<ToldRows*>(context);
        const std::size_t from = static_cast<std::size_t>(lo) * t.row_bytes;
        const bool in_place = std::memcmp(t.table + from, t.expected + from,
                                          static_cast<std::size_t>(hi - lo) * t.row_bytes) == 0;
        std::lock_guard<std::mutex> hold(t.mutex);
        t.early = t.early || !in_place;
        for (std::int64_t r = lo; r < hi; ++r)
            ++t.told[static_cast<std::size_t>(r)];
    }
};

} // namespace zav_sort
