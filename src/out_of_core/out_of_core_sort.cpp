// The sort of a table larger than its memory budget.
//
// Why the result is exact:
//
//   1. The procedure's result on a part depends only on the keys in it, and
//      the two parts of a step never touch each other (see fast_sort.cpp, 5).
//      So the parts may be sorted in any order and by any means that make the
//      procedure's exchanges; a part that fits the budget is read into
//      memory, sorted there by the fast sort, which gives the procedure's
//      bytes for it, and written back where it was. The middle row of a part
//      lo..hi is lo + (hi - lo) / 2 wherever the part lies, so a part read
//      into a table of its own has the same pivots. A part that fits is
//      held until the next one does not fit beside it (or a tree is to be
//      built in the area, or the steps are done), and the parts held are
//      then read side by side into the area and sorted at once, each on its
//      share of the threads and of the working memory: they are disjoint,
//      every later step works on rows outside them, and none of them is in
//      memory while the steps go on, so each gets the bytes it would get
//      alone.
//   2. A part that does not fit is split by the procedure's own step, made
//      on the rows in the output file through a few pages in memory
//      (paged_table.h): the scans read the rows in order from both ends and
//      each exchange changes the two pages it touches, so the step makes
//      the plain step's exchanges and leaves the plain step's bytes. The
//      table starts in the input: a page not yet in the output is read from
//      the input and written to the output when it leaves memory. The first
//      step of the whole table reads every row once, so after it the output
//      holds the whole table (pages it did not reach are copied then).
//   3. A part on which the middle pivot keeps splitting badly switches, as in
//      memory (sort/serial_sort.h), to steps whose stops are found through a
//      tree of bounds on its keys (sort/tree_partition.h); the tree asks its
//      carrier only for keys and exchanges, which the pages give, so those
//      steps make the same exchanges while reading only the pages that the
//      stops lie in. The leeway and the take-over of the tree by a part
//      inside it are those of the sort in memory, and so is the lane whose
//      steps are worked out from an index of the part's greatest keys
//      (sort/greatest_keys.h), which asks the same of the pages. Its index
//      takes the working memory of a part's sort in memory, which no part
//      holds while a chain makes its steps in the pages, and gives it back
//      before a part is sorted in memory; while parts are sorted behind the
//      chain (5) it takes only the half of it that they leave.
//   4. What an interrupt or a failure leaves. A failed read or write leaves
//      the table failed (paged_table.h): every scan stops at once, no step
//      or part starts, and nothing more is written. Every part being worked
//      on holds an entry in the list of open parts, every part held (1) one
//      in the list of held parts, and every part sorted behind a chain (5)
//      one in its room's list until it is written back: its lowest row that
//      a later step or sort may still move. Rows of a part below that entry
//      are final (between a step's stops, or in a part already sorted), and
//      so are rows that no open, held or room's part covers. So every row
//      below the lowest entry of all those lists is final, and only those
//      rows are ever claimed:
//      - before parts are sorted in memory, and after they are written
//        back; then their own entries are gone, and the claim is the lowest
//        entry of the parts still open or held, which may lie below them: a
//        chain of tree steps sorts its smaller part first, which may be the
//        upper one, while the lower one stays open;
//      - by the distribution, only ranges that passed their check
//        (distribution.cpp, 4), and nothing once it is abandoned.
//      Every page is written out before a claim, so the claimed rows are on
//      file; the output keeps just them, on an interrupt and on every
//      failure path, and is cut after them.
//   5. Parts sorted behind a chain. While a chain of tree steps keeps its
//      tree at the area's end, the held parts (1) need not stop it: the
//      chain's pages keep to the first eighth of the slots, the rest of the
//      area below the tree is shared out into rooms, and a batch of held
//      parts is read into a free room and sorted there, as in (1), by a
//      thread of its own while the chain goes on. The parts are disjoint
//      from every row that the chain and the parts split off it touch (1),
//      so the order in which the work is done does not change the bytes;
//      what is shared is the pages that hold a part's first or last rows
//      beside rows of others. Every page is written out before the parts
//      are read, and nothing else changes the parts' rows, so a page that
//      holds some of them meanwhile holds them as they are on file; before
//      the sorted rows are written back every page is written out and
//      leaves memory, so no older copy of them is written after them, and
//      the pages read later hold the sorted rows. While the rooms are in
//      use the parts held and split off the chain are at most a room's
//      rows, and its team steps take only the area below the rooms. The
//      rooms are written back before the area is whole again (the chain
//      ends) and when the steps are done; after a failure or an interrupt
//      their parts stay unwritten and listed (4), and the sort waits for
//      their threads.
#include "out_of_core/out_of_core_sort.h"

#include "engine/fast_sort.h"
#include "engine/read_pause.h"
#include "engine/sort/greatest_keys.h"
#include "engine/sort/key_codec.h"
#include "engine/sort/memory_budget.h"
#include "engine/sort/parallel_partition.h"
#include "engine/sort/partition.h"
#include "engine/sort/sort_context.h"
#include "engine/sort/tree_partition.h"
#include "out_of_core/distribution.h"
#include "out_of_core/memory_plan.h"
#include "out_of_core/paged_table.h"
#include "out_of_core/part_sort.h"
#include "out_of_core/team_step.h"
#include "platform/parallel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

namespace zav_sort {

using namespace sort_engine;

namespace out_of_core {
namespace {

template <class Codec> class Sorter {
  public:
    using Rows = PagedRows<Codec>;
    using Key = typename Codec::Key;
    using Counts = StopCounts<Key>;

    Sorter(const OutOfCoreJob& job, const MemoryPlan& plan, PagedTable& table, TableBytes& area,
           Codec codec, OutOfCoreReport& report)
        : job_(job), plan_(plan), table_(table),
          area_(area), rows_{&table, static_cast<std::size_t>(job.kc * element_width(job.kind)),
                             codec},
          report_(report) {
        context_.table_rows = job.rows;
        context_.block_shift = plan.block_shift;
        few_rows_ =
            std::min({std::int64_t{256}, plan.tree_part_rows, plan.slots / 2 * plan.page_rows});
        try {
            held_.reserve(most_held);
        } catch (...) {
            // Without the list every part is sorted alone.
        }
        plan_behind_room();
    }
    ~Sorter() { join_all_behind(); }
    Sorter(const Sorter&) = delete;
    Sorter& operator=(const Sorter&) = delete;

    // Sorts the whole table; false when a read, a write or memory failed
    // (the table tells which).
    bool sort_all() {
        if (job_.rows <= plan_.part_rows) {
            sort_part(0, job_.rows - 1, false);
        } else {
            std::int64_t i = 0;
            std::int64_t j = 0;
            ++report_.steps;
            Counts left;
            Counts right;
            step(0, job_.rows - 1, i, j, true, leeway(job_.rows), Counts{}, left, right);
            copy_pages_not_reached();
            pause_at(job_.output->name, "step");
            if (!failed())
                sort_from_step(0, job_.rows - 1, i, j,
                               context_.after_step(leeway(job_.rows), 0, job_.rows - 1, i, j),
                               std::move(left), std::move(right));
            if (!failed())
                sort_held();
        }
        finish_behind();
        return table_.flush_all() == 0 && !no_memory_ && !stopped_;
    }

    bool no_memory() const { return no_memory_; }
    bool stopped() const { return stopped_; }

  private:
    // A failed read or write, no memory, or a stop that the observer asked
    // for: no step or part starts after it.
    bool failed() const { return table_.failed() || no_memory_ || stop_asked(); }

    bool stop_asked() const {
        if (!stopped_ && asked_to_stop(job_.observer))
            stopped_ = true;
        return stopped_;
    }

    // Keeps the first `rows` rows of the output, should the job end here,
    // and tells the observer those of them not told before.
    void keep_rows(std::int64_t rows) const {
        keep_output_prefix(*job_.output, rows * table_.row_bytes());
        if (rows > report_.told_final) {
            tell_final_rows(job_.observer, report_.told_final, rows);
            report_.told_final = rows;
        }
    }

    // The leeway of a part on the file: that of the sort in memory, but at
    // most 4, one step that splits off less than a 1024th. A badly
    // splitting step costs a pass over the part here, which a tree step
    // mostly saves, so the parts switch sooner; the bytes are the same.
    int leeway(std::int64_t rows) const { return std::min(context_.leeway(rows), 4); }

    // The most rows sorted in memory at once: fewer while a tree is kept at
    // the area's end, and then no more than a room holds where parts can be
    // sorted behind the chain (5).
    std::int64_t part_rows() const {
        if (!tree_kept_)
            return plan_.part_rows;
        return behind_rows_ > 0 ? std::min(behind_rows_, plan_.tree_part_rows)
                                : plan_.tree_part_rows;
    }

    // The most rows of the part a chain ends in: those of part_rows() once
    // parts were sorted behind a chain, so that the chain's last part goes
    // to a room too; a chain that splits off no part that fits (only a few
    // rows each time) goes on in the pages only until its part fits below
    // the tree.
    std::int64_t chain_part_rows() const {
        return rooms_started_ > 0 ? part_rows() : plan_.tree_part_rows;
    }

    // Records the lowest open row of a part being worked on; false (and the
    // sort stops) without memory for it.
    bool open_part(std::int64_t lo) {
        try {
            open_.push_back(lo);
        } catch (...) {
            no_memory_ = true;
            return false;
        }
        return true;
    }

    // The rows below every part still open are final.
    std::int64_t final_rows() const {
        std::int64_t lowest = job_.rows;
        for (std::int64_t lo : open_) {
            lowest = std::min(lowest, lo);
        }
        for (const HeldPart& part : held_)
            lowest = std::min(lowest, part.lo);
        for (int k = 0; k < rooms_; ++k)
            for (std::size_t p = 0; p < behind_[k].count; ++p)
                lowest = std::min(lowest, behind_[k].parts[p].lo);
        return lowest;
    }

    // The procedure on lo..hi, lower parts first; `counts` may hold its
    // stops for its pivot, counted by the step that split it off.
    void sort_range(std::int64_t lo, std::int64_t hi, int leeway, BlockTree<Rows>* outer,
                    Counts counts = {}) {
        const std::size_t frame = open_.size();
        if (!open_part(lo))
            return;
        while (lo < hi && !failed()) {
            open_[frame] = lo;
            const std::int64_t rows = hi - lo + 1;
            if (rows <= few_rows_) {
                sort_in_pages(lo, hi);
                break;
            }
            if (rows <= part_rows()) {
                hold_part(lo, hi);
                break;
            }
            if (leeway <= 0 && context_.worth_it(rows)) {
                sort_with_tree(lo, hi, outer);
                break;
            }
            std::int64_t i = lo;
            std::int64_t j = hi;
            ++report_.steps;
            Counts left;
            Counts right;
            step(lo, hi, i, j, false, leeway, counts, left, right);
            leeway = context_.after_step(leeway, lo, hi, i, j);
            open_[frame] = i;
            sort_range(lo, j, leeway, outer, std::move(left));
            lo = i;
            counts = std::move(right);
        }
        open_.pop_back();
    }

    // The parts of the first step of lo..hi, which split it at i and j.
    void sort_from_step(std::int64_t lo, std::int64_t hi, std::int64_t i, std::int64_t j,
                        int leeway, Counts left, Counts right) {
        if (!open_part(i))
            return;
        sort_range(lo, j, leeway, nullptr, std::move(left));
        open_.pop_back();
        sort_range(i, hi, leeway, nullptr, std::move(right));
    }

    // An ordinary step of lo..hi with `leeway`: on a large part, the team
    // step of the sort in memory (team_step.h), which takes the part's
    // stops from `known` when they are there and counts those of the halves
    // that will take team steps too; else the serial step, its blocks of
    // keys read from the pages in order from both ends. `first`: the whole
    // table's first step.
    void step(std::int64_t lo, std::int64_t hi, std::int64_t& i, std::int64_t& j, bool first,
              int leeway, const Counts& known, Counts& left, Counts& right) {
        const TeamRoom room{area_.get(),
                            any_behind() ? behind_offset_
                            : tree_kept_ ? plan_.tree_offset
                                         : plan_.area_bytes,
                            plan_.team_threads};
        const NextSteps next{this, &room, lo, hi, leeway};
        if (team_step_fits(hi - lo + 1, table_.row_bytes(), plan_.page_rows, room)) {
            TeamStepRequest<Codec> request;
            request.table = &table_;
            request.rows = &rows_;
            request.input = job_.input;
            request.output = job_.output->file;
            request.main_page_rows = plan_.page_rows;
            request.room = &room;
            request.lo = lo;
            request.hi = hi;
            request.first = first;
            request.known = &known;
            request.wanted = {&halves_to_count, &next};
            TeamStepResult<Key> done = team_step_on_file(request);
            if (done.made) {
                i = done.i;
                j = done.j;
                left = std::move(done.left_next);
                right = std::move(done.right_next);
                ++report_.team_steps;
                return;
            }
        }
        serial_step(lo, hi, i, j);
    }
    // What a team step needs to know of the steps after it: a half takes a
    // team step next when it is too large for memory and keeps its ordinary
    // steps.
    struct NextSteps {
        const Sorter* sorter;
        const TeamRoom* room;
        std::int64_t lo;
        std::int64_t hi;
        int leeway;
        bool team_next(std::int64_t rows, int after) const {
            return rows > sorter->part_rows() &&
                   team_step_fits(rows, sorter->table_.row_bytes(), sorter->plan_.page_rows,
                                  *room) &&
                   !(after <= 0 && sorter->context_.worth_it(rows));
        }
    };
    static HalvesWanted halves_to_count(const void* context, std::int64_t i, std::int64_t j) {
        const NextSteps& next = *static_cast<const NextSteps*>(context);
        const int after = SortContext::after_step(next.leeway, next.lo, next.hi, i, j);
        return HalvesWanted{next.team_next(j - next.lo + 1, after),
                            next.team_next(next.hi - i + 1, after)};
    }

    void serial_step(std::int64_t lo, std::int64_t hi, std::int64_t& i, std::int64_t& j) {
        table_.set_stop_row(lo + (hi - lo) / 2);
        partition(rows_, lo, hi, i, j);
    }

    // The chain of larger parts of lo..hi by tree-driven steps; each smaller
    // part goes back to ordinary steps with a fresh leeway.
    void sort_with_tree(std::int64_t lo, std::int64_t hi, BlockTree<Rows>* outer) {
        BlockTree<Rows> own(rows_, lo, hi, plan_.block_shift);
        BlockTree<Rows>* tree = outer;
        const bool outer_covers = tree != nullptr && tree->covers(lo, hi);
        // A tree built at the area's end leaves the parts less room than the
        // held ones may take: those are sorted first.
        if (!outer_covers && !tree_kept_) {
            sort_held();
            if (failed())
                return;
        }
        if (outer_covers) {
            tree->summarise(lo, hi);
        } else if (tree_kept_ ? own.build()
                              : own.build(area_.get() + plan_.tree_offset,
                                          static_cast<std::size_t>(plan_.area_bytes -
                                                                   plan_.tree_offset))) {
            tree = &own;
        } else {
            // Without memory for the tree the ordinary steps finish the part.
            sort_range(lo, hi, SortContext::endless_leeway, nullptr);
            return;
        }
        // The area's end holds the tree until the chain is done.
        struct KeptTree {
            bool& kept;
            bool before;
            ~KeptTree() { kept = before; }
        } const kept_tree{tree_kept_, tree_kept_};
        tree_kept_ = true;
        ScanRuns<Key> runs;
        const int chain = lane_.join();
        const std::size_t frame = open_.size();
        if (!open_part(lo)) {
            join_all_behind();
            return;
        }
        while (lo < hi && !failed()) {
            open_[frame] = lo;
            if (hi - lo + 1 <= chain_part_rows()) {
                hold_part(lo, hi);
                break;
            }
            ++report_.steps;
            ++report_.tree_steps;
            table_.set_stop_row(lo + (hi - lo) / 2);
            std::int64_t i = lo;
            std::int64_t j = hi;
            if (lane_.step(chain, rows_, *tree, runs, lo, hi, i, j, LaneRoom{lane_memory()}) !=
                LaneStep::tree)
                ++report_.lane_steps;
            if (j - lo < hi - i) {
                open_[frame] = i;
                sort_range(lo, j, leeway(j - lo + 1), tree);
                lo = i;
            } else {
                sort_range(i, hi, leeway(hi - i + 1), tree);
                hi = j;
            }
        }
        open_.pop_back();
        // The parts sorted behind the chain are back before the area is
        // whole again.
        if (!kept_tree.before)
            finish_behind();
    }

    // The plain procedure on a few rows, in the pages: a part split off a
    // chain of tree steps is often this small, and not worth the writing out
    // of every page that a part sorted in memory costs.
    void sort_in_pages(std::int64_t lo, std::int64_t hi) {
        while (lo < hi && !failed()) {
            std::int64_t i = lo;
            std::int64_t j = hi;
            serial_step(lo, hi, i, j);
            sort_in_pages(lo, j);
            lo = i;
        }
    }

    // Holds lo..hi, a part that fits in memory, to be sorted there together
    // with the parts held beside it (1): the parts held first are sorted
    // when it does not fit beside them, or when most_held are held.
    // Without memory for that list, it is sorted at once.
    void hold_part(std::int64_t lo, std::int64_t hi) {
        const std::int64_t rows = hi - lo + 1;
        if (!held_.empty() &&
            (held_rows_ + rows > batch_rows() || held_.size() == held_.capacity()))
            sort_held();
        if (failed())
            return;
        if (held_.capacity() == 0) {
            sort_part(lo, hi, true);
            return;
        }
        held_.push_back(HeldPart{lo, rows}); // within the capacity reserved
        held_rows_ += rows;
    }

    // Sorts the held parts in memory side by side: every page goes out
    // first, the rows below the parts still open (the held ones among
    // them) are kept should the job end here, and the parts are read one
    // after another into the area, sorted at once, each on its share of the
    // threads and of the working memory by its rows, and written back.
    void sort_held() {
        if (held_.empty())
            return;
        if (behind_room() && held_rows_ <= behind_rows_) {
            sort_behind();
            return;
        }
        finish_behind();
        if (failed())
            return;
        if (held_.size() == 1) {
            const HeldPart part = held_.front();
            held_.clear();
            held_rows_ = 0;
            sort_part(part.lo, part.lo + part.rows - 1, false);
            return;
        }
        // The parts' sorts take the working memory that the lane held.
        lane_.index.release();
        if (table_.flush_all() != 0)
            return;
        keep_rows(final_rows());
        const std::int64_t row_bytes = table_.row_bytes();
        std::int64_t at = 0;
        for (const HeldPart& part : held_) {
            if (table_.read_rows(part.lo, part.rows, area_.get() + at * row_bytes,
                                 readers(part.rows)) != 0)
                return;
            at += part.rows;
        }
        report_.parts += static_cast<std::int64_t>(held_.size());
        report_.parts_beside += static_cast<std::int64_t>(held_.size());
        if (!sort_parts_side_by_side(job_, area_.get(), held_.data(), held_.size(), held_rows_,
                                     std::max(1, job_.threads), plan_.sort_memory)) {
            no_memory_ = true;
            return;
        }
        at = 0;
        for (const HeldPart& part : held_) {
            if (table_.write_rows(part.lo, part.rows, area_.get() + at * row_bytes) != 0)
                return;
            at += part.rows;
        }
        const std::int64_t sorted_rows = held_rows_;
        held_.clear();
        held_rows_ = 0;
        // The held parts are final; no page is held since the flush, so the
        // rows below every part still open are all on file (4).
        keep_rows(final_rows());
        tell_advance(job_.observer, sorted_rows * row_bytes);
        pause_at(job_.output->name, "part");
    }

    // The rooms for parts sorted behind a chain (5): the chain keeps its
    // pages in an eighth of the slots below its tree, and the rest up to
    // the tree is shared out into rooms of equal size, one a batch of
    // parts; none on one thread, or when a room would hold only the few
    // rows sorted in the pages.
    void plan_behind_room() {
        if (job_.threads < 2 || held_.capacity() == 0)
            return;
        const int slots = std::max(2, plan_.slots / 8);
        const std::int64_t row_bytes = table_.row_bytes();
        const std::int64_t offset = (slots * plan_.page_rows * row_bytes + 63) / 64 * 64;
        const int rooms = std::clamp(job_.threads / 2, 1, most_rooms);
        const std::int64_t rows = (plan_.tree_offset - offset) / row_bytes / rooms;
        if (slots >= plan_.slots || rows < 4 * few_rows_)
            return;
        chain_slots_ = slots;
        behind_offset_ = offset;
        behind_rows_ = rows;
        rooms_ = rooms;
    }
    bool behind_room() const { return tree_kept_ && behind_rows_ > 0; }
    // The most rows held to be sorted together: while a chain can sort
    // parts behind it, those a room holds.
    std::int64_t batch_rows() const {
        return behind_room() ? std::min(behind_rows_, part_rows()) : part_rows();
    }
    unsigned char* room_base(int k) const {
        return area_.get() + behind_offset_ + k * behind_rows_ * table_.row_bytes();
    }
    // The working memory of a room's parts: the rooms share half of it,
    // and the lane has the rest meanwhile.
    std::int64_t behind_memory() const { return plan_.sort_memory / 2 / rooms_; }
    bool any_behind() const {
        for (int k = 0; k < rooms_; ++k)
            if (behind_[k].count > 0)
                return true;
        return false;
    }

    // Sorts the held parts behind the chain (5) in a free room: the rooms
    // whose parts are sorted are written back first (when none is free,
    // once the one started first is done); every page goes out, the
    // chain's pages keep to its slots, the rows below the parts still open
    // (the held ones among them) are kept should the job end here, and the
    // parts are read into the room and sorted there by a thread of their
    // own while the chain goes on; finish_behind() writes them back.
    void sort_behind() {
        int room = -1;
        for (int k = 0; k < rooms_; ++k)
            if (behind_[k].count > 0 && behind_[k].done.load(std::memory_order_acquire))
                room = k;
        if (room >= 0) {
            finish_behind(true);
            room = -1;
        }
        for (int k = 0; k < rooms_ && room < 0; ++k)
            if (behind_[k].count == 0)
                room = k;
        if (room < 0) {
            room = 0;
            for (int k = 1; k < rooms_; ++k)
                if (behind_[k].started < behind_[room].started)
                    room = k;
            join_behind(room);
            finish_behind(true);
        }
        if (failed() || behind_[room].count > 0)
            return;
        // The lane keeps to its share of the working memory meanwhile.
        lane_.index.release();
        if (table_.flush_all() != 0)
            return;
        table_.use_slots(chain_slots_);
        keep_rows(final_rows());
        const std::int64_t row_bytes = table_.row_bytes();
        Behind& behind = behind_[room];
        unsigned char* const base = room_base(room);
        std::int64_t at = 0;
        for (const HeldPart& part : held_) {
            if (table_.read_rows(part.lo, part.rows, base + at * row_bytes, readers(part.rows)) !=
                0)
                return;
            at += part.rows;
        }
        report_.parts += static_cast<std::int64_t>(held_.size());
        report_.parts_behind += static_cast<std::int64_t>(held_.size());
        if (held_.size() > 1)
            report_.parts_beside += static_cast<std::int64_t>(held_.size());
        std::copy(held_.begin(), held_.end(), behind.parts.begin());
        behind.count = held_.size();
        behind.rows = held_rows_;
        behind.started = ++rooms_started_;
        behind.done.store(false, std::memory_order_relaxed);
        behind.short_of_memory = false;
        held_.clear();
        held_rows_ = 0;
        const int threads = std::max(1, (job_.threads - 1 + rooms_ - 1) / rooms_);
        const std::int64_t memory = behind_memory();
        const auto sort = [this, &behind, base, threads, memory] {
            behind.short_of_memory = !sort_parts_side_by_side(
                job_, base, behind.parts.data(), behind.count, behind.rows, threads, memory);
            behind.done.store(true, std::memory_order_release);
        };
        try {
            behind.thread = std::thread(sort);
            behind.running = true;
        } catch (...) {
            sort(); // without a thread of their own, at once
        }
    }

    // Writes back the parts sorted behind the chain (with `done_only`,
    // those of the rooms whose thread is done; else of all, once their
    // threads are): every page goes out first and leaves memory, so that
    // no page of the chain's holds their rows as they were read; then the
    // parts are final, and the rows below the parts still open are kept
    // should the job end here (4). With no room in use any more the chain
    // gets all slots again. After a failure the parts stay in their rooms,
    // unwritten and not final.
    void finish_behind(bool done_only = false) {
        bool any = false;
        for (int k = 0; k < rooms_; ++k) {
            if (!done_only)
                join_behind(k);
            if (behind_[k].count > 0 && behind_[k].done.load(std::memory_order_acquire)) {
                join_behind(k);
                any = true;
                if (behind_[k].short_of_memory)
                    no_memory_ = true;
            }
        }
        if (!any || failed() || table_.flush_all() != 0)
            return;
        const std::int64_t row_bytes = table_.row_bytes();
        std::int64_t sorted_rows = 0;
        for (int k = 0; k < rooms_; ++k) {
            Behind& behind = behind_[k];
            if (behind.count == 0 || behind.running)
                continue;
            std::int64_t at = 0;
            for (std::size_t p = 0; p < behind.count; ++p) {
                const HeldPart& part = behind.parts[p];
                if (table_.write_rows(part.lo, part.rows, room_base(k) + at * row_bytes) != 0)
                    return;
                at += part.rows;
            }
            sorted_rows += behind.rows;
            behind.count = 0;
            behind.rows = 0;
        }
        if (!any_behind())
            table_.use_slots(plan_.slots);
        keep_rows(final_rows());
        tell_advance(job_.observer, sorted_rows * row_bytes);
        pause_at(job_.output->name, "part");
    }
    void join_behind(int k) {
        Behind& behind = behind_[k];
        if (behind.running) {
            behind.thread.join();
            behind.running = false;
            behind.done.store(true, std::memory_order_relaxed);
        }
    }
    void join_all_behind() {
        for (int k = 0; k < rooms_; ++k)
            join_behind(k);
    }

    // Large parts are read on several threads, a MiB or more each: the
    // copies of their pieces then run side by side.
    int readers(std::int64_t rows) const {
        const std::int64_t part_bytes = rows * table_.row_bytes();
        return part_bytes >= (std::int64_t{16} << 20)
                   ? static_cast<int>(std::min<std::int64_t>(job_.threads, part_bytes >> 20))
                   : 1;
    }

    // Sorts lo..hi in memory: every page goes out first, the rows below the
    // parts still open are kept should the job end here, and the part is
    // read, sorted and written back. `own_frame`: the part open last is this
    // one (it was not held).
    void sort_part(std::int64_t lo, std::int64_t hi, bool own_frame) {
        finish_behind();
        if (failed())
            return;
        // The part's sort takes the working memory that the lane held.
        lane_.index.release();
        if (table_.flush_all() != 0 || !open_part(lo))
            return;
        keep_rows(final_rows());
        open_.pop_back();
        const std::int64_t rows = hi - lo + 1;
        if (table_.read_rows(lo, rows, area_.get(), readers(rows)) != 0)
            return;
        ++report_.parts;
        const int sorters = part_sort_threads(rows, plan_.sort_memory, job_.threads);
        if (sort_part_in_memory(area_, rows, job_, sorters, plan_.sort_memory) != 0) {
            no_memory_ = true;
            return;
        }
        if (table_.write_rows(lo, rows, area_.get()) == 0) {
            // The part is final, and with `own_frame` the part open last is
            // this one: its frame is done. Every other open part, and every
            // held one, may still lie below it (a chain of tree steps sorts
            // its upper part first when that is the smaller one), so only
            // the rows below all of them are final (4); no page is held
            // since the flush, so those rows are all on file.
            std::int64_t lowest = final_rows();
            if (own_frame && !open_.empty()) {
                lowest = job_.rows;
                for (std::size_t k = 0; k + 1 < open_.size(); ++k)
                    lowest = std::min(lowest, open_[k]);
                for (const HeldPart& part : held_)
                    lowest = std::min(lowest, part.lo);
                for (int k = 0; k < rooms_; ++k)
                    for (std::size_t p = 0; p < behind_[k].count; ++p)
                        lowest = std::min(lowest, behind_[k].parts[p].lo);
            }
            keep_rows(lowest);
            tell_advance(job_.observer, rows * table_.row_bytes());
            pause_at(job_.output->name, "part");
        }
    }

    // After the first step every page has passed through memory; a page it
    // did not reach (none, by the way the scans meet) is copied all the same.
    void copy_pages_not_reached() {
        for (std::int64_t r = 0; r < job_.rows && !failed(); r += plan_.page_rows)
            if (!table_.on_output(r))
                (void)table_.row(r);
    }

    // What the lane's index is built in: lane_memory() bytes.
    struct LaneRoom {
        std::size_t memory;
        std::size_t lane_memory(std::int64_t) const { return memory; }
    };
    // The greatest-key lane's memory: the working memory of a part's sort
    // in memory, unused while a chain makes its steps in the pages, less the
    // room the index's radix sort copies its ranges through (24 bytes an
    // entry, up to its most, beside the 17 an entry that the index takes).
    std::size_t lane_memory() const {
        const auto room = static_cast<std::size_t>(plan_.sort_memory -
                                                   (any_behind() ? rooms_ * behind_memory() : 0));
        return room - std::min(radix_detail::Scratch::most_bytes, room / 41 * 24);
    }

    // Parts up to this many rows (at most 256, and what half the pages
    // hold) are sorted in the pages.
    std::int64_t few_rows_ = 0;

    const OutOfCoreJob& job_;
    const MemoryPlan& plan_;
    PagedTable& table_;
    TableBytes& area_;
    Rows rows_;
    OutOfCoreReport& report_;
    SortContext context_;
    std::vector<std::int64_t> open_; // the lowest open row of every part being worked on
    bool no_memory_ = false;
    mutable bool stopped_ = false; // the observer asked to stop
    bool tree_kept_ = false;       // a chain's tree lies at the end of the area
    // Parts that fit in memory, not yet sorted there, and their rows; at
    // most most_held of them, in a list reserved at the start.
    static constexpr std::size_t most_held = most_side_by_side;
    using HeldPart = AreaPart;
    std::vector<HeldPart> held_;
    std::int64_t held_rows_ = 0;
    // Parts sorted behind a chain (5): the parts read into the room between
    // the chain's slots and its tree, sorted or being sorted there, and the
    // thread that sorts them.
    struct Behind {
        std::thread thread;
        std::array<HeldPart, most_held> parts{};
        std::size_t count = 0; // parts in the room, not yet written back
        std::int64_t rows = 0;
        std::uint64_t started = 0;     // when, in the order of the rooms' batches
        bool running = false;          // the thread is started and not joined
        std::atomic<bool> done{false}; // the parts are sorted (or failed)
        bool short_of_memory = false;  // the outcome, read once done
    };
    static constexpr int most_rooms = 2;
    std::array<Behind, most_rooms> behind_;
    int rooms_ = 0;
    std::uint64_t rooms_started_ = 0;
    int chain_slots_ = 0;            // the slots a chain keeps its pages in meanwhile
    std::int64_t behind_offset_ = 0; // where the room starts in the area
    std::int64_t behind_rows_ = 0;   // the rows it holds; 0: no such room
    GreatestLane<Rows> lane_;        // the chains' lane, one for the whole sort
};

template <class Codec>
bool run_sorter(const OutOfCoreJob& job, const MemoryPlan& plan, PagedTable& table,
                TableBytes& area, Codec codec, OutOfCoreReport& report, bool& no_memory,
                bool& stopped) {
    Sorter<Codec> sorter(job, plan, table, area, codec, report);
    const bool sorted = sorter.sort_all();
    no_memory = sorter.no_memory();
    stopped = sorter.stopped();
    return sorted;
}

} // namespace
} // namespace out_of_core

// Records `failure`, with the system's error of a failed read or write, and
// returns -1.
static int fail_with(OutOfCoreReport& report, OutOfCoreFailure failure, int error) {
    report.failure = failure;
    report.system_error =
        failure == OutOfCoreFailure::Read || failure == OutOfCoreFailure::Write ? error : 0;
    return -1;
}
static int fail_with(OutOfCoreReport& report, OutOfCoreFailure failure) {
    return fail_with(report, failure, last_system_error());
}

// Cuts the output after the rows kept, and records why.
static int finish_failed(const OutOfCoreJob& job, OutOfCoreReport& report,
                         OutOfCoreFailure failure) {
    const int error = last_system_error();
    cut_output(*job.output);
    return fail_with(report, failure, error);
}

// The table is sorted, if the input stayed as it was: an input changed
// meanwhile may have given rows that are neither its old nor its new ones,
// and nothing of the output is kept then.
static int finish_sorted(const OutOfCoreJob& job, const FileStamp& before, OutOfCoreReport& report,
                         std::int64_t row_bytes) {
    FileStamp after;
    if (stamp_file(job.input, after) != 0 || !same_stamp(before, after)) {
        keep_output_prefix(*job.output, 0);
        return finish_failed(job, report, OutOfCoreFailure::Read);
    }
    keep_output_prefix(*job.output, job.rows * row_bytes);
    tell_final_rows(job.observer, report.told_final, job.rows);
    report.told_final = job.rows;
    return 0;
}

int sort_out_of_core(const OutOfCoreJob& job, OutOfCoreReport* report) {
    using namespace out_of_core;
    OutOfCoreReport own_report;
    OutOfCoreReport& told = report != nullptr ? *report : own_report;
    const std::int64_t row_bytes = job.nsl * element_width(job.kind);
    clear_system_error();
    FileStamp before;
    if (stamp_file(job.input, before) != 0)
        return fail_with(told, OutOfCoreFailure::Read);
    // A work area that cannot be had (a 32-bit address space too broken up
    // for one piece of that size, say) is asked for at half the budget, and
    // so on: a smaller budget only takes more passes, with the same bytes.
    std::int64_t budget = job.job_memory;
    const std::int64_t key_bytes = element_width(job.kind);
    MemoryPlan plan = plan_memory(job.rows, row_bytes, key_bytes, budget, job.threads);
    TableBytes area = allocate_table_bytes(static_cast<std::size_t>(plan.area_bytes));
    while (area == nullptr && budget / 2 >= smallest_budget) {
        budget /= 2;
        plan = plan_memory(job.rows, row_bytes, key_bytes, budget, job.threads);
        area = allocate_table_bytes(static_cast<std::size_t>(plan.area_bytes));
    }
    if (area == nullptr)
        return fail_with(told, OutOfCoreFailure::Memory);
    PagedTable table(job.input, job.output->file, job.rows, row_bytes, plan.page_rows, area.get(),
                     plan.slots);
    if (!table.ready())
        return fail_with(told, OutOfCoreFailure::Memory);
    // The output is made its full size before anything moves, so that a
    // disk without the room fails here, with the output empty.
    if (start_work_output(*job.output, job.rows * row_bytes) != 0)
        return fail_with(told, OutOfCoreFailure::Write);
    keep_output_prefix(*job.output, 0);

    const bool descending = job.direction == Direction::Descending;
    const DoubleKey double_key{descending ? ~0ULL : 0ULL};
    const LongKey long_key{descending ? ~0U : 0U};
    // A table of distinct keys is sorted by ranges of keys, in fewer passes;
    // one found to hold equal keys is sorted by the steps, from the start.
    if (job.rows > plan.part_rows) {
        const DistributionSpace space{&area, plan.area_bytes, plan.part_rows, budget,
                                      plan.sort_memory};
        const Distribution distributed = job.kind == ElementKind::Double
                                             ? sort_by_distribution(job, double_key, space, told)
                                             : sort_by_distribution(job, long_key, space, told);
        if (distributed == Distribution::Failed)
            return finish_failed(job, told, told.failure);
        if (distributed == Distribution::Sorted)
            return finish_sorted(job, before, told, row_bytes);
        keep_output_prefix(*job.output, 0);
    }

    // The share shown is that of the rows in their final place.
    tell_phase(job.observer, JobPhase::Sort, job.rows * row_bytes);
    bool no_memory = false;
    bool stopped = false;
    const bool sorted =
        job.kind == ElementKind::Double
            ? run_sorter(job, plan, table, area, double_key, told, no_memory, stopped)
            : run_sorter(job, plan, table, area, long_key, told, no_memory, stopped);
    told.bytes_moved += table.bytes_moved();
    if (sorted)
        return finish_sorted(job, before, told, row_bytes);
    return finish_failed(job, told,
                         no_memory             ? OutOfCoreFailure::Memory
                         : table.read_failed() ? OutOfCoreFailure::Read
                         : table.failed()      ? OutOfCoreFailure::Write
                         : stopped             ? OutOfCoreFailure::Stopped
                                               : OutOfCoreFailure::Write);
}

} // namespace zav_sort
