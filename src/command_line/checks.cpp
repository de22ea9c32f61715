#include "command_line/checks.h"

#include "out_of_core/memory_plan.h"
#include "platform/file_access.h"

#include <filesystem>
#include <system_error>

namespace zav_sort {

static char fold_ascii_letter(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

int same_name_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (fold_ascii_letter(a[k]) != fold_ascii_letter(b[k]))
            return 0;
    }
    return 1;
}

int same_existing_file(const std::string& a, const std::string& b) {
    std::filesystem::path path_a;
    std::filesystem::path path_b;
    if (path_of_name(a.c_str(), path_a) != 0 || path_of_name(b.c_str(), path_b) != 0)
        return 0;
    std::error_code error;
    // equivalent() reports an error, not a match, when either name is missing.
    const bool same = std::filesystem::equivalent(path_a, path_b, error);
    return !error && same ? 1 : 0;
}

int names_standard_output(const std::string& name) {
    std::filesystem::path path;
    if (path_of_name(name.c_str(), path) != 0)
        return 0;
    return is_standard_output(path);
}

int check_settings(const SortSettings& settings) {
    if (same_name_ignoring_case(settings.fic, settings.foc) ||
        same_existing_file(settings.fic, settings.foc) || names_standard_output(settings.foc))
        return -1;
    if (settings.nsl <= 0 || settings.sl <= 0 || settings.sl > settings.nsl)
        return -1;
    if (settings.nvl_word != nullptr && settings.nvl <= 0)
        return -1;
    return 0;
}

int budget_too_small(const SortSettings& settings, long long& least_mib) {
    const std::int64_t element_bytes = settings.long_values != 0 ? 4 : 8;
    const std::int64_t least = least_memory_budget(std::int64_t{settings.nsl} * element_bytes);
    constexpr std::int64_t mib = std::int64_t{1} << 20;
    least_mib = least / mib + (least % mib != 0 ? 1 : 0);
    if (settings.pam_word == nullptr)
        return 0;
    return std::int64_t{settings.pam} * mib < least ? 1 : 0;
}

} // namespace zav_sort
