// Replays every kept fuzz input, the seed corpus and the inputs that once
// found a fault, through its target's entry function. A broken invariant ends
// the process with its description; the input's path is printed just before.
#include "fuzz_targets.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace zav_sort;

namespace {

using Target = int (*)(const std::uint8_t*, std::size_t);

// The files of `folder` in name order; none when it does not exist.
std::vector<std::filesystem::path> inputs_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.is_regular_file())
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

TEST(FuzzReplay, EveryKeptInputHoldsItsTargetsInvariants) {
    const struct {
        const char* name;
        Target target;
    } targets[] = {
        {"command_line", fuzz_command_line},
        {"table_sort", fuzz_table_sort},
        {"table_files", fuzz_table_files},
    };
    const std::filesystem::path root = ZAV_SORT_FUZZ_DIR;
    for (const auto& t : targets) {
        const auto seeds = inputs_in(root / "corpus" / t.name);
        EXPECT_FALSE(seeds.empty()) << "no seed corpus for " << t.name;
        auto inputs = seeds;
        for (const auto& kept : inputs_in(root / "regressions" / t.name))
            inputs.push_back(kept);
        for (const auto& path : inputs) {
            std::fprintf(stderr, "replaying %s\n", path.string().c_str());
            const Bytes bytes = read_bytes(path.string());
            EXPECT_EQ(t.target(bytes.data(), bytes.size()), 0) << path;
        }
    }
}
