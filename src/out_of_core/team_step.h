// One step of a part on file by a team of threads, with exactly the
// exchanges of the serial step: the team step of the sort in memory
// (sort/parallel_partition.h), its rows read and written through pages of
// its own on every thread.
//
// Why it leaves the serial step's bytes: see team_step.cpp.
#pragma once

#include "engine/sort/parallel_partition.h"
#include "out_of_core/paged_table.h"

#include <cstdint>
#include <cstdio>

namespace zav_sort {

namespace out_of_core {

// The room of the team: `area`, `bytes` long, for up to `threads` threads.
struct TeamRoom {
    unsigned char* area = nullptr;
    std::int64_t bytes = 0;
    int threads = 1;
};

// How a team step of a part of `rows` rows shares out its room: a piece for
// each of `threads` threads, with `slots` pages of `page_rows` rows (no
// larger than main's pages, so that each lives in one place, and at least
// 16 KiB or main's where rows allow, at least four to a piece when the
// piece was worked out), and after the pieces the marks of the pages each
// share writes (a bit a page of the part, and a few words a share). As many
// threads as the room holds pieces of such pages take part; `threads` is 1
// when no team fits.
struct TeamShape {
    int threads = 1;
    std::int64_t page_rows = 1;
    int slots = 2;
    std::int64_t piece_bytes = 0;
    std::int64_t mark_words = 0; // the room for marks after the pieces
    std::uint64_t* marks(const TeamRoom& room) const {
        return reinterpret_cast<std::uint64_t*>(room.area + threads * piece_bytes);
    }
};
TeamShape team_shape(std::int64_t rows, std::int64_t row_bytes, std::int64_t main_page_rows,
                     const TeamRoom& room);

// The most threads of a team step in `room_bytes` (of `threads`), whatever
// the part, and the bytes that their tables and lists may take beside the
// room.
int team_threads_most(std::int64_t room_bytes, std::int64_t row_bytes, std::int64_t main_page_rows,
                      int threads);
std::int64_t team_bookkeeping_bytes(std::int64_t room_bytes, std::int64_t row_bytes,
                                    std::int64_t main_page_rows, int threads);

// Whether a team step is worth making for a part of `rows` rows and can be
// made in `room`: several threads, a part of many blocks of stops.
inline bool team_step_fits(std::int64_t rows, std::int64_t row_bytes, std::int64_t main_page_rows,
                           const TeamRoom& room) {
    return room.threads > 1 && rows >= 16384 &&
           team_shape(rows, row_bytes, main_page_rows, room).threads > 1;
}

// Which halves of a step to count for their own steps: a plain callback.
struct HalvesToCount {
    sort_engine::HalvesWanted (*wanted)(const void* context, std::int64_t i, std::int64_t j);
    const void* context;
};

// One step of lo..hi on file by the team, its pivot the key of the middle
// row, on `table` (seen through `rows`), whose rows live in `input` and
// `output`, beside main pages of `main_page_rows` rows; `first` says that
// this is the whole table's first step, whose rows are still in the input.
// `known` may hold the part's stops for its pivot, counted by the step
// before (null or not holding them: they are counted first).
// wanted(context, i, j) tells, once the step knows its halves lo..j and
// i..hi, which of them to count for their own steps, as the walks make
// their rows final (as in memory).
template <class Codec> struct TeamStepRequest {
    PagedTable* table = nullptr;
    const PagedRows<Codec>* rows = nullptr;
    std::FILE* input = nullptr;
    std::FILE* output = nullptr;
    std::int64_t main_page_rows = 1;
    const TeamRoom* room = nullptr;
    std::int64_t lo = 0;
    std::int64_t hi = -1;
    bool first = false;
    const sort_engine::StopCounts<typename Codec::Key>* known = nullptr;
    HalvesToCount wanted{};
};

// What the step did: `made` is false, with nothing changed, when the team's
// bookkeeping could not be had (the caller then makes the serial step);
// else the step is done, or the table has failed, and the parts are lo..j
// and i..hi (both empty on failure), with the stops of the halves that were
// asked for.
template <class Key> struct TeamStepResult {
    bool made = false;
    std::int64_t i = 0;
    std::int64_t j = -1;
    sort_engine::StopCounts<Key> left_next;
    sort_engine::StopCounts<Key> right_next;
};

template <class Codec>
TeamStepResult<typename Codec::Key> team_step_on_file(const TeamStepRequest<Codec>& request);

} // namespace out_of_core

} // namespace zav_sort
