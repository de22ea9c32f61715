// What one sort knows of itself and what it may spend, in one record built
// before the sort starts: its threads and rows, its working memory
// (memory_budget.h), how its carrier's positions are laid out, and a key
// found twice, once the duplicate test has found one. Every part, on every
// thread, decides from it whether to switch to tree-driven steps and what a
// test of its own keys may take.
#pragma once

#include "engine/sort/memory_budget.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace zav_sort {

// A key that occurs at least twice, once a test has found one.
struct KnownTie {
    bool found = false;
    std::uint64_t key = 0;
};

namespace sort_engine {

struct SortContext {
    int threads = 1;                  // the threads of the whole sort
    std::int64_t table_rows = 0;      // the rows of the whole table
    std::size_t memory = 0;           // the working memory of the whole sort, in bytes
    std::int64_t position_bytes = 16; // the bytes of one position of the carrier
    int block_shift = 6;              // a tree summarises blocks of 2^block_shift positions
    bool tree_from_start = false;     // every part takes tree-driven steps from its first
    KnownTie tie{};                   // a key that occurs twice in the table, if known

    // The badly splitting steps a part of `rows` rows may take before it
    // switches to tree-driven steps (serial_sort.h).
    int leeway(std::int64_t rows) const {
        if (tree_from_start)
            return 0;
        const int log2 = std::bit_width(static_cast<std::uint64_t>(rows)) - 1;
        return log2 / 2;
    }
    // A leeway that no part's steps use up: the ordinary steps to its end.
    static constexpr int endless_leeway = 1 << 30;
    // The leeway left after a step of lo..hi into lo..j and i..hi: a step
    // that splits off less than an eighth costs 1, one that splits off less
    // than a 1024th costs 4, since the shapes that split that badly tend to
    // go on doing so for the whole chain.
    static int after_step(int leeway, std::int64_t lo, std::int64_t hi, std::int64_t i,
                          std::int64_t j) {
        const std::int64_t rows = hi - lo + 1;
        const std::int64_t smaller = std::min(j - lo + 1, hi - i + 1);
        if (smaller < rows / 1024)
            return leeway - 4;
        return smaller < rows / 8 ? leeway - 1 : leeway;
    }
    // The same for a step on one thread, where a step that splits off a row
    // or two of 1024 or more, or less than a 65536th, costs it all: such a
    // step tells the shape, and another ordinary one would cost the whole
    // part again. (The steps of the sort's teams keep their leeway: the
    // parts they hand out keep the other threads busy.) An endless leeway,
    // which the steps without memory for a tree take, stays endless.
    static int after_serial_step(int leeway, std::int64_t lo, std::int64_t hi, std::int64_t i,
                                 std::int64_t j) {
        const std::int64_t rows = hi - lo + 1;
        const std::int64_t smaller = std::min(j - lo + 1, hi - i + 1);
        if (leeway < endless_leeway / 2 && rows >= 1024 && (smaller <= 2 || smaller < rows / 65536))
            return std::min(leeway - 4, 0);
        return after_step(leeway, lo, hi, i, j);
    }
    // Parts this small cost little even at their worst, and keep the
    // ordinary steps whatever their leeway.
    bool worth_it(std::int64_t rows) const { return tree_from_start || rows >= 256; }
    // Parts from this size that switch are tested for distinct keys first.
    bool test_distinct(std::int64_t rows) const { return !tree_from_start && rows >= 4096; }
    // The threads that test a part of `rows` rows for distinct keys and
    // radix sort it: all of them for a part of half the table or more, which
    // is the only one of its size and which the other threads wait for.
    int radix_threads(std::int64_t rows) const { return 2 * rows >= table_rows ? threads : 1; }
    // The memory of that test: a part of half the table or more may take
    // the sort's working memory less what the trees of the other parts may
    // hold; a smaller part, its own share.
    std::size_t test_memory(std::int64_t rows) const {
        const std::size_t own = part_test_budget(rows * position_bytes);
        if (2 * rows < table_rows)
            return own;
        const std::size_t others = tree_budget((table_rows - rows) * position_bytes);
        return memory > others ? std::max(memory - others, own) : own;
    }
    // The memory of the index of a chain's greatest keys (greatest_keys.h):
    // the part's test memory, which is free by then, less room for the
    // part's tree: twice over for a part of half the table or more, whose
    // share is the whole working memory, so that its tree, its index and
    // what its tree steps leave (the parts of equal keys) stay within it;
    // and never less than a thread's least lane, which the small parts'
    // chains need.
    std::size_t lane_memory(std::int64_t rows) const {
        const std::size_t test = test_memory(rows);
        const std::size_t tree = tree_budget(rows * position_bytes);
        const std::size_t trees = 2 * rows >= table_rows ? 2 * tree : tree;
        return std::max(test > trees ? test - trees : 0, least_lane_budget());
    }
};

} // namespace sort_engine

} // namespace zav_sort
