#include "command_line/options.h"

#include "command_line/console.h"

#include <cstring>
#include <new>

namespace zav_sort {

int is_label(const char* word) {
    return word[0] == '-' && !(word[1] >= '0' && word[1] <= '9') ? 1 : 0;
}

int require_argument(int argc, const char* const* argv, int k) {
    if (k == argc || is_label(argv[k])) {
        formatted_output("\nChyba: navesti >%s< nema argument\n\n", argv[k - 1]);
        return -1;
    }
    return 0;
}

int is_zero_text(const char* text) {
    for (const char* c = text; *c != '\0'; ++c) {
        if (std::strchr("+-0e.", *c) == nullptr)
            return 0;
    }
    return 1;
}

int read_long(const char* text, std::int32_t& field) {
    const char* c = text;
    while (*c == ' ' || (*c >= '\t' && *c <= '\r'))
        ++c;
    bool negative = false;
    if (*c == '+' || *c == '-')
        negative = *c++ == '-';
    // Accumulate the magnitude, stopping its growth once it is past the
    // 32-bit range: the result is clamped there anyway.
    std::int64_t magnitude = 0;
    for (; *c >= '0' && *c <= '9'; ++c) {
        if (magnitude <= 2147483648LL)
            magnitude = magnitude * 10 + (*c - '0');
    }
    std::int64_t value = negative ? -magnitude : magnitude;
    if (value > 2147483647LL)
        value = 2147483647LL;
    if (value < -2147483648LL)
        value = -2147483648LL;
    field = static_cast<std::int32_t>(value);
    return field != 0 || is_zero_text(text) ? 1 : 0;
}

int read_long_argument(const char* text, std::int32_t& field) {
    if (read_long(text, field) == 0) {
        formatted_output("Chyba: nespravny typ argumentu >%s<, ocekavan typ long\n", text);
        return -1;
    }
    return 0;
}

// A name longer than a string's inline buffer needs memory of its own.
static int copy_name(const char* name, std::string& field) {
    try {
        field = name;
    } catch (const std::bad_alloc&) {
        line_output("Chyba: nelze alokovat pamet");
        return parse_no_memory;
    }
    return 0;
}

static bool is_word(const char* word, const char* option) {
    return std::strcmp(word, option) == 0;
}

int parse_arguments(int argc, const char* const* argv, SortSettings& settings) {
    int status = 0;
    for (int i = 1; i < argc && status >= 0; ++i) {
        const char* word = argv[i];
        if (!is_label(word)) {
            formatted_output("\nChyba: argument >%s< nema navesti\n\n", word);
            status = -1;
            continue;
        }
        // The option table: which field, if any, this label sets.
        std::string* text_field = is_word(word, "-fic")   ? &settings.fic
                                  : is_word(word, "-foc") ? &settings.foc
                                                          : nullptr;
        std::int32_t* number_field = is_word(word, "-nsl")   ? &settings.nsl
                                     : is_word(word, "-sl")  ? &settings.sl
                                     : is_word(word, "-nvl") ? &settings.nvl
                                     : is_word(word, "-pam") ? &settings.pam
                                                             : nullptr;
        int* switch_field = is_word(word, "-long")   ? &settings.long_values
                            : is_word(word, "-decr") ? &settings.decr
                                                     : nullptr;
        if (text_field != nullptr || number_field != nullptr) {
            status = require_argument(argc, argv, ++i);
            if (status < 0)
                break;
            if (text_field != nullptr)
                status = copy_name(argv[i], *text_field);
            else
                status = read_long_argument(argv[i], *number_field);
            if (number_field == &settings.pam)
                settings.pam_word = argv[i];
            if (number_field == &settings.nvl)
                settings.nvl_word = argv[i];
        } else if (switch_field != nullptr) {
            *switch_field = 1;
        } else {
            formatted_output("\nChyba: nezname navesti >%s<\n\n", word);
            status = -1;
        }
    }
    return status;
}

} // namespace zav_sort
