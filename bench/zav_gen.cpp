// zav-gen: writes the seeded tables of the benchmark, little-endian on every
// host.
//
//   zav-gen KIND ROWS OUT [SEED]
//   zav-gen text TABLE NSL OUT
//
// KIND is one of
//   distinct        rows of 2 doubles, keys (column 1) distinct, in random order
//   ties            rows of 2 longs, keys taking 1000 values
//   ties-double     rows of 2 doubles, keys taking 1000 values (-500 to 499)
//   wide            rows of 16 doubles, keys (column 5) distinct, in random order
//   ascending       rows of 2 doubles, keys strictly ascending
//   descending      rows of 2 doubles, keys strictly descending
//   organ           rows of 2 doubles, keys 0, 1, ..., n/2-1, n/2-1, ..., 1, 0
//   organ-distinct  rows of 2 doubles, even keys ascending, then odd keys
//                   descending: 0, 2, 4, ..., 5, 3, 1
//   organ-reversed  organ-distinct with its rows in reverse order
//   sine            rows of 2 doubles, keys round(1000 sin(pi t)), t from 0 to 1
//   vee             rows of 2 doubles, keys n/2-1, ..., 1, 0, 0, 1, ..., n/2-1
//   noisy-tent      rows of 2 doubles, the organ's keys plus 0 to 63 (from the seed)
//   plateau         rows of 2 doubles, the organ's keys cut flat at n/4
//   adversary       rows of 2 longs whose keys make every step of a quicksort
//                   with the middle row as pivot split off one row
// The other columns hold random numbers. All kinds but the adversary are
// written a chunk of rows at a time, so a table of any size takes a few MiB.
//
// "text" writes the table of doubles TABLE (NSL columns) as text lines, the
// cells printed with %.17g (which reads back as the same double) and
// separated by one space, for the text sorter of the out-of-core benchmark.
//
// Exit status 0, or 1 with a message.
#include "../src/platform/byte_order.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

using namespace zav_sort;

namespace {

struct SplitMix {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
};

// A bijection of the 52-bit numbers, so distinct rows get distinct keys that
// still look random.
std::uint64_t scramble52(std::uint64_t x, std::uint64_t seed) {
    const std::uint64_t mask = (1ULL << 52) - 1;
    x = (x ^ seed) & mask;
    x = (x * 0x9e3779b97f4a7c15ULL) & mask; // odd multiplier: invertible mod 2^52
    x ^= x >> 26;
    x = (x * 0xbf58476d1ce4e5b9ULL) & mask;
    x ^= x >> 26;
    return x;
}

// Distinct 52-bit numbers as distinct doubles in [-2048, 2048): exact, since
// 2^52 steps of 2^-40 fit in the 53-bit significand.
double distinct_double(std::uint64_t x52) {
    return static_cast<double>(x52) * 0x1p-40 - 2048.0;
}

double random_double(SplitMix& random) {
    return static_cast<double>(random.next() >> 11) * 0x1p-53 * 2e6 - 1e6;
}

// The cells of a table being built, kept as the file's bytes.
struct Cells {
    std::vector<unsigned char> bytes;

    void put_double(std::int64_t cell, double value) {
        store_le(bytes.data() + cell * 8, std::bit_cast<std::uint64_t>(value));
    }
    void put_long(std::int64_t cell, std::int32_t value) {
        store_le(bytes.data() + cell * 4, static_cast<std::uint32_t>(value));
    }
};

int write_all(const char* path, const Cells& cells) {
    std::FILE* out = std::fopen(path, "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "zav-gen: cannot open %s\n", path);
        return 1;
    }
    const bool ok =
        std::fwrite(cells.bytes.data(), 1, cells.bytes.size(), out) == cells.bytes.size();
    if (std::fclose(out) != 0 || !ok) {
        std::fprintf(stderr, "zav-gen: cannot write %s\n", path);
        return 1;
    }
    return 0;
}

constexpr std::int64_t chunk_rows = std::int64_t{1} << 20;

// Writes `rows` rows of `row_bytes` bytes to `path`, each chunk built by
// fill(cells, first_row, count) with the chunk's first row at cell 0.
template <class Fill>
int write_in_chunks(const char* path, std::int64_t rows, std::int64_t row_bytes, Fill fill) {
    std::FILE* out = std::fopen(path, "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "zav-gen: cannot open %s\n", path);
        return 1;
    }
    Cells cells;
    bool ok = true;
    for (std::int64_t first = 0; ok && first < rows; first += chunk_rows) {
        const std::int64_t count = std::min(chunk_rows, rows - first);
        cells.bytes.resize(static_cast<std::size_t>(count * row_bytes));
        fill(cells, first, count);
        ok = std::fwrite(cells.bytes.data(), 1, cells.bytes.size(), out) == cells.bytes.size();
    }
    if (std::fclose(out) != 0 || !ok) {
        std::fprintf(stderr, "zav-gen: cannot write %s\n", path);
        return 1;
    }
    return 0;
}

// The 1000-value keys of the "ties" table, in [-500, 500).
void fill_ties(Cells& cells, std::int64_t rows, SplitMix& random) {
    for (std::int64_t r = 0; r < rows; ++r) {
        cells.put_long(2 * r, static_cast<std::int32_t>(random.next() % 1000) - 500);
        cells.put_long(2 * r + 1, static_cast<std::int32_t>(random.next()));
    }
}

// The same keys as doubles, the other column random doubles.
void fill_ties_double(Cells& cells, std::int64_t rows, SplitMix& random) {
    for (std::int64_t r = 0; r < rows; ++r) {
        cells.put_double(2 * r, static_cast<double>(random.next() % 1000) - 500.0);
        cells.put_double(2 * r + 1, random_double(random));
    }
}

// Keys that defeat a quicksort taking the row at the middle of [lo, hi] as
// pivot: the sort's exchanges are replayed on the positions of the rows, and
// before each step the row that will stand at the middle gets the largest key
// not yet given, so the step only moves it to the end. The last 1000 rows get
// random keys from 0 to 3, below all others.
void fill_adversary(Cells& cells, std::int64_t rows, SplitMix& random) {
    constexpr std::int64_t tail = 1000;
    std::vector<std::int64_t> at(static_cast<std::size_t>(rows)); // row standing at a position
    std::vector<std::int32_t> key(static_cast<std::size_t>(rows), -1);
    for (std::int64_t p = 0; p < rows; ++p)
        at[p] = p;
    std::int32_t largest = static_cast<std::int32_t>(std::max<std::int64_t>(rows - tail, 0) + 3);
    for (std::int64_t hi = rows - 1; hi >= tail; --hi) {
        const std::int64_t middle = hi / 2;
        key[at[middle]] = largest--;
        std::swap(at[middle], at[hi]);
    }
    for (std::int64_t p = 0; p < std::min(rows, tail); ++p)
        key[at[p]] = static_cast<std::int32_t>(random.next() % 4);
    for (std::int64_t r = 0; r < rows; ++r) {
        cells.put_long(2 * r, key[r]);
        cells.put_long(2 * r + 1, static_cast<std::int32_t>(random.next()));
    }
}

// The key of row r of n in the tables of doubles, or false for an unknown kind.
bool double_key(const std::string& kind, std::int64_t r, std::int64_t n, std::uint64_t seed,
                double& key) {
    const std::int64_t rising = (n + 1) / 2; // rows of the even keys in organ-distinct
    if (kind == "distinct" || kind == "wide")
        key = distinct_double(scramble52(static_cast<std::uint64_t>(r), seed));
    else if (kind == "ascending")
        key = static_cast<double>(r) * 0.25 - 1e6;
    else if (kind == "descending")
        key = 1e6 - static_cast<double>(r) * 0.25;
    else if (kind == "organ")
        key = static_cast<double>(std::min(r, n - 1 - r));
    else if (kind == "organ-distinct" || kind == "organ-reversed") {
        const std::int64_t q = kind == "organ-distinct" ? r : n - 1 - r;
        key = static_cast<double>(q < rising ? 2 * q : 2 * (n - 1 - q) + 1);
    } else if (kind == "vee") {
        const std::int64_t half = n / 2;
        key = static_cast<double>(r < half ? half - 1 - r : r - half);
    } else if (kind == "noisy-tent") {
        SplitMix noise{seed ^ static_cast<std::uint64_t>(r)};
        key = static_cast<double>(std::min(r, n - 1 - r) +
                                  static_cast<std::int64_t>(noise.next() >> 58));
    } else if (kind == "plateau") {
        key = static_cast<double>(std::min({r, n - 1 - r, n / 4}));
    } else if (kind == "sine") {
        const double t = n > 1 ? static_cast<double>(r) / static_cast<double>(n - 1) : 0.0;
        key = std::round(1000.0 * std::sin(std::numbers::pi * t));
    } else
        return false;
    return true;
}

// Writes the table of doubles at `in_path`, `nsl` columns, as text lines.
int write_text(const char* in_path, std::int64_t nsl, const char* out_path) {
    std::FILE* in = std::fopen(in_path, "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "zav-gen: cannot open %s\n", in_path);
        return 1;
    }
    std::FILE* out = std::fopen(out_path, "wb");
    if (out == nullptr) {
        std::fclose(in);
        std::fprintf(stderr, "zav-gen: cannot open %s\n", out_path);
        return 1;
    }
    const std::size_t row_bytes = static_cast<std::size_t>(nsl) * 8;
    std::vector<unsigned char> rows(static_cast<std::size_t>(chunk_rows) * row_bytes);
    // std::to_chars with precision 17 writes what %.17g writes, several times faster.
    std::string text;
    bool ok = true;
    std::size_t got = 0;
    while (ok && (got = std::fread(rows.data(), row_bytes, static_cast<std::size_t>(chunk_rows),
                                   in)) > 0) {
        text.resize(got * static_cast<std::size_t>(nsl) * 32);
        char* end = text.data();
        for (std::size_t r = 0; r < got; ++r) {
            for (std::size_t c = 0; c < static_cast<std::size_t>(nsl); ++c) {
                if (c > 0)
                    *end++ = ' ';
                end = std::to_chars(end, end + 31, load_double(rows.data() + r * row_bytes + c * 8),
                                    std::chars_format::general, 17)
                          .ptr;
            }
            *end++ = '\n';
        }
        const std::size_t size = static_cast<std::size_t>(end - text.data());
        ok = std::fwrite(text.data(), 1, size, out) == size;
    }
    const bool read_ok = std::ferror(in) == 0;
    std::fclose(in);
    if (std::fclose(out) != 0 || !ok || !read_ok) {
        std::fprintf(stderr, "zav-gen: cannot convert %s to %s\n", in_path, out_path);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "text") {
        const std::int64_t nsl = std::strtoll(argv[3], nullptr, 10);
        if (nsl < 1) {
            std::fprintf(stderr, "zav-gen: bad column count\n");
            return 1;
        }
        return write_text(argv[2], nsl, argv[4]);
    }
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr,
                     "usage: zav-gen distinct|ties|ties-double|wide|ascending|descending|organ|"
                     "organ-distinct|organ-reversed|sine|vee|noisy-tent|plateau|adversary ROWS OUT "
                     "[SEED]\n"
                     "       zav-gen text TABLE NSL OUT\n");
        return 1;
    }
    const std::string kind = argv[1];
    const std::int64_t rows = std::strtoll(argv[2], nullptr, 10);
    const std::uint64_t seed = argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 1;
    SplitMix random{seed};
    if (rows < 0) {
        std::fprintf(stderr, "zav-gen: bad row count\n");
        return 1;
    }

    if (kind == "adversary") {
        // Its keys follow from the whole table's exchanges: built in memory.
        Cells cells;
        cells.bytes.resize(static_cast<std::size_t>(rows * 2 * 4));
        fill_adversary(cells, rows, random);
        return write_all(argv[3], cells);
    }
    if (kind == "ties")
        return write_in_chunks(
            argv[3], rows, 2 * 4,
            [&](Cells& cells, std::int64_t, std::int64_t n) { fill_ties(cells, n, random); });
    if (kind == "ties-double")
        return write_in_chunks(argv[3], rows, 2 * 8,
                               [&](Cells& cells, std::int64_t, std::int64_t n) {
                                   fill_ties_double(cells, n, random);
                               });

    const std::int64_t nsl = kind == "wide" ? 16 : 2;
    const std::int64_t kc = kind == "wide" ? 4 : 0;
    double key = 0;
    if (!double_key(kind, 0, rows, seed, key)) {
        std::fprintf(stderr, "zav-gen: unknown kind %s\n", kind.c_str());
        return 1;
    }
    return write_in_chunks(argv[3], rows, nsl * 8,
                           [&](Cells& cells, std::int64_t first, std::int64_t n) {
                               for (std::int64_t k = 0; k < n; ++k) {
                                   for (std::int64_t c = 0; c < nsl; ++c)
                                       cells.put_double(k * nsl + c, random_double(random));
                                   double_key(kind, first + k, rows, seed, key);
                                   cells.put_double(k * nsl + kc, key);
                               }
                           });
}
