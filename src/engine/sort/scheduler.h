// Sorting a whole carrier on several threads.
//
// The first parts are split by teams: the whole table by all threads, then
// each half by a share of the threads proportional to its size, and so on
// until a team is one thread. From there every thread works from a shared
// list of pending parts: it partitions a part, hands the right half to the
// list when it is large and keeps the left one, and the list gives out its
// leftmost part first. The table is thus finished from the left, which lets
// the rows be written while the rest still sorts. Parts never overlap, so
// the order in which they are sorted does not change the result. Every part
// carries its leeway of badly splitting steps (serial_sort.h), whichever thread
// takes it; a part that runs out is finished with tree-driven steps on the
// thread that holds it.
//
// A chain of tree steps is one thread's, but the larger parts it splits off
// go to the list as it goes, for the other threads.
//
// When the caller wants to hear of final rows (final_rows.h), each part is
// told once sorted, and so are the rows between the two halves of a step,
// which no later step touches.
//
// Recursion is bounded everywhere: a team splits at most threads - 1 times,
// the list holds disjoint parts larger than a cut-off, so its length is
// bounded by rows / cut-off, and the serial sort recurses on smaller parts.
#pragma once

#include "engine/sort/final_rows.h"
#include "engine/sort/parallel_partition.h"
#include "engine/sort/partition.h"
#include "engine/sort/serial_sort.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zav_sort {

namespace sort_engine {

// A part with what is left of its leeway of badly splitting steps.
struct Part {
    Range range;
    int leeway;
};

template <class A> struct SortPool {
    const A& a;
    SortContext context;
    std::int64_t cutoff; // parts up to this size are sorted serially
    FinalRows final_rows;
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Part> pending;       // disjoint parts larger than cutoff, a heap by first row
    std::vector<std::thread> joined; // team threads, joined at the end
    int busy = 0;                    // threads sorting a part from the list
    int teams = 1;                   // threads still splitting with a team

    static constexpr std::int64_t team_minimum = 1 << 16;

    bool finished() const { return pending.empty() && busy == 0 && teams == 0; }

    // The heap's order: the leftmost part comes first.
    static bool further_right(const Part& x, const Part& y) { return x.range.lo > y.range.lo; }

    void push(Part p) {
        std::lock_guard<std::mutex> hold(mutex);
        pending.push_back(p); // capacity reserved for every disjoint part
        std::push_heap(pending.begin(), pending.end(), further_right);
        wake.notify_one();
    }

    // The parts that the chains of tree steps of one serial sort handed to
    // the list, so that the rest of its rows can be told final at its end.
    struct Handed {
        SortPool* pool;
        std::vector<Range> parts;

        static bool take(void* context, std::int64_t lo, std::int64_t hi, int leeway) {
            auto* handed = static_cast<Handed*>(context);
            try {
                handed->parts.push_back(Range{lo, hi});
            } catch (const std::bad_alloc&) {
                return false;
            }
            handed->pool->push(Part{Range{lo, hi}, leeway});
            return true;
        }
        PartSink sink() { return PartSink{this, &take, pool->cutoff + 1}; }

        // Rows lo..hi less the parts handed out are final.
        void tell_rest(std::int64_t lo, std::int64_t hi) {
            std::sort(parts.begin(), parts.end(),
                      [](const Range& x, const Range& y) { return x.lo < y.lo; });
            std::int64_t from = lo;
            for (const Range& part : parts) {
                pool->final_rows(from, part.lo);
                from = part.hi + 1;
            }
            pool->final_rows(from, hi + 1);
        }
    };

    // Sorts lo..hi to the end on this thread, but for the larger parts that
    // its chains of tree steps split off: those go to the list, for the
    // threads that wait (the list holds disjoint parts larger than cutoff,
    // and so are they).
    void finish(std::int64_t lo, std::int64_t hi, int leeway) {
        Handed handed{this, {}};
        sort_serial(a, lo, hi, leeway, context, handed.sink());
        handed.tell_rest(lo, hi);
    }

    // Hands a part to the list, or sorts it at once when it is small.
    void hand_out(Part p) {
        if (p.range.hi - p.range.lo + 1 > cutoff)
            push(p);
        else
            finish(p.range.lo, p.range.hi, p.leeway);
    }

    // One part, down to parts of at most cutoff rows, handing right halves out.
    void sort_part(Part p) {
        std::int64_t lo = p.range.lo;
        std::int64_t hi = p.range.hi;
        int leeway = p.leeway;
        while (hi - lo + 1 > cutoff && leeway > 0) {
            std::int64_t i = lo;
            std::int64_t j = hi;
            partition(a, lo, hi, i, j);
            final_rows(j + 1, i);
            leeway = context.after_step(leeway, lo, hi, i, j);
            hand_out(Part{Range{i, hi}, leeway});
            hi = j;
        }
        finish(lo, hi, leeway);
    }

    void team_done() {
        std::lock_guard<std::mutex> hold(mutex);
        --teams;
        if (finished())
            wake.notify_all();
    }

    void work() {
        std::unique_lock<std::mutex> hold(mutex);
        for (;;) {
            wake.wait(hold, [this] { return !pending.empty() || finished(); });
            if (pending.empty())
                break; // every part is sorted
            std::pop_heap(pending.begin(), pending.end(), further_right);
            const Part p = pending.back();
            pending.pop_back();
            ++busy;
            hold.unlock();
            sort_part(p);
            hold.lock();
            --busy;
            if (finished())
                wake.notify_all();
        }
    }

    // The threads of a team of `threads` that take the left half lo..j of a
    // step of lo..hi, in proportion to its rows, one at least on each side.
    static int left_share(int threads, Range r, std::int64_t i, std::int64_t j) {
        const std::int64_t left_rows = std::max<std::int64_t>(0, j - r.lo + 1);
        const std::int64_t both = left_rows + std::max<std::int64_t>(0, r.hi - i + 1);
        return static_cast<int>(std::clamp<std::int64_t>(
            (threads * left_rows + both / 2) / std::max<std::int64_t>(both, 1), 1, threads - 1));
    }

    // Whether a team of `threads` splits a part of `rows` rows.
    static bool team_splits(int threads, std::int64_t rows, int leeway) {
        return threads > 1 && rows >= team_minimum && leeway > 0;
    }

    // Splits part p with a team of `threads` threads, this one included. The
    // left half of each split goes to a new thread with its share of the team;
    // this thread goes on with the right half. Each step counts the stops of
    // the halves that will be split by a team again, so that their steps need
    // not. The depth of the loop is bounded by the team size, which shrinks at
    // every turn.
    void split_with_team(Part p, int threads, StopCounts<typename A::Key> counts) {
        Range r = p.range;
        int leeway = p.leeway;
        while (team_splits(threads, r.hi - r.lo + 1, leeway)) {
            std::int64_t i = r.lo;
            std::int64_t j = r.hi;
            StopCounts<typename A::Key> left_counts;
            StopCounts<typename A::Key> right_counts;
            auto wanted = [&](std::int64_t si, std::int64_t sj) {
                const int after = context.after_step(leeway, r.lo, r.hi, si, sj);
                const int left = left_share(threads, r, si, sj);
                return HalvesWanted{team_splits(left, sj - r.lo + 1, after),
                                    team_splits(threads - left, r.hi - si + 1, after)};
            };
            if (!partition_parallel(a, r.lo, r.hi, threads, i, j, counts, wanted, left_counts,
                                    right_counts))
                partition(a, r.lo, r.hi, i, j);
            final_rows(j + 1, i);
            const int left_threads = left_share(threads, r, i, j);
            leeway = context.after_step(leeway, r.lo, r.hi, i, j);
            const Range left{r.lo, j};
            if (!start_team(Part{left, leeway}, left_threads, std::move(left_counts)))
                hand_out(Part{left, leeway});
            r = Range{i, r.hi};
            threads -= left_threads;
            counts = std::move(right_counts);
        }
        if (r.lo < r.hi)
            hand_out(Part{r, leeway});
        else
            final_rows(r.lo, r.hi + 1); // one row or none
    }

    // Starts a thread that splits `p` with a team of `threads`, then works
    // from the list. false when no thread could be started.
    bool start_team(Part p, int threads, StopCounts<typename A::Key> counts) {
        std::lock_guard<std::mutex> hold(mutex);
        if (joined.size() == joined.capacity())
            return false;
        try {
            joined.emplace_back([this, p, threads, counts = std::move(counts)]() mutable {
                split_with_team(p, threads, std::move(counts));
                team_done();
                work();
            });
        } catch (const std::system_error&) {
            return false;
        } catch (const std::bad_alloc&) {
            return false;
        }
        ++teams;
        return true;
    }
};

template <class A>
void sort_parallel(const A& a, std::int64_t rows, const SortContext& context,
                   const FinalRows& final_rows = {}) {
    const int threads = context.threads;
    const int leeway = context.leeway(rows);
    if (threads <= 1 || rows < SortPool<A>::team_minimum) {
        sort_serial(a, 0, rows - 1, leeway, context);
        return;
    }
    const std::int64_t cutoff = std::max<std::int64_t>(4096, rows / (threads * 64));
    SortPool<A> pool{a, context, cutoff, final_rows, {}, {}, {}, {}};
    try {
        pool.pending.reserve(static_cast<std::size_t>(rows / cutoff + 2));
        pool.joined.reserve(static_cast<std::size_t>(threads));
    } catch (const std::bad_alloc&) {
        sort_serial(a, 0, rows - 1, leeway, context);
        return;
    }
    pool.split_with_team(Part{Range{0, rows - 1}, leeway}, threads, {});
    pool.team_done();
    pool.work();
    // Nothing is left to sort, so no more team threads can start.
    for (std::thread& thread : pool.joined)
        thread.join();
}

} // namespace sort_engine

} // namespace zav_sort
