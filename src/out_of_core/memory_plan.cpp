#include "out_of_core/memory_plan.h"

#include "engine/fast_sort.h"
#include "out_of_core/paged_table.h"
#include "out_of_core/team_step.h"
#include "platform/file_access.h"
#include "platform/process_limits.h"
#include "platform/thread_count.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace zav_sort {

namespace {

constexpr std::int64_t mib = std::int64_t{1} << 20;
constexpr std::int64_t most_bytes = INT64_MAX;

// The room left for the budget when no source says anything (a platform that
// reports neither its memory nor its limits).
constexpr std::int64_t unknown_room = 1024 * mib;

// What the code, the libraries, the console's buffers and the touched part of
// the threads' stacks take, whatever the table.
constexpr std::int64_t fixed_margin = 64 * mib;

// The smaller of two rooms, -1 standing for a room that is not known.
std::int64_t smaller_room(std::int64_t a, std::int64_t b) {
    if (a < 0)
        return b;
    if (b < 0)
        return a;
    return a < b ? a : b;
}

// `room` less `reserved`, at least 0; -1 stays unknown.
std::int64_t room_less(std::int64_t room, std::int64_t reserved) {
    if (room < 0)
        return -1;
    return room > reserved ? room - reserved : 0;
}

} // namespace

std::int64_t least_memory_budget(std::int64_t row_bytes) {
    const std::int64_t fixed = mib;
    if (row_bytes <= 0)
        return fixed;
    if (row_bytes > (most_bytes - fixed) / 8)
        return most_bytes;
    return fixed + 8 * row_bytes;
}

// The smallest of what the sources leave, each less what the job's threads
// reserve against it (thread_count.h), then less an eighth (the allocator's slack and the
// rest of the machine's work, which MemAvailable counts as free) and the
// fixed margin; never below the least budget of a row of one double.
std::int64_t default_memory_budget(int threads) {
    const std::int64_t count = sort_threads_for(threads);
    std::int64_t room = smaller_room(available_memory(), control_group_room());
    room = smaller_room(room, room_less(data_limit_room(), count * thread_data_reserve()));
    room = smaller_room(room, room_less(address_space_room(), count * thread_address_reserve()));
    if (room < 0)
        room = unknown_room;
    const std::int64_t budget = room - room / 8 - fixed_margin;
    const std::int64_t least = least_memory_budget(8);
    return budget > least ? budget : least;
}

bool fits_in_memory(std::int64_t table_bytes, std::int64_t row_bytes, std::int64_t budget) {
    if (static_cast<std::uint64_t>(table_bytes) > std::numeric_limits<std::size_t>::max() / 2)
        return false;
    return table_bytes + fast_sort_working_bytes(table_bytes, row_bytes) <= budget;
}

namespace out_of_core {
namespace {

constexpr std::int64_t most_page_bytes = std::int64_t{4} << 20;
constexpr std::int64_t least_page_bytes = std::int64_t{16} << 10;

// The plan with `charged` bytes of bookkeeping beside what the parts still
// open hold, for keys of `key_bytes` bytes.
MemoryPlan plan_with(std::int64_t rows, std::int64_t row_bytes, std::int64_t key_bytes,
                     std::int64_t budget, std::int64_t charged) {
    MemoryPlan plan;
    // The tree: bounds on about 2.3 keys a block (a least and a greatest on
    // each level of eight-way entries), in blocks of 32 rows or more, as few
    // rows as half the budget allows (a tree step walks a block or two, and
    // on small budgets the walks cost more than the smaller parts and pages
    // beside the tree). Keys of 4 bytes take half the room of keys of 8, and
    // so blocks of half the rows.
    const std::int64_t block_bytes = key_bytes * 16 / 7 + 1;
    plan.block_shift = 5;
    while (plan.block_shift < 40 && (rows >> plan.block_shift) * block_bytes > budget / 2)
        ++plan.block_shift;
    const std::int64_t tree_share = ((rows >> plan.block_shift) + 1) * block_bytes;
    // The pages' places and what the parts still open hold.
    const std::int64_t bookkeeping =
        std::min<std::int64_t>(std::int64_t{64} << 10, budget / 16) + charged;
    std::int64_t rest = std::max<std::int64_t>(0, budget - bookkeeping);
    // The two buffers of the pages written behind the steps (page_writer.h).
    const std::int64_t writer = 2 * std::min(most_page_bytes, rest / 10);
    rest = std::max<std::int64_t>(0, rest - writer);
    // The part's sort may take a tenth of the part beside it.
    plan.area_bytes = std::max(rest / 11 * 10, 4 * row_bytes);
    plan.sort_memory = std::max<std::int64_t>(0, rest - plan.area_bytes);
    // The tree's place, on a boundary its keys may start on; the pages lie
    // below it. A tree that does not fit there (on the least budgets) gets
    // memory of its own.
    std::int64_t below_tree = std::max((plan.area_bytes - tree_share) / 64 * 64,
                                       std::min(plan.area_bytes, 4 * row_bytes));
    // Pages of up to 4 MiB, at least 10 of them below the tree (at least 2).
    // Below 512 MiB they are smaller, down to 16 KiB, so that there are
    // more of them, 128 to 256: the walks of a chain of tree steps come back
    // again and again to a few blocks here and there in its part, and each
    // such place must keep its page in memory between the steps. With a
    // few large pages every step takes in pages the step before put out,
    // and a budget of an eighth of the table moved the table 2000 times.
    // Pages below 16 KiB cost more in reads and writes than they save (the
    // steps of ties and the team steps' pages, which are no larger than
    // these: 1 GiB of 1000 key values in 2 MiB took 2.3 times as long with
    // pages of 8 KiB).
    const std::int64_t page_bytes =
        std::min({most_page_bytes, below_tree / 10, std::max(least_page_bytes, below_tree / 128)});
    plan.page_rows = static_cast<std::int64_t>(std::bit_floor(
        static_cast<std::uint64_t>(std::max<std::int64_t>(1, page_bytes / row_bytes))));
    plan.slots = static_cast<int>(
        std::clamp<std::int64_t>(below_tree / (plan.page_rows * row_bytes), 2,
                                 plan.page_rows * row_bytes >= most_page_bytes ? 64 : 256));
    below_tree = std::max(below_tree, plan.slots * plan.page_rows * row_bytes);
    plan.area_bytes = std::max(plan.area_bytes, below_tree);
    plan.tree_offset = std::min(plan.area_bytes, (below_tree + 63) / 64 * 64);
    plan.part_rows = std::max<std::int64_t>(2, plan.area_bytes / row_bytes);
    plan.tree_part_rows = std::max<std::int64_t>(2, below_tree / row_bytes);
    return plan;
}

} // namespace

// The plan for a job on `threads` threads: its bookkeeping charged beside
// the area, the main table's bit a page and slots, and the tables and lists
// of the most threads a team step takes in the area; worked out again with
// more of it charged until it holds (smaller pages take more bits).
MemoryPlan plan_memory(std::int64_t rows, std::int64_t row_bytes, std::int64_t key_bytes,
                       std::int64_t budget, int threads) {
    std::int64_t charged = 0;
    MemoryPlan plan = plan_with(rows, row_bytes, key_bytes, budget, charged);
    for (int pass = 0;; ++pass) {
        plan.team_threads = team_threads_most(plan.area_bytes, row_bytes, plan.page_rows, threads);
        const std::int64_t need =
            PagedTable::bookkeeping_bytes(rows, plan.page_rows, plan.slots) +
            team_bookkeeping_bytes(plan.area_bytes, row_bytes, plan.page_rows, threads);
        if (need <= charged || pass == 4)
            return plan;
        charged = need;
        plan = plan_with(rows, row_bytes, key_bytes, budget, charged);
    }
}

} // namespace out_of_core
} // namespace zav_sort
