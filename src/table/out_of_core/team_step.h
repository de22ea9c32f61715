// One step of a part on file by a team of threads, with exactly the
// exchanges of the serial step: the team step of the sort in memory
// (sort/parallel_partition.h), its rows read and written through pages of
// its own on every thread.
//
// Why it leaves the serial step's bytes: see team_step.cpp.
#pragma once

#include "../sort/parallel_partition.h"
#include "paged_table.h"

#include <cstdint>
#include <cstdio>

namespace out_of_core {

// The room of the team: `area` shared out among the threads, a piece each.
struct TeamRoom {
    unsigned char* area = nullptr;
    std::int64_t bytes = 0;
    int threads = 1;
    std::int64_t piece_bytes() const { return bytes / threads; }
};

// Whether a team step is worth making for a part of `rows` rows and can be
// made in `room`: several threads, a part of many blocks of stops, and a
// piece of room that holds a few pages of rows.
inline bool team_step_fits(std::int64_t rows, std::int64_t row_bytes, const TeamRoom& room) {
    return room.threads > 1 && rows >= 16384 && room.piece_bytes() >= 8 * row_bytes;
}

// Which halves of a step to count for their own steps: a plain callback.
struct HalvesToCount {
    sort_engine::HalvesWanted (*wanted)(const void* context, std::int64_t i, std::int64_t j);
    const void* context;
};

// One step of lo..hi on file by the team, its pivot the key of the middle
// row; `first` says that this is the whole table's first step, whose rows
// are still in the input. `known` may hold the part's stops for its pivot,
// counted by the step before; else they are counted first.
// wanted(context, i, j) tells, once the step knows its halves lo..j and
// i..hi, which of them to count into left_next and right_next, as the walks
// make their rows final (as in memory). Returns false, having changed nothing, when the team's
// bookkeeping cannot be had (the caller then makes the serial step); else
// the step is done, or the table has failed, and i, j are set.
template <class Codec>
bool team_step_on_file(PagedTable& table, const PagedRows<Codec>& rows, std::FILE* input,
                       std::FILE* output, std::int64_t main_page_rows, const TeamRoom& room,
                       std::int64_t lo, std::int64_t hi, bool first, std::int64_t& i_out,
                       std::int64_t& j_out,
                       const sort_engine::StopCounts<typename Codec::Key>& known,
                       const HalvesToCount& wanted,
                       sort_engine::StopCounts<typename Codec::Key>& left_next,
                       sort_engine::StopCounts<typename Codec::Key>& right_next);

} // namespace out_of_core
