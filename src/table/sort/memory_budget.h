// The working memory a sort may take beside the table: a tenth of the
// table's bytes plus 16 MiB. The duplicate test and the radix sort each stay
// within it.
#pragma once

#include <cstddef>
#include <cstdint>

inline std::size_t sort_memory_budget(std::int64_t table_bytes) {
    return static_cast<std::size_t>(table_bytes / 10) + (std::size_t{16} << 20);
}
