// Fuzzes the command line. The input's zero bytes end its words, which
// follow the program name; each word sits in a buffer of exactly its own size
// and the word list has no terminating null, so a read past either is caught.
// Checked: a rejected line gets exactly one parser message, which quotes one
// whole word; an accepted line gets none; the checks of main print nothing;
// settings that pass them are in range, with each number read as strtol reads
// it clamped to 32 bits; the settings listing shows both names whole.
#include "command_line/checks.h"
#include "command_line/console.h"
#include "command_line/options.h"
#include "command_line/screens.h"
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace zav_sort;

namespace {

struct WordList {
    std::vector<std::unique_ptr<char[]>> words;
    std::unique_ptr<const char*[]> argv;
    int argc = 0;
};

bool add_word(WordList& list, const char* text, std::size_t length) {
    std::unique_ptr<char[]> word(new (std::nothrow) char[length + 1]);
    if (word == nullptr)
        return false;
    std::memcpy(word.get(), text, length);
    word[length] = '\0';
    try {
        list.words.push_back(std::move(word));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool split_words(const std::uint8_t* data, std::size_t size, WordList& list) {
    const char* text = reinterpret_cast<const char*>(data);
    if (!add_word(list, "zav-sort", 8))
        return false;
    // Each zero byte ends a word, and so does the end of the input when a
    // word has begun: every list of words has one spelling.
    std::size_t start = 0;
    for (std::size_t k = 0; k < size; ++k) {
        if (text[k] == '\0') {
            if (!add_word(list, text + start, k - start))
                return false;
            start = k + 1;
        }
    }
    if (start < size && !add_word(list, text + start, size - start))
        return false;
    if (list.words.size() > INT_MAX)
        return false;
    list.argc = static_cast<int>(list.words.size());
    list.argv.reset(new (std::nothrow) const char*[list.words.size()]);
    if (list.argv == nullptr)
        return false;
    for (int k = 0; k < list.argc; ++k)
        list.argv[k] = list.words[k].get();
    return true;
}

bool is_one_of_the_words(const WordList& list, const std::string& text, std::size_t from,
                         std::size_t length) {
    for (int k = 1; k < list.argc; ++k) {
        if (std::strlen(list.argv[k]) == length && text.compare(from, length, list.argv[k]) == 0)
            return true;
    }
    return false;
}

// Whether the message is one of the parser's four, quoting a whole word.
bool is_parser_message(const WordList& list, const std::string& message) {
    static const char* const forms[][2] = {
        {"\nChyba: argument >", "< nema navesti\n\n"},
        {"\nChyba: nezname navesti >", "<\n\n"},
        {"\nChyba: navesti >", "< nema argument\n\n"},
        {"Chyba: nespravny typ argumentu >", "<, ocekavan typ long\n"},
    };
    for (const auto& form : forms) {
        const std::size_t head = std::strlen(form[0]);
        const std::size_t tail = std::strlen(form[1]);
        if (message.size() >= head + tail && message.compare(0, head, form[0]) == 0 &&
            message.compare(message.size() - tail, tail, form[1]) == 0 &&
            is_one_of_the_words(list, message, head, message.size() - head - tail))
            return true;
    }
    return false;
}

std::int32_t read_as_strtol(const char* text) {
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

// On a line the parser accepted, every label that takes an argument is
// followed by it; the last occurrence of each label decides its field.
void check_accepted_settings(const WordList& list, const SortSettings& settings) {
    SortSettings expected;
    for (int k = 1; k < list.argc; ++k) {
        const char* word = list.argv[k];
        const bool takes_argument = std::strcmp(word, "-fic") == 0 ||
                                    std::strcmp(word, "-foc") == 0 ||
                                    std::strcmp(word, "-nsl") == 0 || std::strcmp(word, "-sl") == 0;
        if (!takes_argument)
            continue;
        fuzz_check(k + 1 < list.argc, "an accepted label lacks its argument");
        const char* argument = list.argv[++k];
        if (std::strcmp(word, "-fic") == 0)
            expected.fic = argument;
        else if (std::strcmp(word, "-foc") == 0)
            expected.foc = argument;
        else if (std::strcmp(word, "-nsl") == 0)
            expected.nsl = read_as_strtol(argument);
        else
            expected.sl = read_as_strtol(argument);
    }
    fuzz_check(settings.fic == expected.fic && settings.foc == expected.foc,
               "an accepted file name differs from its word");
    fuzz_check(settings.nsl == expected.nsl, "-nsl is not read as strtol reads it");
    fuzz_check(settings.sl == expected.sl, "-sl is not read as strtol reads it");
    fuzz_check(settings.long_values == 0 || settings.long_values == 1, "-long is not a flag");
    fuzz_check(settings.decr == 0 || settings.decr == 1, "-decr is not a flag");
}

void check_job_settings(const SortSettings& settings) {
    fuzz_check(settings.nsl > 0 && settings.sl > 0 && settings.sl <= settings.nsl,
               "a job runs with its key column outside the row");
    fuzz_check(!same_name_ignoring_case(settings.fic, settings.foc),
               "a job runs with the same input and output name");
}

} // namespace

int zav_sort::fuzz_command_line(const std::uint8_t* data, std::size_t size) {
    WordList list;
    if (!split_words(data, size, list))
        return 0;

    MessageLog log;
    set_console_sink(keep_message, &log);
    SortSettings settings;
    const int parsed = parse_arguments(list.argc, list.argv.get(), settings);
    fuzz_check(parsed == 0 || parsed == -1, "the parser returned neither 0 nor -1");
    if (parsed < 0) {
        fuzz_check(log.count == 1, "a rejected line did not get exactly one message");
        fuzz_check(is_parser_message(list, log.text),
                   "a parser message does not quote one whole word");
    } else {
        fuzz_check(log.count == 0, "an accepted line got a message");
        check_accepted_settings(list, settings);
        const int checked = check_settings(settings);
        fuzz_check(log.count == 0, "the checks of main printed a message");
        fuzz_check(checked == 0 || checked == -1, "the checks returned neither 0 nor -1");
        if (checked == 0) {
            check_job_settings(settings);
            print_info(0, 0, settings);
            const std::size_t listing_start = log.text.size();
            print_info(1, 0, settings);
            fuzz_check(log.text.find(settings.fic, listing_start) != std::string::npos &&
                           log.text.find(settings.foc, listing_start) != std::string::npos,
                       "the settings listing does not show both names whole");
        }
    }
    set_console_sink(nullptr, nullptr);
    return 0;
}

#if defined(ZAV_SORT_LIBFUZZER)
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz_command_line(data, size);
}
#endif
