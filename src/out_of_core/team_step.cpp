// One step of a part on file by a team of threads (team_step.h).
//
// Why it leaves the serial step's bytes:
//
//   1. The team step in memory counts the stops of its blocks, makes the
//      last of the exchanges that surely happen before the scans meet, ends
//      the step between that pair by the serial scans, and shares the other
//      exchanges out by rank; each share reads and writes only the rows from
//      its first left stop up to the next share's, and the same at the right
//      end. Here each of those pieces of work is done through pages that see
//      the rows as the file holds them when the piece starts: the counts,
//      the ranks' first stops and the shares run after every page changed
//      before them was written (the part's pages, then the pages of the
//      serial scans between the last pair, flushed first).
//   2. A share's pages hold rows of other shares too, which it never reads;
//      it writes back only the rows of its own two pieces, so that no two
//      writes of the step touch the same row. A page it wrote back is read
//      again from the output, which holds its rows there; the one share
//      that reads rows outside its pieces (the rows before the first stops,
//      to count them) reads them before it writes any page.
//   3. On the whole table's first step the rows still live in the input:
//      each share writes every row of its pieces that it read to the output
//      and copies the rest, which no exchange touched; the serial scans
//      write their pages whole, and the rows before the first stops, which
//      nobody reads, are copied too; then every row is on the output.
//   4. The halves' stops for their own pivots are counted, as in memory,
//      from each row's key once it is final: the walks hand their rows over
//      as they finish with them, one more task the rows between the last
//      pair, and the first share the rows before the first stops.
#include "out_of_core/team_step.h"

#include "engine/sort/key_codec.h"
#include "engine/sort/partition.h"
#include "platform/parallel.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace zav_sort {

namespace out_of_core {
namespace {

// The keys of rows first.. read into a buffer.
template <class Codec> struct BufferKeys {
    using Key = typename Codec::Key;
    const unsigned char* base;
    std::int64_t first;
    std::size_t row_bytes;
    std::size_t key_offset;
    Codec codec;
    Key key(std::int64_t r) const {
        return read_key(codec, base + static_cast<std::size_t>(r - first) * row_bytes + key_offset);
    }
};

// The pages of every thread of the team: a table of its own over the main
// one's rows in that thread's piece of the room.
class TeamPages {
  public:
    // False without memory for the tables' bookkeeping.
    bool make(const PagedTable& main, std::FILE* input, std::FILE* output, const TeamRoom& room,
              const TeamShape& shape) {
        try {
            for (int k = 0; k < shape.threads; ++k) {
                tables_.push_back(std::make_unique<PagedTable>(
                    input, output, main.rows(), main.row_bytes(), shape.page_rows,
                    room.area +
                        static_cast<std::size_t>(k) * static_cast<std::size_t>(shape.piece_bytes),
                    shape.slots, PagedTable::Role::Share));
                if (!tables_.back()->ready())
                    return false;
                tables_.back()->work_as_share_of(main);
            }
        } catch (...) {
            return false;
        }
        return true;
    }
    PagedTable& operator[](int k) const { return *tables_[static_cast<std::size_t>(k)]; }

    // Writes what the tables hold (each flushes after its share, so this
    // finds nothing more after a full run) and adds what they did to main.
    void gather_into(PagedTable& main) {
        for (auto& table : tables_) {
            table->flush_all();
            main.add_share(*table);
        }
    }

  private:
    std::vector<std::unique_ptr<PagedTable>> tables_;
};

// The most rows below `bytes` that pages may have: a power of two, one at least.
std::int64_t rows_below(std::int64_t bytes, std::int64_t row_bytes) {
    return static_cast<std::int64_t>(
        std::bit_floor(static_cast<std::uint64_t>(std::max<std::int64_t>(1, bytes / row_bytes))));
}

// The least pages of a team's tables.
std::int64_t least_team_page_rows(std::int64_t row_bytes, std::int64_t main_page_rows) {
    return std::min(main_page_rows, rows_below(std::int64_t{16} << 10, row_bytes));
}

} // namespace

int team_threads_most(std::int64_t room_bytes, std::int64_t row_bytes, std::int64_t main_page_rows,
                      int threads) {
    return static_cast<int>(std::clamp<std::int64_t>(
        room_bytes / (4 * least_team_page_rows(row_bytes, main_page_rows) * row_bytes), 1,
        std::max(1, threads)));
}

// Each thread's table (its stop row, the allocator's overhead of its
// pieces) and its place in the step's lists of shares (four shares a
// thread: their first stops and where their marks start); and the slots of
// all the tables, at most 64 a table and no more than the room holds pages
// of the least size, two a table at least.
std::int64_t team_bookkeeping_bytes(std::int64_t room_bytes, std::int64_t row_bytes,
                                    std::int64_t main_page_rows, int threads) {
    const std::int64_t most = team_threads_most(room_bytes, row_bytes, main_page_rows, threads);
    if (most < 2)
        return 0;
    const std::int64_t table = static_cast<std::int64_t>(sizeof(PagedTable)) + row_bytes + 3 * 32;
    const std::int64_t lists =
        4 * static_cast<std::int64_t>(sizeof(sort_engine::Range) + sizeof(std::int64_t) +
                                      sizeof(std::unique_ptr<PagedTable>));
    const std::int64_t slots = std::min(
        64 * most,
        room_bytes / (least_team_page_rows(row_bytes, main_page_rows) * row_bytes) + 2 * most);
    return most * (table + lists) + PagedTable::slot_bytes(static_cast<int>(slots));
}

TeamShape team_shape(std::int64_t rows, std::int64_t row_bytes, std::int64_t main_page_rows,
                     const TeamRoom& room) {
    const std::int64_t most_threads =
        team_threads_most(room.bytes, row_bytes, main_page_rows, room.threads);
    for (std::int64_t threads = most_threads; threads > 1; --threads) {
        TeamShape shape;
        shape.threads = static_cast<int>(threads);
        shape.page_rows = std::min(main_page_rows, rows_below(room.bytes / threads / 4, row_bytes));
        // Each share marks the pages of its two pieces of rows, in words of
        // its own: a bit a page, and at most one word more a piece, whose
        // first and last pages may be cut.
        const std::int64_t pieces = 8 * threads; // up to 4 shares a thread
        shape.mark_words = (rows / shape.page_rows + 2 * pieces) / 64 + pieces + 1;
        shape.piece_bytes = (room.bytes - 8 * shape.mark_words) / threads / 64 * 64;
        const std::int64_t page_bytes = shape.page_rows * row_bytes;
        if (shape.piece_bytes < 2 * page_bytes)
            continue;
        shape.slots =
            static_cast<int>(std::clamp<std::int64_t>(shape.piece_bytes / page_bytes, 2, 64));
        return shape;
    }
    return TeamShape{};
}

template <class Codec>
TeamStepResult<typename Codec::Key> team_step_on_file(const TeamStepRequest<Codec>& request) {
    using Key = typename Codec::Key;
    TeamStepResult<Key> result;
    PagedTable& table = *request.table;
    const PagedRows<Codec>& rows = *request.rows;
    const TeamRoom& room = *request.room;
    const std::int64_t lo = request.lo;
    const std::int64_t hi = request.hi;
    const bool first = request.first;
    const sort_engine::StopCounts<Key> none;
    const sort_engine::StopCounts<Key>& known = request.known != nullptr ? *request.known : none;
    const HalvesToCount& wanted = request.wanted;
    sort_engine::StopCounts<Key>& left_next = result.left_next;
    sort_engine::StopCounts<Key>& right_next = result.right_next;
    std::int64_t& i_out = result.i;
    std::int64_t& j_out = result.j;
    using sort_engine::Range;
    using sort_engine::StopCounts;
    const std::int64_t row_bytes = table.row_bytes();
    const TeamShape shape = team_shape(hi - lo + 1, row_bytes, request.main_page_rows, room);
    const int threads = shape.threads;
    if (threads < 2)
        return result;
    const std::int64_t mid = lo + (hi - lo) / 2;
    const Key pivot = rows.key(mid);
    table.set_stop_row(mid); // before the team's tables take it
    StopCounts<Key> own_counts;
    const bool count_now = !known.hold(lo, hi, pivot);
    const StopCounts<Key>& counts = count_now ? own_counts : known;
    TeamPages team;
    std::vector<Range> starts;
    std::vector<std::int64_t> marks_at; // where each share's marks start
    try {
        starts.resize(static_cast<std::size_t>(threads) * 4);
        marks_at.assign(static_cast<std::size_t>(threads) * 4 + 1, 0);
    } catch (...) {
        return result;
    }
    if ((count_now && !own_counts.make(lo, hi, pivot)) ||
        !team.make(table, request.input, request.output, room, shape))
        return result;
    // On failure from here on, the caller sees the failed table; the parts
    // it is given are empty.
    result.made = true;
    i_out = hi + 1;
    j_out = hi;
    if (table.flush_all() != 0)
        return result;

    // The counts, read a piece at a time into each thread's piece of room.
    const std::int64_t piece_rows = shape.piece_bytes / row_bytes;
    const std::int64_t pieces = count_now ? (hi - lo + piece_rows) / piece_rows : 0;
    std::atomic<bool> unread{false};
    std::atomic<int> next_thread{0};
    const auto thread_index = [&] { return next_thread.fetch_add(1); };
    for_each_task_with(threads, pieces, thread_index, [&](std::int64_t k, int index) {
        unsigned char* buffer = room.area + static_cast<std::size_t>(index) *
                                                static_cast<std::size_t>(shape.piece_bytes);
        const std::int64_t from = lo + k * piece_rows;
        const std::int64_t n = std::min(piece_rows, hi + 1 - from);
        if (unread.load(std::memory_order_relaxed) || table.read_rows_here(from, n, buffer) != 0) {
            unread = true;
            return;
        }
        const BufferKeys<Codec> keys{buffer, from, static_cast<std::size_t>(row_bytes),
                                     rows.key_offset, rows.codec};
        own_counts.add(keys, from, from + n);
    });
    table.note_read(unread, pieces > 0 ? (hi - lo + 1) * row_bytes : 0);
    if (unread)
        return result;
    if (count_now)
        own_counts.finish();

    const std::int64_t total_right = counts.total_right();
    std::int64_t sure = 0;
    for (std::int64_t b = 0; b <= counts.blocks; ++b) {
        const std::int64_t left = counts.left_before[static_cast<std::size_t>(b)];
        const std::int64_t right = total_right - counts.right_before[static_cast<std::size_t>(b)];
        sure = std::max(sure, std::min(left, right));
    }
    const std::int64_t pairs = std::max<std::int64_t>(sure - 1, 0);
    const std::int64_t shares =
        pairs == 0 ? 0 : std::min<std::int64_t>(threads * 4, pairs / 1024 + 1);

    // The last sure pair and the serial scans between it, in the main pages.
    std::int64_t last_left = lo - 1;
    std::int64_t last_right = hi + 1;
    if (sure > 0) {
        last_left = counts.find_left(rows, sure - 1);
        last_right = counts.find_right(rows, sure - 1);
        rows.swap(last_left, last_right);
    }
    std::int64_t i = last_left + 1;
    std::int64_t j = last_right - 1;
    if (i <= j)
        sort_engine::partition_blocks<256>(rows, pivot, i, j, i, j); // i..j are untouched

    // The key a position will hold once the other exchanges are made: a stop
    // outside the last pair takes the key of the stop of the same rank.
    auto key_after = [&](std::int64_t m) {
        const Key k = rows.key(m);
        if (m < last_left && !(k < pivot))
            return rows.key(counts.find_right(rows, counts.left_stops_before(rows, m)));
        if (m > last_right && !(pivot < k))
            return rows.key(counts.find_left(rows, counts.right_stops_after(rows, m)));
        return k;
    };
    const sort_engine::HalvesWanted want = wanted.wanted(wanted.context, i, j);
    const bool count_left =
        want.left && lo < j && left_next.make(lo, j, key_after(lo + (j - lo) / 2));
    const bool count_right =
        want.right && i < hi && right_next.make(i, hi, key_after(i + (hi - i) / 2));
    if (table.flush_all() != 0)
        return result;
    // Counts the halves' stops in from..to-1, whose keys are final, read
    // through a thread's own pages.
    auto count_final = [&](const PagedRows<Codec>& own, std::int64_t from, std::int64_t to) {
        if (count_left)
            left_next.add(own, from, std::min(to, j + 1));
        if (count_right)
            right_next.add(own, std::max(from, i), to);
    };

    // The shares, each thread through its own pages: first every share's
    // first stops, read while no stop outside the last pair has moved,
    // then the exchanges, each share writing only its own pieces.
    auto share_begin = [&](std::int64_t s) { return pairs * s / shares; };
    next_thread = 0;
    for_each_task_with(threads, shares, thread_index, [&](std::int64_t s, int index) {
        const PagedRows<Codec> own{&team[index], rows.key_offset, rows.codec};
        starts[static_cast<std::size_t>(s)] = {counts.find_left(own, share_begin(s)),
                                               counts.find_right(own, share_begin(s))};
    });
    team.gather_into(table); // nothing written: no share has limits yet
    // Where each share's marks start, in the room after the pieces.
    std::uint64_t* const marks = shape.marks(room);
    for (std::int64_t s = 0; s < shares; ++s) {
        const auto [start, left_end, right_end] =
            sort_engine::share_walk(starts, s, shares, last_left, last_right);
        marks_at[static_cast<std::size_t>(s + 1)] = marks_at[static_cast<std::size_t>(s)] +
                                                    team[0].mark_words(start.lo, left_end - 1) +
                                                    team[0].mark_words(right_end + 1, start.hi);
    }
    // One more task counts the positions from the last left stop to the
    // last right one (all of them, without shares).
    next_thread = 0;
    for_each_task_with(threads, shares + 1, thread_index, [&](std::int64_t s, int index) {
        PagedTable& pages = team[index];
        const PagedRows<Codec> own{&pages, rows.key_offset, rows.codec};
        if (s == shares) {
            if (count_left || count_right) {
                count_final(own, shares == 0 ? lo : last_left,
                            shares == 0 ? hi + 1 : last_right + 1);
                pages.flush_all();
            }
            return;
        }
        const auto [start, left_end, right_end] =
            sort_engine::share_walk(starts, s, shares, last_left, last_right);
        pages.limit_writes(start.lo, left_end - 1, right_end + 1, start.hi,
                           marks + marks_at[static_cast<std::size_t>(s)]);
        // The positions before the first stops hold none: their keys are
        // final already. They are counted first, while these pages still
        // hold them as they stand (a page written back holds only this
        // share's rows on the output, and is read from there again).
        if (s == 0) {
            count_final(own, lo, start.lo);
            count_final(own, start.hi + 1, hi + 1);
        }
        const Range pair = sort_engine::exchange_pairs(
            own, pivot, start.lo, left_end, start.hi, right_end,
            share_begin(s + 1) - share_begin(s),
            [&](std::int64_t from, std::int64_t to) { count_final(own, from, to); });
        pages.flush_all();
        // The walks end at their last pair; on the first step the rows
        // after it, which no exchange touched, may still be in the input.
        if (first) {
            (void)pages.copy_rows_from_input(pair.lo + 1, left_end - pair.lo - 1);
            (void)pages.copy_rows_from_input(right_end + 1, pair.hi - right_end - 1);
        }
        pages.limit_writes(0, -1, 0, -1, nullptr);
    });
    team.gather_into(table);
    if (table.failed())
        return result;
    if (count_left)
        left_next.finish();
    if (count_right)
        right_next.finish();

    if (first) {
        // The rows before the first stops at either end were read by nobody.
        const std::int64_t left_from = shares > 0 ? starts[0].lo : std::max(lo, last_left);
        const std::int64_t right_to = shares > 0 ? starts[0].hi : std::min(hi, last_right);
        if (table.copy_rows_from_input(lo, left_from - lo) != 0 ||
            table.copy_rows_from_input(right_to + 1, hi - right_to) != 0)
            return result;
        table.mark_all_on_output();
    }
    i_out = i;
    j_out = j;
    return result;
}

template TeamStepResult<DoubleKey::Key>
team_step_on_file(const TeamStepRequest<DoubleKey>& request);
template TeamStepResult<LongKey::Key> team_step_on_file(const TeamStepRequest<LongKey>& request);

} // namespace out_of_core

} // namespace zav_sort
