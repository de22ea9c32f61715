// Another build of the tool (a cross build run through an emulator) against
// the native one on the same tables: the same sorted bytes, the same messages
// apart from the line ends, the same exit status. The tables hold the bytes a
// text-mode file would change (0x0A, 0x0D, 0x1A, the first byte among them),
// many equal keys, so that the order the sort gives them shows, and NaN keys,
// a signaling one among them.
// ZAV_SORT_REFERENCE_BIN names the native build (default: the one just built).
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

using namespace zav_sort;

namespace {

const std::string& reference_path() {
    static const std::string path =
        std::filesystem::absolute(env_or("ZAV_SORT_REFERENCE_BIN", ZAV_SORT_DEFAULT_BIN)).string();
    return path;
}

// Bytes drawn from those that text mode translates, the first one 0x1A.
Bytes text_mode_bytes(std::size_t count, std::mt19937_64& random) {
    const unsigned char pick[] = {0x0a, 0x0d, 0x1a};
    Bytes bytes(count);
    for (unsigned char& b : bytes)
        b = pick[random() % 3];
    bytes[0] = 0x1a;
    return bytes;
}

// Rows of `columns` cells, every cell drawn from `values`.
template <class T>
Bytes table_of(const std::vector<T>& values, std::size_t rows, std::size_t columns,
               std::mt19937_64& random) {
    std::vector<T> cells(rows * columns);
    for (T& cell : cells)
        cell = values[random() % values.size()];
    return bytes_of(cells);
}

} // namespace

TEST(CrossBuild, SortsLikeTheNativeBuild) {
    if (tool_path() == reference_path())
        GTEST_SKIP() << "the tested build is the native one";
    std::mt19937_64 random(20061);
    const double inf = std::numeric_limits<double>::infinity();
    // A signaling NaN too: a 32-bit x86 build must move it without the x87
    // registers, which would make it quiet.
    const double signaling_nan = std::bit_cast<double>(std::uint64_t{0x7ff0000000000a0dULL});
    const std::vector<double> few_doubles = {-0.0,
                                             0.0,
                                             1.5,
                                             -2.0,
                                             inf,
                                             -inf,
                                             signaling_nan,
                                             nan_with_payload(0x0a0d1a),
                                             nan_with_payload(3, true)};
    const std::vector<std::int32_t> few_longs = {std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max(),
                                                 -1,
                                                 0,
                                                 0x0a0d0a1a,
                                                 0x1a0d0a0d};
    const Bytes sample = read_bytes(ZAV_SORT_SAMPLE_TABLE);
    const Bytes text_bytes = text_mode_bytes(3000 * 3 * 8, random);
    struct Case {
        const char* name;
        Bytes table;
        std::vector<std::string> words;
    } cases[] = {
        {"sample", sample, {"-nsl", "2", "-sl", "1"}},
        {"sample by column 2, descending", sample, {"-nsl", "2", "-sl", "2", "-decr"}},
        {"text-mode bytes as doubles", text_bytes, {"-nsl", "3", "-sl", "2"}},
        {"text-mode bytes as longs", text_bytes, {"-nsl", "6", "-sl", "5", "-long", "-decr"}},
        {"few distinct doubles", table_of(few_doubles, 2000, 3, random), {"-nsl", "3", "-sl", "3"}},
        {"few distinct doubles, descending",
         table_of(few_doubles, 2000, 2, random),
         {"-sl", "1", "-decr"}},
        {"few distinct longs", table_of(few_longs, 3000, 4, random), {"-nsl", "4", "-long"}},
        {"not a whole row", Bytes(text_bytes.begin(), text_bytes.begin() + 40), {"-nsl", "3"}},
    };
    ASSERT_FALSE(sample.empty());
    for (const Case& c : cases) {
        TempDir native_dir;
        TempDir tested_dir;
        write_bytes(native_dir.file("in.zav"), c.table);
        write_bytes(tested_dir.file("in.zav"), c.table);
        ToolRun native = run_program({reference_path()}, native_dir, c.words);
        ToolRun tested = run_tool(tested_dir, c.words);
        EXPECT_EQ(tested.status, native.status) << c.name;
        EXPECT_EQ(tested.out, console_text(native.out)) << c.name;
        const Bytes sorted = read_bytes(native_dir.file("out.zav"));
        EXPECT_EQ(read_bytes(tested_dir.file("out.zav")), sorted) << c.name;
        EXPECT_EQ(files_in(tested_dir), files_in(native_dir)) << c.name;
        EXPECT_EQ(read_bytes(tested_dir.file("in.zav")), c.table) << c.name;
    }
}
