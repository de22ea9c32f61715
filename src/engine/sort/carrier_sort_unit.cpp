// The sorts of some of the carriers of carrier_list.h: the build compiles
// this unit ZAV_CARRIER_UNITS times, as unit ZAV_CARRIER_UNIT = 0, 1, ...,
// and unit u compiles the carriers at places u, u + ZAV_CARRIER_UNITS and
// u + 2 ZAV_CARRIER_UNITS of the list, so that the carriers compile in
// parallel, each once.
#include "engine/sort/carrier_sort.h"

#include "engine/sort/key_passes.h"
#include "engine/sort/presorted.h"
#include "engine/sort/radix_sort.h"
#include "engine/sort/scheduler.h"

namespace zav_sort {

#if !defined(ZAV_CARRIER_UNIT) || !defined(ZAV_CARRIER_UNITS)
#error "ZAV_CARRIER_UNIT and ZAV_CARRIER_UNITS are set by the build"
#endif
static_assert(3 * ZAV_CARRIER_UNITS >= sort_engine::SortCarriers::size,
              "too few units for the carriers of carrier_list.h");

namespace sort_engine {

namespace {

// Tables from this many rows are tested for distinct keys, on every thread
// count: the test and the radix sort together are faster than the parallel
// procedure from one thread to many.
constexpr std::int64_t radix_minimum = 1 << 12;

} // namespace

template <class A>
void sort_carrier(const A& a, const SortContext& context, const FinalRows& final_rows) {
    const std::int64_t rows = context.table_rows;
    const int threads = context.threads;
    const Shape shape = shape_of(a, rows, threads);
    if (shape == Shape::StrictlyAscending)
        return;
    if (shape == Shape::StrictlyDescending) {
        reverse_rows(a, rows, threads);
        return;
    }
    // A tie that the test finds is kept, so that the parts that hold it
    // need no test of their own. The test's last pass also counts the radix
    // sort's first split.
    KnownTie tie;
    KeyBounds bounds;
    radix_detail::CountedSplit<KeysOf<A>> first{a.keys(), 0, rows, threads};
    if (!context.tree_from_start && rows >= radix_minimum &&
        keys_known_distinct(a.keys(), rows, threads, context.memory, tie, &bounds, &first)) {
        radix_sort(a, rows, threads, final_rows, bounds, &first);
        return;
    }
    SortContext with_tie = context;
    with_tie.tie = tie;
    sort_parallel(a, rows, with_tie, final_rows);
}

template <class A>
void radix_sort_carrier(const A& a, std::int64_t rows, int threads, const KeyBounds& known) {
    radix_sort(a, rows, threads, {}, known);
}

// Instantiating CarrierSorts<K> compiles the sorts of carrier K, or nothing
// for a place past the end of the list: its members, which the instantiation
// compiles, give their addresses, so the sorts are compiled here for the
// callers in other units.
template <int K, bool Listed = (K < SortCarriers::size)> struct CarrierSorts {
    using A = SortCarriers::At<K>;
    static auto whole_sort() { return &sort_carrier<A>; }
    static auto radix_sort() { return &radix_sort_carrier<A>; }
};
template <int K> struct CarrierSorts<K, false> {};

template struct CarrierSorts<ZAV_CARRIER_UNIT>;
template struct CarrierSorts<ZAV_CARRIER_UNIT + ZAV_CARRIER_UNITS>;
template struct CarrierSorts<ZAV_CARRIER_UNIT + 2 * ZAV_CARRIER_UNITS>;

} // namespace sort_engine

} // namespace zav_sort
