// The duplicate test and the radix sort of distinct keys. The duplicate test
// must never call a table with two equal keys distinct (one pair anywhere,
// -0.0 with +0.0, two NaNs of different payloads), whatever the thread count
// or the memory it may use; the radix sort must give exactly the plain
// procedure's bytes on tables with distinct keys, on rows of every width and
// on (key, row) entries.
#include "engine/fast_sort.h"
#include "engine/sort/carrier_sort.h"
#include "engine/sort/distinct_keys.h"
#include "engine/sort/key_codec.h"
#include "engine/sort/memory_budget.h"
#include "engine/sort/radix_sort.h"
#include "job/table_sort.h"
#include "plain_sort.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

using namespace zav_sort;

namespace {

constexpr int thread_counts[] = {1, 2, 3, 4, 16};

// How the distinct keys are drawn.
enum class Spread {
    AnyBits,  // any bit pattern of the element
    Shuffled, // evenly spaced values in random order
    Narrow,   // doubles in [-2048, 2048) (few exponents); longs near zero
};
constexpr Spread spreads[] = {Spread::AnyBits, Spread::Shuffled, Spread::Narrow};

struct DistinctCase {
    ElementKind kind;
    Direction direction;
    Spread spread;
    std::int64_t rows;
    std::int64_t nsl;
    std::int64_t kc;
    std::uint64_t seed;
};

std::string describe(const DistinctCase& c) {
    return std::string(c.kind == ElementKind::Double ? "double" : "long") +
           (c.direction == Direction::Ascending ? " asc" : " desc") +
           " spread=" + std::to_string(static_cast<int>(c.spread)) +
           " rows=" + std::to_string(c.rows) + " nsl=" + std::to_string(c.nsl) +
           " kc=" + std::to_string(c.kc) + " seed=" + std::to_string(c.seed);
}

// The key's bits as the sort compares them: one NaN, one zero.
std::uint64_t same_under_before(std::uint64_t bits, ElementKind kind) {
    if (kind == ElementKind::Long)
        return bits & 0xffffffffU;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (std::isnan(value))
        return 0x7ff8000000000000ULL;
    return value == 0.0 ? 0 : bits;
}

std::uint64_t draw_bits(const DistinctCase& c, std::int64_t r, std::mt19937_64& random) {
    const bool doubles = c.kind == ElementKind::Double;
    switch (c.spread) {
    case Spread::AnyBits:
        return doubles ? random() : random() & 0xffffffffU;
    case Spread::Shuffled:
        if (doubles) {
            const double value = static_cast<double>(r * 3 - c.rows);
            std::uint64_t bits;
            std::memcpy(&bits, &value, sizeof bits);
            return bits;
        }
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(r * 3 - c.rows));
    case Spread::Narrow:
        if (doubles) {
            const double value = std::ldexp(static_cast<double>(random() >> 11), -41) - 2048.0;
            std::uint64_t bits;
            std::memcpy(&bits, &value, sizeof bits);
            return bits;
        }
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(random() % 4000000) - 2000000);
    }
    return 0;
}

// A hash of all 64 bits of a key. The standard one keeps only the low bits
// where size_t has 32, and the bits of small whole doubles are all zero
// there, which makes the set of taken keys one long chain on 32-bit hosts.
struct AllBitsHash {
    std::size_t operator()(std::uint64_t bits) const {
        bits ^= bits >> 33;
        bits *= 0xff51afd7ed558ccdULL;
        bits ^= bits >> 33;
        return static_cast<std::size_t>(bits);
    }
};

// Keys pairwise distinct under "before"; doubles get one NaN (with a payload)
// and one zero of either sign, at random rows.
std::vector<std::uint64_t> distinct_keys(const DistinctCase& c, std::mt19937_64& random) {
    std::vector<std::uint64_t> keys;
    std::unordered_set<std::uint64_t, AllBitsHash> taken;
    if (c.kind == ElementKind::Double && c.rows >= 2) {
        const double nan = nan_with_payload(random(), random() % 2 == 0);
        const double zero = random() % 2 == 0 ? -0.0 : 0.0;
        for (double special : {nan, zero}) {
            std::uint64_t bits;
            std::memcpy(&bits, &special, sizeof bits);
            keys.push_back(bits);
            taken.insert(same_under_before(bits, c.kind));
        }
    }
    for (std::int64_t r = 0; static_cast<std::int64_t>(keys.size()) < c.rows; ++r) {
        const std::uint64_t bits = draw_bits(c, r, random);
        if (taken.insert(same_under_before(bits, c.kind)).second)
            keys.push_back(bits);
    }
    keys.resize(static_cast<std::size_t>(c.rows));
    std::shuffle(keys.begin(), keys.end(), random);
    return keys;
}

ValueTable make_table(const DistinctCase& c, const std::vector<std::uint64_t>& keys,
                      std::mt19937_64& random) {
    ValueTable table;
    table.kind = c.kind;
    table.count = c.rows * c.nsl;
    const std::int64_t width = element_width(c.kind);
    table.data = allocate_table_bytes(static_cast<std::size_t>(table.count * width) + 1);
    for (std::int64_t r = 0; r < c.rows; ++r) {
        for (std::int64_t col = 0; col < c.nsl; ++col) {
            unsigned char* cell = table.data.get() + (r * c.nsl + col) * width;
            const std::uint64_t bits = col == c.kc ? keys[static_cast<std::size_t>(r)] : random();
            if (width == 8)
                store_le<std::uint64_t>(cell, bits);
            else
                store_le<std::uint32_t>(cell, static_cast<std::uint32_t>(bits));
        }
    }
    return table;
}

ValueTable copy_of(const ValueTable& table) {
    ValueTable copy;
    copy.kind = table.kind;
    copy.count = table.count;
    const std::size_t bytes = static_cast<std::size_t>(table.count * element_width(table.kind));
    copy.data = allocate_table_bytes(bytes + 1);
    std::memcpy(copy.data.get(), table.data.get(), bytes);
    return copy;
}

bool same_bytes(const ValueTable& a, const ValueTable& b) {
    return a.count == b.count &&
           std::memcmp(a.data.get(), b.data.get(),
                       static_cast<std::size_t>(a.count * element_width(a.kind))) == 0;
}

// Calls work(codec) with the codec of the table's kind and the direction.
template <class Work> void with_codec(ElementKind kind, Direction direction, const Work& work) {
    const bool descending = direction == Direction::Descending;
    if (kind == ElementKind::Double)
        work(DoubleKey{descending ? ~0ULL : 0ULL});
    else
        work(LongKey{descending ? ~0U : 0U});
}

struct Layout {
    std::size_t row_bytes;
    std::size_t key_offset;
};
Layout layout_of(const DistinctCase& c) {
    const std::size_t width = static_cast<std::size_t>(element_width(c.kind));
    return {static_cast<std::size_t>(c.nsl) * width, static_cast<std::size_t>(c.kc) * width};
}

// Whether the duplicate test calls the keys distinct; when it does, the
// least and greatest key that it reports must be the true ones.
bool known_distinct(const ValueTable& table, const DistinctCase& c, int threads, std::size_t budget,
                    KnownTie* tie = nullptr, sort_engine::KeyBounds* bounds = nullptr) {
    const Layout at = layout_of(c);
    bool distinct = false;
    KnownTie found;
    sort_engine::KeyBounds reported;
    with_codec(c.kind, c.direction, [&](auto codec) {
        const sort_engine::RowKeys<decltype(codec)> keys{table.data.get(), at.row_bytes,
                                                         at.key_offset, codec};
        distinct = keys_known_distinct(keys, c.rows, threads, budget, found, &reported);
        if (distinct && c.rows >= 2) {
            std::uint64_t low = keys.key(0), high = low;
            for (std::int64_t r = 1; r < c.rows; ++r) {
                low = std::min<std::uint64_t>(low, keys.key(r));
                high = std::max<std::uint64_t>(high, keys.key(r));
            }
            EXPECT_TRUE(reported.known && reported.low == low && reported.high == high)
                << describe(c) << " threads=" << threads << ": bounds " << reported.low << ".."
                << reported.high << ", true " << low << ".." << high;
        }
    });
    if (tie != nullptr)
        *tie = found;
    if (bounds != nullptr)
        *bounds = reported;
    return distinct;
}

// The recoded key of row r, as the duplicate test reports a tie.
std::uint64_t recoded_key(const ValueTable& table, const DistinctCase& c, std::int64_t r) {
    const Layout at = layout_of(c);
    std::uint64_t key = 0;
    with_codec(c.kind, c.direction, [&](auto codec) {
        key = sort_engine::RowKeys<decltype(codec)>{table.data.get(), at.row_bytes, at.key_offset,
                                                    codec}
                  .key(r);
    });
    return key;
}

std::size_t budget_of(const DistinctCase& c) {
    return sort_memory_budget(c.rows * static_cast<std::int64_t>(layout_of(c).row_bytes));
}

// The radix sort of the rows in place and of (key, row) entries, each
// against the plain procedure, on every thread count.
void check_radix(const DistinctCase& c) {
    std::mt19937_64 random(c.seed);
    const ValueTable input = make_table(c, distinct_keys(c, random), random);
    ValueTable expected = copy_of(input);
    if (c.rows >= 2) {
        ASSERT_EQ(sort_rows(expected, 0, c.rows - 1, c.nsl, c.kc, c.direction), 0);
    }
    const Layout at = layout_of(c);
    for (int threads : thread_counts) {
        sort_engine::KeyBounds bounds;
        ASSERT_TRUE(known_distinct(input, c, threads, budget_of(c), nullptr, &bounds))
            << describe(c);
        ValueTable rows = copy_of(input);
        ValueTable gathered = copy_of(input);
        RowOrder order;
        order.rows = c.rows;
        order.entries.reset(new OrderEntry[static_cast<std::size_t>(c.rows) + 1]);
        with_codec(c.kind, c.direction, [&](auto codec) {
            radix_sort_rows(rows.data.get(), at.row_bytes, at.key_offset, codec, c.rows, threads,
                            bounds);
            for (std::int64_t r = 0; r < c.rows; ++r)
                order.entries[static_cast<std::size_t>(r)] = {
                    read_key(codec, input.data.get() + static_cast<std::size_t>(r) * at.row_bytes +
                                        at.key_offset),
                    static_cast<std::uint64_t>(r)};
        });
        radix_sort_entries(order.entries.get(), c.rows, threads);
        ASSERT_EQ(apply_row_order(gathered, c.nsl, order), 0);
        // As the whole sort does it: the test's last pass counts the first split.
        ValueTable counted = copy_of(input);
        with_codec(c.kind, c.direction, [&](auto codec) {
            using Carrier = sort_engine::AnyRows<decltype(codec)>;
            const Carrier carrier{counted.data.get(), at.row_bytes, at.key_offset, codec};
            radix_detail::CountedSplit<sort_engine::KeysOf<Carrier>> first{carrier.keys(), 0,
                                                                           c.rows, threads};
            KnownTie tie;
            sort_engine::KeyBounds key_bounds;
            ASSERT_TRUE(keys_known_distinct(carrier.keys(), c.rows, threads, budget_of(c), tie,
                                            &key_bounds, &first));
            radix_sort(carrier, c.rows, threads, {}, key_bounds, &first);
        });
        EXPECT_TRUE(same_bytes(rows, expected)) << describe(c) << " threads=" << threads;
        EXPECT_TRUE(same_bytes(gathered, expected))
            << describe(c) << " entries, threads=" << threads;
        EXPECT_TRUE(same_bytes(counted, expected))
            << describe(c) << " first split counted by the test, threads=" << threads;
    }
}

DistinctCase random_case(std::mt19937_64& cases, std::int64_t rows) {
    DistinctCase c;
    c.kind = cases() % 2 == 0 ? ElementKind::Double : ElementKind::Long;
    c.direction = cases() % 2 == 0 ? Direction::Ascending : Direction::Descending;
    c.spread = spreads[cases() % std::size(spreads)];
    c.rows = rows;
    c.nsl = 1 + static_cast<std::int64_t>(cases() % 20);
    c.kc = static_cast<std::int64_t>(cases() % static_cast<std::uint64_t>(c.nsl));
    c.seed = cases();
    return c;
}

} // namespace

TEST(RadixSort, SmallDistinctTablesMatchThePlainProcedure) {
    std::mt19937_64 cases(7001);
    for (int n = 0; n < 120; ++n) {
        const std::int64_t rows = n % 3 == 0 ? static_cast<std::int64_t>(cases() % 40)
                                             : static_cast<std::int64_t>(cases() % 6000);
        check_radix(random_case(cases, rows));
    }
}

// Large enough for the shared splits of the radix sort and for the filters of
// the duplicate test; every spread, both kinds, narrow and wide rows.
TEST(RadixSort, LargeDistinctTablesMatchThePlainProcedure) {
    std::mt19937_64 cases(7002);
    for (Spread spread : spreads) {
        for (ElementKind kind : {ElementKind::Double, ElementKind::Long}) {
            DistinctCase c =
                random_case(cases, 150000 + static_cast<std::int64_t>(cases() % 150000));
            c.spread = spread;
            c.kind = kind;
            check_radix(c);
        }
    }
}

// Skewed keys (doubles of few exponents, longs near zero) of a million rows
// or more are split by cells on one thread too.
TEST(RadixSort, SkewedTablesOfAMillionRowsMatchThePlainProcedure) {
    std::mt19937_64 cases(7007);
    for (ElementKind kind : {ElementKind::Double, ElementKind::Long}) {
        DistinctCase c =
            random_case(cases, (std::int64_t{1} << 20) + static_cast<std::int64_t>(cases() % 5000));
        c.spread = Spread::Narrow;
        c.kind = kind;
        c.nsl = 2;
        c.kc = 1;
        check_radix(c);
    }
}

// The buckets of cells made from a sample: every key, sampled or not, falls
// in a bucket below their count; buckets rise with the key; and where a
// bucket is said to share its bits from some bit up, all its keys do. The
// samples: one cell, a few dense cells, dense cells that take every bucket
// there is (the cells after them join the last), sparse cells only.
TEST(RadixSort, CellBucketsRiseWithTheKeyAndShareTheBitsTheySay) {
    using Plan = radix_detail::CellPlan<std::uint64_t>;
    struct SampleCase {
        const char* name;
        int top; // keys agree above this bit
        std::uint64_t (*draw)(std::mt19937_64&, int top);
    };
    const SampleCase samples[] = {
        {"one cell", 40,
         [](std::mt19937_64& r, int) { return (r() >> 36) | (std::uint64_t{5} << 28); }},
        {"few dense cells", 64,
         [](std::mt19937_64& r, int) { return (r() % 3) << 60 | (r() >> 8); }},
        {"every bucket dense", 64,
         [](std::mt19937_64& r, int) { return (r() % 1024) << 52 | (r() >> 12); }},
        {"sparse", 64, [](std::mt19937_64& r, int) { return r(); }},
        {"low bits only", 9, [](std::mt19937_64& r, int) { return r() % 512; }},
    };
    std::mt19937_64 random(7008);
    // Split by all threads, buckets get more of the sample each (fewer buckets).
    for (const SampleCase& c : samples) {
        for (int per_bucket : {Plan::sample_per_bucket, 30, 200}) {
            Plan plan;
            ASSERT_TRUE(plan.make());
            for (int k = 0; k < Plan::sample_size; ++k)
                plan.sample[static_cast<std::size_t>(k)] = c.draw(random, c.top);
            std::sort(plan.sample.get(), plan.sample.get() + Plan::sample_size);
            const auto groups = plan.group(c.top, per_bucket);
            ASSERT_GE(groups.buckets(), 1) << c.name << ", per bucket " << per_bucket;
            ASSERT_LE(groups.buckets(), radix_detail::max_buckets)
                << c.name << ", per bucket " << per_bucket;
            if (std::string_view(c.name) == "sparse") {
                EXPECT_LE(groups.buckets(), Plan::sample_size / per_bucket + 1)
                    << c.name << ", per bucket " << per_bucket;
            }
            std::vector<std::uint64_t> keys(200000);
            for (std::uint64_t& key : keys)
                key = random() % 4 == 0 ? c.draw(random, c.top) : random();
            for (std::uint64_t& key : keys) // keep only the bits below top, as the range does
                key = c.top == 64 ? key : key & ((std::uint64_t{1} << c.top) - 1);
            std::sort(keys.begin(), keys.end());
            unsigned last = 0;
            std::vector<std::int64_t> first_of(static_cast<std::size_t>(groups.buckets()), -1);
            for (std::size_t i = 0; i < keys.size(); ++i) {
                const unsigned b = groups(keys[i]);
                ASSERT_LT(b, static_cast<unsigned>(groups.buckets()))
                    << c.name << " key " << keys[i];
                ASSERT_GE(b, last) << c.name << " key " << keys[i];
                last = b;
                if (first_of[b] < 0)
                    first_of[b] = static_cast<std::int64_t>(i);
                const int below = plan.bucket_below[b];
                if (below >= 0) {
                    ASSERT_EQ(keys[i] >> below,
                              keys[static_cast<std::size_t>(first_of[b])] >> below)
                        << c.name << ", per bucket " << per_bucket << ", bucket " << b << " key "
                        << keys[i];
                }
            }
        }
    }
}

// A span of rows inside a table, sorted on every thread count: the span ends
// in the plain procedure's order and the rows around it stay where they are.
TEST(RadixSort, ASpanInsideTheTableIsSortedAndNothingAroundIt) {
    std::mt19937_64 cases(7004);
    for (ElementKind kind : {ElementKind::Double, ElementKind::Long}) {
        DistinctCase c = random_case(cases, 400000);
        c.kind = kind;
        c.nsl = 3;
        c.kc = 1;
        std::mt19937_64 random(c.seed);
        const ValueTable input = make_table(c, distinct_keys(c, random), random);
        const std::int64_t lo = 77777;
        const std::int64_t hi = c.rows - 12345; // one past the span
        ValueTable expected = copy_of(input);
        ASSERT_EQ(sort_rows(expected, lo, hi - 1, c.nsl, c.kc, c.direction), 0);
        const Layout at = layout_of(c);
        for (int threads : thread_counts) {
            ValueTable rows = copy_of(input);
            with_codec(c.kind, c.direction, [&](auto codec) {
                radix_sort(sort_engine::AnyRows<decltype(codec)>{rows.data.get(), at.row_bytes,
                                                                 at.key_offset, codec},
                           lo, hi, threads);
            });
            EXPECT_TRUE(same_bytes(rows, expected))
                << describe(c) << " rows " << lo << ".." << hi - 1 << " threads=" << threads;
        }
    }
}

// Rows the radix sort tells final, while it still works on others, must
// already hold their sorted bytes then, and no row may be told twice; on
// several threads every row is told (the shared splits cover the table).
// Every spread, so that skewed keys split again by all threads are told too.
TEST(RadixSort, RowsAreToldFinalOnceAndOnlyInTheirPlace) {
    std::mt19937_64 cases(7006);
    for (Spread spread : spreads) {
        DistinctCase c = random_case(cases, 300000);
        c.spread = spread;
        c.nsl = 2;
        c.kc = 0;
        std::mt19937_64 random(c.seed);
        const ValueTable input = make_table(c, distinct_keys(c, random), random);
        ValueTable expected = copy_of(input);
        ASSERT_EQ(sort_rows(expected, 0, c.rows - 1, c.nsl, c.kc, c.direction), 0);
        const Layout at = layout_of(c);
        for (int threads : thread_counts) {
            ValueTable rows = copy_of(input);
            ToldRows told(rows.data.get(), expected.data.get(), at.row_bytes, c.rows);
            with_codec(c.kind, c.direction, [&](auto codec) {
                radix_sort(sort_engine::AnyRows<decltype(codec)>{rows.data.get(), at.row_bytes,
                                                                 at.key_offset, codec},
                           c.rows, threads, told.sink());
            });
            const std::string what = describe(c) + " threads=" + std::to_string(threads);
            EXPECT_TRUE(same_bytes(rows, expected)) << what;
            EXPECT_FALSE(told.early) << what;
            EXPECT_LE(told.most(), 1) << what;
            if (threads > 1) {
                EXPECT_EQ(told.least(), 1) << what;
            }
        }
    }
}

// One pair of keys equal under "before" anywhere in an otherwise distinct
// table: the duplicate test must say so on every thread count, with the full
// memory budget and with one too small for its candidates, and with the full
// budget it must name the pair's key.
TEST(DistinctKeys, OneEqualPairIsAlwaysFound) {
    struct PairCase {
        ElementKind kind;
        Direction direction;
        std::int64_t rows;
        double first; // for doubles: the pair's two values, bit for bit
        double second;
        std::int64_t at_first; // rows, or -1 / -2 for random / the last two
        std::int64_t at_second;
    };
    const double nan_a = nan_with_payload(1);
    const double nan_b = nan_with_payload(0x3ffff, true);
    const PairCase pairs[] = {
        {ElementKind::Double, Direction::Ascending, 1000, 1.5, 1.5, -1, -1},
        {ElementKind::Double, Direction::Descending, 1000, -0.0, 0.0, 0, 999},
        {ElementKind::Double, Direction::Ascending, 1000, nan_a, nan_b, -1, -1},
        {ElementKind::Long, Direction::Descending, 1000, 0, 0, -1, -1},
        {ElementKind::Double, Direction::Ascending, 300000, 7.25, 7.25, -1, -1},
        {ElementKind::Double, Direction::Descending, 300000, 0.0, -0.0, 0, 1},
        {ElementKind::Double, Direction::Ascending, 300000, nan_b, nan_a, -2, -2},
        {ElementKind::Double, Direction::Descending, 300000, -3.0, -3.0, 0, -2},
        {ElementKind::Long, Direction::Ascending, 300000, 0, 0, -1, -1},
        {ElementKind::Long, Direction::Descending, 300000, 0, 0, -2, -2},
    };
    std::mt19937_64 random(7003);
    for (const PairCase& p : pairs) {
        DistinctCase c{p.kind, p.direction, Spread::AnyBits, p.rows, 2, 1, random()};
        std::vector<std::uint64_t> keys = distinct_keys(c, random);
        // The pair's value is new to the table: replace any key equal to it.
        std::uint64_t first_bits, second_bits;
        std::memcpy(&first_bits, &p.first, 8);
        std::memcpy(&second_bits, &p.second, 8);
        if (p.kind == ElementKind::Long)
            first_bits = second_bits = static_cast<std::uint32_t>(random());
        const std::uint64_t same = same_under_before(first_bits, p.kind);
        const std::size_t at_first =
            static_cast<std::size_t>(p.at_first == -1   ? random() % (p.rows - 1)
                                     : p.at_first == -2 ? p.rows - 2
                                                        : p.at_first);
        std::size_t at_second = static_cast<std::size_t>(p.at_second == -1   ? random() % p.rows
                                                         : p.at_second == -2 ? p.rows - 1
                                                                             : p.at_second);
        if (at_second == at_first)
            at_second = at_first + 1;
        for (std::size_t r = 0; r < keys.size(); ++r) {
            if (same_under_before(keys[r], p.kind) == same)
                keys[r] = keys[at_first]; // now only the pair can repeat it
        }
        keys[at_first] = first_bits;
        keys[at_second] = second_bits;
        const ValueTable table = make_table(c, keys, random);
        const std::uint64_t pair_key = recoded_key(table, c, static_cast<std::int64_t>(at_first));
        for (int threads : thread_counts) {
            KnownTie tie;
            EXPECT_FALSE(known_distinct(table, c, threads, budget_of(c), &tie))
                << describe(c) << " pair at " << at_first << ", " << at_second
                << " threads=" << threads;
            EXPECT_TRUE(tie.found && tie.key == pair_key)
                << describe(c) << " pair at " << at_first << ", " << at_second
                << " threads=" << threads << " named " << tie.found << " " << tie.key;
            EXPECT_FALSE(known_distinct(table, c, threads, 4096))
                << describe(c) << " small budget, threads=" << threads;
        }
    }
}

// Distinct tables are recognised (up to the memory budget), and tables with
// few key values are refused before the whole table is read twice.
TEST(DistinctKeys, DistinctTablesAreRecognised) {
    std::mt19937_64 random(7004);
    for (std::int64_t rows : {0, 1, 2, 3, 100, 131072, 131073, 400000}) {
        DistinctCase c{
            ElementKind::Double, Direction::Ascending, Spread::Narrow, rows, 2, 0, random()};
        const ValueTable table = make_table(c, distinct_keys(c, random), random);
        for (int threads : thread_counts)
            EXPECT_TRUE(known_distinct(table, c, threads, budget_of(c))) << describe(c);
    }
}

// A table whose only tie is its last row goes the exact way, and the whole
// sort still gives the plain procedure's bytes.
TEST(DistinctKeys, ALateTieKeepsTheExactOrder) {
    std::mt19937_64 random(7005);
    for (ElementKind kind : {ElementKind::Double, ElementKind::Long}) {
        for (std::int64_t nsl : {2, 9}) {
            DistinctCase c{kind,    Direction::Descending, Spread::AnyBits, 200000, nsl, nsl - 1,
                           random()};
            std::vector<std::uint64_t> keys = distinct_keys(c, random);
            keys.back() = keys[17];
            const ValueTable input = make_table(c, keys, random);
            ValueTable expected = copy_of(input);
            ASSERT_EQ(sort_rows(expected, 0, c.rows - 1, c.nsl, c.kc, c.direction), 0);
            for (int threads : thread_counts) {
                EXPECT_FALSE(known_distinct(input, c, threads, budget_of(c))) << describe(c);
                ValueTable sorted = copy_of(input);
                ASSERT_EQ(sort_table_rows(sorted, c.nsl, c.kc, c.direction, threads), 0);
                EXPECT_TRUE(same_bytes(sorted, expected)) << describe(c) << " threads=" << threads;
            }
        }
    }
}

// The radix sort on keys with many ties, which the duplicate test keeps from
// it but which it must still sort: the keys end in order and the rows are
// the same rows. A sample that sees nearly one key only must not leave a
// range that no split makes smaller. Small buckets that mix equal and other
// keys must keep every row.
TEST(RadixSort, ManyEqualKeysEndInOrderOnEveryThreadCount) {
    struct TieCase {
        const char* name;
        std::int64_t rows;
        std::int64_t common_every; // every key but one in this many is the common one
        std::uint64_t spread = 0;  // else: keys of this many values spread over all bits
    };
    const TieCase ties[] = {
        {"all one key but the first and the last", 200000, 0},
        {"the common key but every 10th row", 200000, 10},
        {"the common key but every 500th row", 300000, 500},
        {"2500 values spread over all bits", 5000, 0, 2500},
        {"40000 values spread over all bits", 200000, 0, 40000},
    };
    for (const TieCase& t : ties) {
        std::mt19937_64 random(7005);
        ValueTable input;
        input.kind = ElementKind::Long;
        input.count = t.rows * 2;
        input.data = allocate_table_bytes(static_cast<std::size_t>(t.rows) * 8);
        for (std::int64_t r = 0; r < t.rows; ++r) {
            const bool common =
                t.common_every == 0 ? r != 0 && r != t.rows - 1 : r % t.common_every != 0;
            std::uint32_t key = common ? 1000U : static_cast<std::uint32_t>(random() % 2001);
            if (t.spread > 0)
                key =
                    static_cast<std::uint32_t>((random() % t.spread) * 0x9E3779B97F4A7C15ULL >> 32);
            store_le<std::uint32_t>(input.data.get() + r * 8, key);
            store_le<std::uint32_t>(input.data.get() + r * 8 + 4,
                                    static_cast<std::uint32_t>(random()));
        }
        auto sorted_rows = [&](const ValueTable& table) {
            std::vector<std::uint64_t> rows(static_cast<std::size_t>(t.rows));
            std::memcpy(rows.data(), table.data.get(), rows.size() * 8);
            std::sort(rows.begin(), rows.end());
            return rows;
        };
        for (int threads : thread_counts) {
            ValueTable rows = copy_of(input);
            radix_sort_rows(rows.data.get(), 8, 0, LongKey{0U}, t.rows, threads);
            const LongKey codec{0U};
            bool ordered = true;
            for (std::int64_t r = 1; r < t.rows; ++r)
                ordered = ordered && read_key(codec, rows.data.get() + (r - 1) * 8) <=
                                         read_key(codec, rows.data.get() + r * 8);
            EXPECT_TRUE(ordered) << t.name << " threads=" << threads;
            EXPECT_TRUE(sorted_rows(rows) == sorted_rows(input))
                << t.name << " threads=" << threads;
        }
    }
}

// The candidates of a large table are kept as hashes and sorted on several
// threads, by their top byte first: the order must be the one a plain sort
// gives, also with repeated hashes and with fewer hashes than threads' runs.
TEST(DistinctKeys, CandidateHashesAreSortedOnEveryThreadCount) {
    for (std::int64_t n :
         {std::int64_t{1000}, std::int64_t{5000}, std::int64_t{70000}, std::int64_t{300000}}) {
        std::mt19937_64 random(7006);
        std::vector<std::uint64_t> hashes(static_cast<std::size_t>(n));
        for (std::uint64_t& h : hashes)
            h = mix(random() % 2 == 0 ? random() : random() % 1000); // some hashes repeat
        std::vector<std::uint64_t> expected = hashes;
        std::sort(expected.begin(), expected.end());
        for (int threads : thread_counts) {
            std::vector<std::uint64_t> sorted = hashes;
            distinct_keys_detail::sort_hashes(sorted.data(), n, threads);
            EXPECT_TRUE(sorted == expected) << n << " hashes, threads=" << threads;
        }
    }
}

// The sorted candidates are checked for two equal neighbours in pieces on
// several threads: a pair that straddles two pieces counts as much as one
// inside a piece.
TEST(DistinctKeys, EqualNeighboursAreFoundAcrossPiecesOnEveryThreadCount) {
    constexpr std::int64_t n = 200000;
    for (std::int64_t at : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{65535},
                            std::int64_t{65536}, std::int64_t{131000}, n - 2}) {
        std::vector<std::uint64_t> values(static_cast<std::size_t>(n));
        for (std::int64_t k = 0; k < n; ++k)
            values[static_cast<std::size_t>(k)] = static_cast<std::uint64_t>(k) * 3;
        if (at >= 0) // the pair at..at+1
            values[static_cast<std::size_t>(at + 1)] = values[static_cast<std::size_t>(at)];
        for (int threads : thread_counts) {
            KnownTie tie;
            const bool found = distinct_keys_detail::neighbours_tie(values.data(), n, threads, tie);
            EXPECT_EQ(found, at >= 0) << "pair at " << at << ", threads=" << threads;
            if (at >= 0) {
                EXPECT_TRUE(tie.found && tie.key == static_cast<std::uint64_t>(at) * 3)
                    << "pair at " << at << ", threads=" << threads << " named " << tie.key;
            }
        }
    }
}

// The set of candidates is built in pieces on several threads: every
// candidate must be found by its hash exactly once (then it counts as seen
// again), and hashes that are not candidates are never found.
TEST(DistinctKeys, EveryCandidateIsFoundInTheSetOnEveryThreadCount) {
    for (std::int64_t n : {std::int64_t{3000}, std::int64_t{200000}}) {
        std::mt19937_64 random(7011);
        std::vector<std::uint64_t> hashes(static_cast<std::size_t>(n));
        for (std::uint64_t& h : hashes)
            h = random();
        for (int threads : thread_counts) {
            std::vector<std::uint64_t> held = hashes;
            distinct_keys_detail::CandidateSet set;
            KnownTie tie;
            ASSERT_TRUE(set.make(held.data(), n, threads, tie)) << n << " threads=" << threads;
            std::int64_t missed = 0, again = 0, strangers = 0;
            for (std::uint64_t h : hashes) {
                missed += set.may_hold(h) && !set.seen_again(h) ? 0 : 1;
                again += set.seen_again(h) ? 1 : 0;
            }
            for (int k = 0; k < 10000; ++k) {
                const std::uint64_t other = random();
                strangers += set.may_hold(other) && set.seen_again(other) ? 1 : 0;
            }
            EXPECT_EQ(missed, 0) << n << " candidates, threads=" << threads;
            EXPECT_EQ(again, n) << n << " candidates, threads=" << threads;
            EXPECT_EQ(strangers, 0) << n << " candidates, threads=" << threads;
        }
    }
}

// A key that occurs three times makes two candidates, whose tie is found
// among the candidates themselves: it is named by its key too.
TEST(DistinctKeys, AKeyFoundTwiceAmongTheCandidatesIsNamed) {
    std::mt19937_64 random(7010);
    for (ElementKind kind : {ElementKind::Double, ElementKind::Long}) {
        DistinctCase c{kind, Direction::Ascending, Spread::AnyBits, 300000, 2, 1, random()};
        std::vector<std::uint64_t> keys = distinct_keys(c, random);
        for (std::size_t at : {std::size_t{1000}, std::size_t{150001}, std::size_t{299998}})
            keys[at] = keys[7];
        const ValueTable table = make_table(c, keys, random);
        const std::uint64_t thrice = recoded_key(table, c, 7);
        for (int threads : thread_counts) {
            KnownTie tie;
            EXPECT_FALSE(known_distinct(table, c, threads, budget_of(c), &tie))
                << describe(c) << " threads=" << threads;
            EXPECT_TRUE(tie.found && tie.key == thrice)
                << describe(c) << " threads=" << threads << " named " << tie.key;
        }
    }
}

// A tie found among the candidates is named by its key, got back from the
// hash: the mixing must be undone exactly, for every kind of value.
TEST(DistinctKeys, TheHashOfAKeyGivesTheKeyBack) {
    std::mt19937_64 random(7009);
    std::vector<std::uint64_t> values = {0,
                                         1,
                                         ~std::uint64_t{0},
                                         std::uint64_t{1} << 63,
                                         0x7ff8000000000000ULL,
                                         0x8000000000000000ULL | 12345};
    for (int k = 0; k < 10000; ++k)
        values.push_back(k % 2 == 0 ? random() : random() >> (k % 64));
    for (std::uint64_t value : values)
        ASSERT_EQ(unmix(mix(value)), value) << value;
}
