// zav-gen: writes the seeded tables of the benchmark.
//
//   zav-gen KIND ROWS OUT [SEED]
//
// KIND is one of
//   distinct    rows of 2 doubles, keys (column 1) distinct, in random order
//   ties        rows of 2 longs, keys taking 1000 values
//   wide        rows of 16 doubles, keys (column 5) distinct, in random order
//   ascending   rows of 2 doubles, keys strictly ascending
//   descending  rows of 2 doubles, keys strictly descending
// The other columns hold random numbers. Exit status 0, or 1 with a message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

int write_all(const char* path, const void* data, std::size_t bytes) {
    std::FILE* out = std::fopen(path, "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "zav-gen: cannot open %s\n", path);
        return 1;
    }
    const bool ok = std::fwrite(data, 1, bytes, out) == bytes;
    if (std::fclose(out) != 0 || !ok) {
        std::fprintf(stderr, "zav-gen: cannot write %s\n", path);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr,
                     "usage: zav-gen distinct|ties|wide|ascending|descending ROWS OUT [SEED]\n");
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

    if (kind == "ties") {
        std::vector<std::int32_t> cells(static_cast<std::size_t>(rows) * 2);
        for (std::int64_t r = 0; r < rows; ++r) {
            cells[2 * r] = static_cast<std::int32_t>(random.next() % 1000) - 500;
            cells[2 * r + 1] = static_cast<std::int32_t>(random.next());
        }
        return write_all(argv[3], cells.data(), cells.size() * sizeof(std::int32_t));
    }

    const std::int64_t nsl = kind == "wide" ? 16 : 2;
    const std::int64_t kc = kind == "wide" ? 4 : 0;
    if (kind != "distinct" && kind != "wide" && kind != "ascending" && kind != "descending") {
        std::fprintf(stderr, "zav-gen: unknown kind %s\n", kind.c_str());
        return 1;
    }
    std::vector<double> cells(static_cast<std::size_t>(rows * nsl));
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t c = 0; c < nsl; ++c)
            cells[r * nsl + c] = random_double(random);
        double key;
        if (kind == "ascending")
            key = static_cast<double>(r) * 0.25 - 1e6;
        else if (kind == "descending")
            key = 1e6 - static_cast<double>(r) * 0.25;
        else
            key = distinct_double(scramble52(static_cast<std::uint64_t>(r), seed));
        cells[r * nsl + kc] = key;
    }
    return write_all(argv[3], cells.data(), cells.size() * sizeof(double));
}
