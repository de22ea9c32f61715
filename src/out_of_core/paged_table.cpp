#include "out_of_core/paged_table.h"

#include "platform/file_access.h"
#include "platform/parallel.h"

#include <atomic>

#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace zav_sort {

namespace out_of_core {

PagedTable::PagedTable(std::FILE* input, std::FILE* output, std::int64_t rows,
                       std::int64_t row_bytes, std::int64_t page_rows, unsigned char* pool,
                       int slots, Role role)
    : input_(input), output_(output), rows_(rows), row_bytes_(row_bytes), page_rows_(page_rows),
      page_bytes_(page_rows * row_bytes), pool_(pool), slots_(slots),
      writer_(output, role == Role::Main ? page_rows * row_bytes : 0) {
    page_shift_ = std::countr_zero(static_cast<std::uint64_t>(page_rows));
    where_shift_ = page_shift_;
    const std::int64_t pages = (rows + page_rows - 1) / page_rows;
    try {
        slot_.resize(static_cast<std::size_t>(slots));
        if (role == Role::Main)
            on_output_.assign(static_cast<std::size_t>(pages), false);
    } catch (...) {
        return;
    }
    stop_row_.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(row_bytes)]());
    ready_ = stop_row_ != nullptr && slots >= 2;
}

void PagedTable::work_as_share_of(const PagedTable& main) {
    share_ = true;
    where_ = &main.on_output_;
    where_shift_ = main.page_shift_;
    std::memcpy(stop_row_.get(), main.stop_row_.get(), static_cast<std::size_t>(row_bytes_));
}

void PagedTable::limit_writes(std::int64_t first_a, std::int64_t last_a, std::int64_t first_b,
                              std::int64_t last_b, std::uint64_t* marks) {
    limits_[0][0] = first_a;
    limits_[0][1] = last_a;
    limits_[1][0] = first_b;
    limits_[1][1] = last_b;
    for (int k = 0; k < 2; ++k) {
        const std::int64_t words = mark_words(limits_[k][0], limits_[k][1]);
        Marks& own = marks_[k];
        own = Marks{};
        if (words == 0)
            continue;
        own.first_page = limits_[k][0] >> page_shift_;
        own.pages = (limits_[k][1] >> page_shift_) - own.first_page + 1;
        own.words = marks;
        std::fill(marks, marks + words, std::uint64_t{0});
        marks += words;
    }
}

void PagedTable::add_share(PagedTable& share) {
    read_failed_ = read_failed_ || share.read_failed_;
    write_failed_ = write_failed_ || share.write_failed_ || share.writer_.failed();
    bytes_moved_ += share.bytes_moved_;
    share.bytes_moved_ = 0;
}

// A share writes just the rows of the page within its limits: the rest of
// the page belongs to other shares, or to nobody during this step. A page
// it wrote holds all its rows on the output from then on.
int PagedTable::write_within_limits(std::int64_t page, const unsigned char* from) {
    const std::int64_t first = page * page_rows_;
    const std::int64_t count = page_rows_of(page);
    for (int k = 0; k < 2; ++k) {
        const std::int64_t a = std::max(first, limits_[k][0]);
        const std::int64_t b = std::min(first + count - 1, limits_[k][1]);
        if (a > b)
            continue;
        const std::int64_t bytes = (b - a + 1) * row_bytes_;
        if (writer_.write(a * row_bytes_, from + static_cast<std::size_t>((a - first) * row_bytes_),
                          static_cast<std::size_t>(bytes)) != 0)
            return -1;
        bytes_moved_ += bytes;
        marks_[k].set(page);
    }
    return 0;
}

std::int64_t PagedTable::page_rows_of(std::int64_t page) const {
    return std::min(page_rows_, rows_ - page * page_rows_);
}

void PagedTable::fill_with_stop_row(int s) {
    unsigned char* base = slot_base(s);
    for (std::int64_t r = 0; r < page_rows_; ++r)
        std::memcpy(base + static_cast<std::size_t>(r * row_bytes_), stop_row_.get(),
                    static_cast<std::size_t>(row_bytes_));
}

int PagedTable::write_slot(int s) {
    Slot& slot = slot_[static_cast<std::size_t>(s)];
    if (!slot.changed || slot.page < 0)
        return 0;
    slot.changed = false;
    if (failed())
        return -1;
    if (share_)
        return write_within_limits(slot.page, slot_base(s));
    const std::int64_t bytes = page_rows_of(slot.page) * row_bytes_;
    if (writer_.write(slot.page * page_bytes_, slot_base(s), static_cast<std::size_t>(bytes)) != 0)
        return -1;
    bytes_moved_ += bytes;
    on_output_[static_cast<std::size_t>(slot.page)] = true;
    return 0;
}

// Row r outside the page of the last hit: in another of the four used last,
// or fetched.
const unsigned char* PagedTable::row_elsewhere(std::int64_t r) {
    const std::int64_t page = r >> page_shift_;
    for (int k = 0; k < 4; ++k)
        if (page == recent_[k].page) {
            last_hit_ = k;
            return recent_[k].base + offset_in_page(r);
        }
    return fetch(page, false) + offset_in_page(r);
}

unsigned char* PagedTable::fetch(std::int64_t page, bool change) {
    int s = slot_of(page);
    if (s < 0) {
        // The slot used longest ago takes the page.
        s = 0;
        for (int k = 1; k < slots_; ++k)
            if (slot_[static_cast<std::size_t>(k)].used < slot_[static_cast<std::size_t>(s)].used)
                s = k;
        Slot& slot = slot_[static_cast<std::size_t>(s)];
        write_slot(s);
        if (slot.page >= 0)
            for (Recent& recent : recent_)
                if (recent.page == slot.page)
                    recent = Recent{};
        slot.page = page;
        const bool on_output = lives_on_output(page * page_rows_);
        const std::int64_t bytes = page_rows_of(page) * row_bytes_;
        if (on_output)
            writer_.wait_for(page * page_bytes_);
        if (!failed() && read_file_at(on_output ? output_ : input_, page * page_bytes_,
                                      slot_base(s), static_cast<std::size_t>(bytes)) != 0)
            read_failed_ = true;
        if (failed())
            fill_with_stop_row(s);
        else
            bytes_moved_ += bytes;
        // A page from the input goes to the output when it leaves.
        slot.changed = !on_output && !failed();
    }
    Slot& slot = slot_[static_cast<std::size_t>(s)];
    slot.used = ++clock_;
    slot.changed = slot.changed || (change && !failed());
    // The page joins the two used last, in place of the older one (or
    // updates its own entry).
    Recent* entry = &recent_[0];
    for (Recent& recent : recent_) {
        if (recent.page == page) {
            entry = &recent;
            break;
        }
        if (recent.used < entry->used)
            entry = &recent;
    }
    *entry = {page, slot_base(s), s, slot.changed, clock_};
    return entry->base;
}

void PagedTable::swap_rows(std::int64_t a, std::int64_t b) {
    unsigned char* row_a = row_to_change(a);
    unsigned char* row_b = row_to_change(b);
    // Eight bytes at a time, then the four of a last cell of longs: the
    // rows of a chain's steps are narrow, and a call of memcpy for each
    // part of an exchange cost more than the exchange.
    const auto bytes = static_cast<std::size_t>(row_bytes_);
    std::size_t done = 0;
    for (; done + 8 <= bytes; done += 8) {
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, row_a + done, 8);
        std::memcpy(&y, row_b + done, 8);
        std::memcpy(row_a + done, &y, 8);
        std::memcpy(row_b + done, &x, 8);
    }
    for (; done < bytes; ++done)
        std::swap(row_a[done], row_b[done]);
}

void PagedTable::set_stop_row(std::int64_t r) {
    std::memcpy(stop_row_.get(), row(r), static_cast<std::size_t>(row_bytes_));
}

int PagedTable::flush_all() {
    for (int s = 0; s < slots_; ++s) {
        write_slot(s);
        slot_[static_cast<std::size_t>(s)] = Slot{};
    }
    for (Recent& recent : recent_)
        recent = Recent{};
    writer_.drain();
    return failed() ? -1 : 0;
}

int PagedTable::read_rows_here(std::int64_t first, std::int64_t count, unsigned char* to) const {
    for (std::int64_t from = first; from < first + count;) {
        const std::int64_t last = std::min(first + count - 1, page_last(from));
        if (read_file_at(lives_on_output(from) ? output_ : input_, from * row_bytes_,
                         to + static_cast<std::size_t>((from - first) * row_bytes_),
                         static_cast<std::size_t>((last - from + 1) * row_bytes_)) != 0)
            return -1;
        from = last + 1;
    }
    return 0;
}

int PagedTable::read_rows(std::int64_t first, std::int64_t count, unsigned char* to, int threads) {
    // Piece by piece, each within one page, since pages may live in the
    // input or the output; the pieces on up to `threads` threads.
    const std::int64_t first_page = first >> page_shift_;
    const std::int64_t pages =
        count > 0 ? ((first + count - 1) >> page_shift_) - first_page + 1 : 0;
    std::atomic<bool> unread{false};
    for_each_task(threads, pages, [&](std::int64_t k) {
        const std::int64_t from = std::max(first, (first_page + k) << page_shift_);
        const std::int64_t last = std::min(first + count - 1, page_last(from));
        if (read_rows_here(from, last - from + 1,
                           to + static_cast<std::size_t>((from - first) * row_bytes_)) != 0)
            unread = true;
    });
    if (unread)
        read_failed_ = true;
    bytes_moved_ += count * row_bytes_;
    return failed() ? -1 : 0;
}

int PagedTable::copy_rows_from_input(std::int64_t first, std::int64_t count) {
    // Through the first slot, which no page holds after the flush.
    for (std::int64_t from = first; from < first + count && !failed();) {
        const std::int64_t last = std::min(first + count - 1, page_last(from));
        if (!lives_on_output(from)) {
            const std::size_t bytes = static_cast<std::size_t>((last - from + 1) * row_bytes_);
            if (read_file_at(input_, from * row_bytes_, pool_, bytes) != 0)
                read_failed_ = true;
            else if (write_file_at(output_, from * row_bytes_, pool_, bytes) != 0)
                write_failed_ = true;
            else
                bytes_moved_ += 2 * static_cast<std::int64_t>(bytes);
        }
        from = last + 1;
    }
    return failed() ? -1 : 0;
}

int PagedTable::write_rows(std::int64_t first, std::int64_t count, const unsigned char* from) {
    if (failed())
        return -1;
    // Writes of up to 8 MiB, each under the output's lock, so that an
    // interrupt waits for one of them at most.
    const std::int64_t piece = std::max<std::int64_t>(1, (std::int64_t{8} << 20) / row_bytes_);
    for (std::int64_t r = first; r < first + count; r += piece) {
        const std::int64_t n = std::min(piece, first + count - r);
        if (write_file_at(output_, r * row_bytes_,
                          from + static_cast<std::size_t>((r - first) * row_bytes_),
                          static_cast<std::size_t>(n * row_bytes_)) != 0) {
            write_failed_ = true;
            return -1;
        }
        bytes_moved_ += n * row_bytes_;
    }
    // Pages wholly written now live in the output.
    for (std::int64_t page = (first + page_rows_ - 1) >> page_shift_;
         page < static_cast<std::int64_t>(on_output_.size()) &&
         std::min(rows_, (page + 1) * page_rows_) <= first + count;
         ++page)
        on_output_[static_cast<std::size_t>(page)] = true;
    return 0;
}

} // namespace out_of_core

} // namespace zav_sort
