// The rows of a table kept on file, seen through a few pages in memory: the
// work area of a sort out of core. The table lives in the output file, which
// is its full size from the start; a page of rows that the output does not
// hold yet is read from the input, and every page read from the input goes
// to the output when it leaves memory. Pages are whole rows, 2^k of them.
//
// A read or write that fails leaves the table "failed": from then on nothing
// more is read or written, and every page taken into memory holds copies of
// the stop row, a row the caller sets to the pivot's row before each step, so
// that every scan of that step stops at once and the step ends; the caller
// then sees failed() and gives up.
#pragma once

#include "engine/sort/key_codec.h"
#include "out_of_core/page_writer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace zav_sort {

namespace out_of_core {

class PagedTable {
  public:
    // A main table keeps a bit a page of the whole table for where the page
    // lives, and writes its pages behind the steps (page_writer.h); a share
    // of a step (work_as_share_of) keeps marks only for the pages of the
    // rows it may write, in words its step gives it, and writes at once.
    enum class Role { Main, Share };

    // The table has `rows` rows of `row_bytes` bytes; pages of `page_rows`
    // rows (a power of two) live in `slots` slots of `pool`, which the caller
    // owns and which must hold slots * page_rows * row_bytes bytes; at most
    // 64 slots.
    PagedTable(std::FILE* input, std::FILE* output, std::int64_t rows, std::int64_t row_bytes,
               std::int64_t page_rows, unsigned char* pool, int slots, Role role = Role::Main);

    // Makes this table (of Role::Share) work on a share of a step beside
    // other tables, on the rows of `main` (flushed): its pages live where
    // main's do, it takes main's stop row, and it writes only rows within
    // the ranges given to limit_writes (none at first), which no other table
    // writes meanwhile. It marks no page of main as on the output; the step
    // does that once it ends. Its own pages written since the last limits
    // are read back from the output: it marks them in `marks`, which holds
    // mark_words(first_a, last_a) + mark_words(first_b, last_b) words that
    // nothing else uses until the next limits.
    void work_as_share_of(const PagedTable& main);
    void limit_writes(std::int64_t first_a, std::int64_t last_a, std::int64_t first_b,
                      std::int64_t last_b, std::uint64_t* marks);
    // The words of marks for the pages of rows first..last (0 when none).
    std::int64_t mark_words(std::int64_t first, std::int64_t last) const {
        if (first > last)
            return 0;
        return ((last >> page_shift_) - (first >> page_shift_) + 64) / 64;
    }
    // The bytes a table of Role::Main keeps besides its slots' pool: a bit
    // for each page, a few words for each slot.
    static std::int64_t bookkeeping_bytes(std::int64_t rows, std::int64_t page_rows, int slots) {
        return (rows / page_rows + 64) / 8 + slot_bytes(slots) + 256;
    }
    // What the list of `slots` slots takes.
    static std::int64_t slot_bytes(int slots) {
        return slots * static_cast<std::int64_t>(sizeof(Slot));
    }

    // False when the bookkeeping of the pages could not be had.
    bool ready() const { return ready_; }

    std::int64_t rows() const { return rows_; }
    std::int64_t row_bytes() const { return row_bytes_; }

    // Row r in memory, to be read only. The four pages used last are found
    // without a lookup: a step's scans work at both ends, and a tree step
    // also at its pivot's row.
    const unsigned char* row(std::int64_t r) {
        // The page of the last hit first, inline: a walk stays in one page.
        if ((r >> page_shift_) == recent_[last_hit_].page)
            return recent_[last_hit_].base + offset_in_page(r);
        return row_elsewhere(r);
    }
    // Row r in memory, to be changed: its page goes back to the output. Its
    // page becomes the one used last, so that taking in another page for
    // the other row of an exchange never takes this one's slot.
    unsigned char* row_to_change(std::int64_t r) {
        const std::int64_t page = r >> page_shift_;
        for (Recent& recent : recent_)
            if (page == recent.page) {
                Slot& slot = slot_[static_cast<std::size_t>(recent.slot)];
                slot.used = ++clock_;
                // A page read but not yet changed goes back to the output
                // from now on (not once the table failed: nothing more is
                // written then).
                if (!recent.changed && !failed()) {
                    slot.changed = true;
                    recent.changed = true;
                }
                return recent.base + offset_in_page(r);
            }
        return fetch(page, true) + offset_in_page(r);
    }
    // The last row of the page that holds row r, and its first.
    std::int64_t page_last(std::int64_t r) const {
        return std::min(rows_ - 1, (r | (page_rows_ - 1)));
    }
    std::int64_t page_first(std::int64_t r) const { return r & ~(page_rows_ - 1); }

    // Whether the page of row r is in the output (or in memory, to go there).
    bool on_output(std::int64_t r) const {
        return lives_on_output(r) || slot_of(r >> page_shift_) >= 0;
    }

    // Exchanges rows a and b.
    void swap_rows(std::int64_t a, std::int64_t b);

    // The row whose copies fill the pages taken in once the table has failed.
    void set_stop_row(std::int64_t r);

    // Writes every changed page to the output and forgets all pages (their
    // slots may then be used for something else). Returns 0 or -1.
    int flush_all();
    // After flush_all, keeps the pages in the first `slots` slots of the
    // pool (2 up to those the table was made with), so that the rest of the
    // pool is the caller's until it gives the slots back the same way.
    void use_slots(int slots) { slots_ = std::clamp(slots, 2, static_cast<int>(slot_.size())); }
    int slots() const { return slots_; }

    // Reads rows first..first+count-1 into `to`, each page from where it
    // lives now, on up to `threads` threads; writes them from `from` to the
    // output. Only with every page flushed. Return 0 or -1 (and the table
    // has failed).
    int read_rows(std::int64_t first, std::int64_t count, unsigned char* to, int threads);
    int write_rows(std::int64_t first, std::int64_t count, const unsigned char* from);
    // Reads rows first..first+count-1 into `to`, each page from where it
    // lives, on the calling thread; any number of threads may do so at once
    // while no page moves. Returns 0 or -1, and changes nothing.
    int read_rows_here(std::int64_t first, std::int64_t count, unsigned char* to) const;
    // Copies to the output the rows first..first+count-1 of the pages that
    // live in the input (none when count <= 0), through the first slot. Only
    // with every page flushed. Returns 0 or -1.
    int copy_rows_from_input(std::int64_t first, std::int64_t count);
    // The whole table is on the output (every row was written there).
    void mark_all_on_output() { on_output_.assign(on_output_.size(), true); }

    // What a table that worked on shares of a step read, wrote and met
    // (its bytes are then counted here alone).
    void add_share(PagedTable& share);
    // What reads of the table's rows by others gave: `bytes` read, or failed.
    void note_read(bool failed, std::int64_t bytes) {
        read_failed_ = read_failed_ || failed;
        bytes_moved_ += failed ? 0 : bytes;
    }

    bool failed() const { return read_failed_ || write_failed_ || writer_.failed(); }
    bool read_failed() const { return read_failed_; }
    // Bytes read and written so far.
    std::int64_t bytes_moved() const { return bytes_moved_; }

  private:
    struct Slot {
        std::int64_t page = -1;
        std::uint64_t used = 0; // when it was last fetched, for choosing a slot to reuse
        bool changed = false;   // the output does not hold its contents yet
    };
    std::size_t offset_in_page(std::int64_t r) const {
        return static_cast<std::size_t>((r & (page_rows_ - 1)) * row_bytes_);
    }
    unsigned char* slot_base(int s) const {
        return pool_ + static_cast<std::size_t>(s) * static_cast<std::size_t>(page_bytes_);
    }
    std::int64_t page_rows_of(std::int64_t page) const;
    const unsigned char* row_elsewhere(std::int64_t r);
    // The slot that holds the page, or -1: a search of the few slots, so
    // that the bookkeeping does not grow with the table.
    int slot_of(std::int64_t page) const {
        for (int s = 0; s < slots_; ++s)
            if (slot_[static_cast<std::size_t>(s)].page == page)
                return s;
        return -1;
    }
    unsigned char* fetch(std::int64_t page, bool change);
    int write_slot(int s);
    int write_within_limits(std::int64_t page, const unsigned char* from);
    // Whether the output holds row r's page of the table whose pages say
    // where the rows live (main's, for a share, whose pages may differ).
    // A share's own writes count too: a page it wrote holds all its rows.
    bool lives_on_output(std::int64_t r) const {
        return (*where_)[static_cast<std::size_t>(r >> where_shift_)] ||
               (share_ && written(r >> page_shift_));
    }
    // The marks of a share's pages written since its limits were set: the
    // pages of each of its two ranges of rows.
    struct Marks {
        std::int64_t first_page = 0;
        std::int64_t pages = 0;
        std::uint64_t* words = nullptr;
        bool has(std::int64_t page) const {
            const std::int64_t k = page - first_page;
            return k >= 0 && k < pages &&
                   ((words[static_cast<std::size_t>(k >> 6)] >> (k & 63)) & 1) != 0;
        }
        void set(std::int64_t page) {
            const std::int64_t k = page - first_page;
            words[static_cast<std::size_t>(k >> 6)] |= std::uint64_t{1} << (k & 63);
        }
    };
    bool written(std::int64_t page) const { return marks_[0].has(page) || marks_[1].has(page); }
    void fill_with_stop_row(int s);

    std::FILE* input_;
    std::FILE* output_;
    std::int64_t rows_;
    std::int64_t row_bytes_;
    std::int64_t page_rows_;
    int page_shift_ = 0;
    std::int64_t page_bytes_;
    unsigned char* pool_;
    int slots_;
    bool ready_ = false;
    std::vector<Slot> slot_;
    std::vector<bool> on_output_;                  // the output holds the page (main only)
    const std::vector<bool>* where_ = &on_output_; // main's, for a share
    int where_shift_ = 0;
    bool share_ = false;
    std::int64_t limits_[2][2] = {{0, -1}, {0, -1}}; // a share's writable rows
    Marks marks_[2];                                 // and the pages of them it wrote
    struct Recent {
        std::int64_t page = -1;
        unsigned char* base = nullptr;
        int slot = 0;
        bool changed = false; // its slot is marked changed already
        std::uint64_t used = 0;
    };
    Recent recent_[4];
    int last_hit_ = 0;
    std::uint64_t clock_ = 0;
    std::unique_ptr<unsigned char[]> stop_row_;
    PageWriter writer_;
    bool read_failed_ = false;
    bool write_failed_ = false;
    std::int64_t bytes_moved_ = 0;
};

// A carrier of the sort engine (sort/carriers.h) over a paged table: the
// recoded key of a row and the exchange of two rows, which is all that the
// tree-driven steps ask of their carrier.
template <class Codec> struct PagedRows {
    using Key = typename Codec::Key;
    // A row far from the last one read may cost a page: the greatest-key
    // lane (sort/greatest_keys.h) samples the tree's bounds instead.
    static constexpr bool in_pages = true;
    PagedTable* table;
    std::size_t key_offset;
    Codec codec;
    Key key(std::int64_t r) const { return read_key(codec, table->row(r) + key_offset); }
    // The walks of the tree steps over from..to: one page lookup a page, then
    // the keys straight from the page (a page's rows lie side by side).
    template <class Stop>
    std::int64_t find_up(std::int64_t from, std::int64_t to, Stop stop) const {
        const auto stride = static_cast<std::size_t>(table->row_bytes());
        while (from <= to) {
            const std::int64_t end = std::min(to, table->page_last(from));
            const unsigned char* base = table->row(from) + key_offset;
            for (std::int64_t p = from; p <= end; ++p)
                if (stop(read_key(codec, base + static_cast<std::size_t>(p - from) * stride)))
                    return p;
            from = end + 1;
        }
        return to + 1;
    }
    template <class Stop>
    std::int64_t find_down(std::int64_t from, std::int64_t to, Stop stop) const {
        const auto stride = static_cast<std::size_t>(table->row_bytes());
        while (from >= to) {
            const std::int64_t first = std::max(to, table->page_first(from));
            const unsigned char* base = table->row(first) + key_offset;
            for (std::int64_t p = from; p >= first; --p)
                if (stop(read_key(codec, base + static_cast<std::size_t>(p - first) * stride)))
                    return p;
            from = first - 1;
        }
        return to - 1;
    }
    void swap(std::int64_t a, std::int64_t b) const { table->swap_rows(a, b); }
    // Nothing is fetched ahead: a row's page comes in when it is read.
    void prefetch(std::int64_t) const {}
};

} // namespace out_of_core

} // namespace zav_sort
