// The carriers the sort is compiled for, in one list: the width switch of the
// whole sort and the radix sort's own switch both pick from it, and each
// carrier's sort is compiled in a unit of its own (carrier_sort_unit.cpp)
// by its place in the list.
//
// Rows of the common widths get an exchange of fixed size: 1 to 3, 4, 5, 6
// or 8 doubles (rows of doubles are whole multiples of 8 bytes, so 4, 12 and
// 20 bytes exist only for longs); 1 to 6, 8, 10, 12 or 16 longs. Other
// widths, up to the widest exchanged in place, go through rows of any width,
// and wider ones through (key, row) entries. The library's other kinds
// (key_codec.h) have rows of 1 or 2 numbers of 8 bytes and of 2 floats of 4
// fixed, and any other width through rows of any width; unsigned 32-bit
// integers take the carriers of longs.
//
// With ZAV_SORT_FEW_CARRIERS (a development build, for quick rebuilds while
// working on a kernel) only the rows of any width and the entries are
// compiled; every width then takes the rows of any width, with the same
// bytes.
#pragma once

#include "engine/sort/carriers.h"

#include <cstddef>
#include <tuple>
#include <type_traits>

namespace zav_sort {

namespace sort_engine {

template <class... Carrier> struct CarrierList {
    static constexpr int size = static_cast<int>(sizeof...(Carrier));
    template <int K> using At = std::tuple_element_t<K, std::tuple<Carrier...>>;
};

#if defined(ZAV_SORT_FEW_CARRIERS)
using SortCarriers =
    CarrierList<AnyRows<DoubleKey>, AnyRows<LongKey>, Entries, AnyRows<Int64Key>, AnyRows<FloatKey>,
                AnyRows<NarrowIntegerKey<std::uint8_t>>, AnyRows<NarrowIntegerKey<std::uint16_t>>>;
#else
using SortCarriers =
    CarrierList<FixedRows<8, DoubleKey>, FixedRows<16, DoubleKey>, FixedRows<24, DoubleKey>,
                FixedRows<32, DoubleKey>, FixedRows<40, DoubleKey>, FixedRows<48, DoubleKey>,
                FixedRows<64, DoubleKey>, AnyRows<DoubleKey>, FixedRows<4, LongKey>,
                FixedRows<8, LongKey>, FixedRows<12, LongKey>, FixedRows<16, LongKey>,
                FixedRows<20, LongKey>, FixedRows<24, LongKey>, FixedRows<32, LongKey>,
                FixedRows<40, LongKey>, FixedRows<48, LongKey>, FixedRows<64, LongKey>,
                AnyRows<LongKey>, Entries, FixedRows<8, Int64Key>, FixedRows<16, Int64Key>,
                AnyRows<Int64Key>, FixedRows<8, FloatKey>, AnyRows<FloatKey>,
                AnyRows<NarrowIntegerKey<std::uint8_t>>, AnyRows<NarrowIntegerKey<std::uint16_t>>>;
#endif

// The fixed width of a carrier of rows of `Codec`'s keys, or 0.
template <class A, class Codec> constexpr std::size_t fixed_width = 0;
template <std::size_t Width, class Codec>
constexpr std::size_t fixed_width<FixedRows<Width, Codec>, Codec> = Width;

// Calls visit(carrier) with the listed carrier of rows of `row_bytes` bytes
// at `base` whose keys lie at `key_offset`: the one of fixed width when the
// list has it, else the one of any width.
template <class Codec, class Visit, class... Carrier>
void visit_rows(CarrierList<Carrier...>, unsigned char* base, std::size_t row_bytes,
                std::size_t key_offset, Codec codec, const Visit& visit) {
    const bool fixed = ([&] {
        if constexpr (fixed_width<Carrier, Codec> != 0) {
            if (row_bytes == fixed_width<Carrier, Codec>) {
                visit(Carrier{base, key_offset, codec});
                return true;
            }
        }
        return false;
    }() || ...);
    if (!fixed)
        visit(AnyRows<Codec>{base, row_bytes, key_offset, codec});
}

template <class Codec, class Visit>
void visit_rows(unsigned char* base, std::size_t row_bytes, std::size_t key_offset, Codec codec,
                const Visit& visit) {
    visit_rows(SortCarriers{}, base, row_bytes, key_offset, codec, visit);
}

} // namespace sort_engine

} // namespace zav_sort
