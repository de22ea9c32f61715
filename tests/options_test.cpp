// The option parser's functions and the checks made on a parsed command line.
#include "command_line/checks.h"
#include "command_line/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zav_sort;

// A label is a dash not followed by a digit. So "-5" and "-0.5" can stand as an option's value,
// while "-.5" is a label, and so is a lone "-", whose second byte is the terminator.
TEST(IsLabel, LooksAtTheFirstTwoBytesOnly) {
    struct Case {
        const char* word;
        int label;
    } cases[] = {
        {"-fic", 1}, {"-", 1}, {"-x", 1},    {"-.5", 1}, {"--", 1}, {"-5", 0},
        {"-0.5", 0}, {"", 0},  {"x.zav", 0}, {"5", 0},   {"-9", 0}, {"+5", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_label(c.word), c.label) << ">" << c.word << "<";
}

// The characters are 0, +, -, the point and a small e, in any order and number. No digit is
// needed, so "e" and the empty text pass, and "0E0" fails on its capital.
TEST(IsZeroText, AcceptsOnlyTheFiveCharacters) {
    struct Case {
        const char* text;
        int zero;
    } cases[] = {
        {"", 1},  {"0", 1}, {"-0", 1},  {"00", 1}, {"0.0", 1}, {"0e0", 1},
        {"+", 1}, {"e", 1}, {"0E0", 0}, {" 0", 0}, {"abc", 0}, {"0x10", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_zero_text(c.text), c.zero) << ">" << c.text << "<";
}

// Leading digits give the value and the rest is ignored, so "1e3" is 1. When the value is 0, the
// whole text must also pass as a zero text: "0.0" and "e" do, "abc" and "0x10" do not, and " 0"
// fails on its space although " 7" is accepted. Values beyond 32 bits stop at the nearest end of
// the range.
TEST(ReadLong, FollowsStrtolOnThirtyTwoBits) {
    struct Case {
        const char* text;
        int accepted;
        std::int32_t value;
    } cases[] = {
        {"3", 1, 3},
        {"3x", 1, 3},
        {"1e3", 1, 1},
        {"-2", 1, -2},
        {"+7", 1, 7},
        {" 7", 1, 7},
        {"\t\n\v\f\r7", 1, 7},
        {" 0", 0, 0},
        {"abc", 0, 0},
        {"0x10", 0, 0},
        {"0.0", 1, 0},
        {"e", 1, 0},
        {"", 1, 0},
        {"2147483647", 1, 2147483647},
        {"2147483648", 1, 2147483647},
        {"99999999999999999999999", 1, 2147483647},
        {"-2147483648", 1, -2147483647 - 1},
        {"-2147483649", 1, -2147483647 - 1},
        {"-99999999999999999999999", 1, -2147483647 - 1},
        {"- 5", 0, 0},
        {"++5", 0, 0},
    };
    for (const Case& c : cases) {
        // No case expects 12345, so the check below shows that the field is written in every case,
        // with 0 when the text is rejected.
        std::int32_t field = 12345;
        EXPECT_EQ(read_long(c.text, field), c.accepted) << ">" << c.text << "<";
        EXPECT_EQ(field, c.value) << ">" << c.text << "<";
    }
}

namespace {

struct ParseResult {
    int status;
    SortSettings settings;
    std::string printed;
};

// Takes its words by value because it puts the program's name in front: the parser starts at the
// second word.
ParseResult parse(std::vector<const char*> words) {
    words.insert(words.begin(), "zav-sort");
    ParseResult result;
    // Captured around this one call, so `printed` holds the parser's output and nothing else.
    testing::internal::CaptureStdout();
    result.status = parse_arguments(static_cast<int>(words.size()), words.data(), result.settings);
    result.printed = testing::internal::GetCapturedStdout();
    return result;
}

} // namespace

// "-1.zav" is accepted as a file name because a digit follows its dash. -long and -decr take no
// value, and giving -long twice changes nothing.
TEST(ParseArguments, AcceptsEveryOption) {
    ParseResult r = parse({"-fic", "a b.zav", "-foc", "-1.zav", "-nsl", "3", "-sl", "2", "-long",
                           "-decr", "-long", "-nvl", "5", "-pam", "64"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.printed, "");
    EXPECT_EQ(r.settings.fic, "a b.zav");
    EXPECT_EQ(r.settings.foc, "-1.zav");
    EXPECT_EQ(r.settings.nsl, 3);
    EXPECT_EQ(r.settings.sl, 2);
    EXPECT_EQ(r.settings.long_values, 1);
    EXPECT_EQ(r.settings.decr, 1);
    EXPECT_EQ(r.settings.nvl, 5);
    EXPECT_EQ(r.settings.pam, 64);
    EXPECT_STREQ(r.settings.pam_word, "64");
}

TEST(ParseArguments, LaterOccurrenceWinsAndDefaultsStay) {
    ParseResult r = parse({"-nsl", "4", "-nsl", "5"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.settings.nsl, 5);
    EXPECT_EQ(r.settings.sl, 1);
    EXPECT_EQ(r.settings.fic, "in.zav");
    EXPECT_EQ(r.settings.foc, "out.zav");
    EXPECT_EQ(r.settings.long_values, 0);
    // No -nvl: the job's default thread count, which the job's planner
    // works out.
    EXPECT_EQ(r.settings.nvl_word, nullptr);
    EXPECT_EQ(job_request_of(r.settings).threads, 0);
    EXPECT_GE(plan_threads(job_request_of(r.settings).threads).sort, 1);
}

// Four errors are told apart: a word that is no label, an unknown label, a label without its
// argument, and a value that is no number. Labels match whole and by case, so "-fi", "-fico" and
// "-FIC" are unknown. An argument is missing at the end of the line and also when the next word is
// itself a label, as "-" is after "-fic".
TEST(ParseArguments, FirstBadWordEndsParsingWithOneMessage) {
    struct Case {
        std::vector<const char*> words;
        const char* message;
    } cases[] = {
        {{"x.zav", "-bogus"}, "\nChyba: argument >x.zav< nema navesti\n\n"},
        {{""}, "\nChyba: argument >< nema navesti\n\n"},
        {{"-FIC", "a"}, "\nChyba: nezname navesti >-FIC<\n\n"},
        {{"-fi"}, "\nChyba: nezname navesti >-fi<\n\n"},
        {{"-fico"}, "\nChyba: nezname navesti >-fico<\n\n"},
        {{"-fic", "-"}, "\nChyba: navesti >-fic< nema argument\n\n"},
        {{"-long", "-nsl"}, "\nChyba: navesti >-nsl< nema argument\n\n"},
        {{"-nsl", "abc", "x"}, "Chyba: nespravny typ argumentu >abc<, ocekavan typ long\n"},
        {{"-sl", "0x10"}, "Chyba: nespravny typ argumentu >0x10<, ocekavan typ long\n"},
        {{"-nvl", "two"}, "Chyba: nespravny typ argumentu >two<, ocekavan typ long\n"},
        {{"-nvl"}, "\nChyba: navesti >-nvl< nema argument\n\n"},
        {{"-nsl", " 0"}, "Chyba: nespravny typ argumentu > 0<, ocekavan typ long\n"},
        {{"-pam"}, "\nChyba: navesti >-pam< nema argument\n\n"},
        {{"-pam", "-long"}, "\nChyba: navesti >-pam< nema argument\n\n"},
        {{"-pam", "lots"}, "Chyba: nespravny typ argumentu >lots<, ocekavan typ long\n"},
    };
    for (const Case& c : cases) {
        ParseResult r = parse(c.words);
        EXPECT_EQ(r.status, -1) << c.message;
        // The whole output is compared, so going on past the first bad word and printing a second
        // message would fail here.
        EXPECT_EQ(r.printed, c.message);
    }
}

TEST(ParseArguments, FieldsSetBeforeTheErrorKeepTheirValues) {
    ParseResult r = parse({"-nsl", "7", "-long", "-sl", "abc"});
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.settings.nsl, 7);
    EXPECT_EQ(r.settings.long_values, 1);
    // Not the default 1: reading "abc" stores 0 before it is refused. Settings are therefore not
    // to be relied on after a status of -1.
    EXPECT_EQ(r.settings.sl, 0);
}

// The columns must satisfy 1 <= sl <= nsl, and nvl must be at least 1. Texts such as "e" or ""
// parse as an accepted 0, so it is this check that turns them down. "99999999999" is clamped to
// 2147483647, which is a valid sl only when nsl is that large too.
TEST(CheckSettings, RejectsSameNamesAndColumnsOutOfRange) {
    struct Case {
        std::vector<const char*> words;
        int result;
    } cases[] = {
        {{"-fic", "a.zav", "-foc", "b.zav"}, 0},
        {{"-fic", "a.zav", "-foc", "a.zav"}, -1},
        {{"-fic", "a.zav", "-foc", "A.ZAV"}, -1},
        {{"-fic", "a.zav", "-foc", "a.zav "}, 0},
        {{"-fic", "\xc3\x81.zav", "-foc", "\xc3\xa1.zav"}, 0}, // only A to Z fold
        {{"-nsl", "0.0"}, -1},
        {{"-nsl", "e"}, -1},
        {{"-nsl", ""}, -1},
        {{"-nsl", "-2"}, -1},
        {{"-sl", "0"}, -1},
        {{"-sl", "3", "-nsl", "2"}, -1},
        {{"-nsl", "3", "-sl", "3"}, 0},
        {{"-sl", "99999999999"}, -1},
        {{"-sl", "99999999999", "-nsl", "2147483647"}, 0},
        {{"-nvl", "1"}, 0},
        {{"-nvl", "99999999999"}, 0}, // clamped to 2147483647, used as the sort's maximum
        {{"-nvl", "0"}, -1},
        {{"-nvl", "-3"}, -1},
    };
    for (const Case& c : cases) {
        ParseResult r = parse(c.words);
        // A failed parse would leave the settings half filled, and the result below would then say
        // nothing about the check.
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(check_settings(r.settings), c.result) << c.words.size() << " " << c.words[1];
    }
}

// -pam is a budget in MiB, checked against 1 MiB and eight rows of the
// table; the least budget is reported in whole MiB, rounded up.
TEST(BudgetTooSmall, RefusesABudgetBelowTheLeastForTheRows) {
    // A value takes 8 bytes, or 4 with -long. For 131073 columns, eight rows are 8 MiB and 64
    // bytes; with the fixed 1 MiB that rounds up to 10. With -long they are 4 MiB and 32 bytes,
    // which gives 6. For 2147483647 columns the sum is 64 bytes short of 131073 MiB.
    struct Case {
        std::vector<const char*> words;
        int too_small;
        long long least_mib;
    } cases[] = {
        {{"-nsl", "2"}, 0, 2}, // not given: the default budget
        {{"-pam", "2"}, 0, 2},
        {{"-pam", "1"}, 1, 2},
        {{"-pam", "0"}, 1, 2},
        {{"-pam", ""}, 1, 2},
        {{"-pam", "-5"}, 1, 2},
        {{"-pam", "-2147483648"}, 1, 2},
        {{"-pam", "99999999999"}, 0, 2},         // clamped to 2147483647 MiB
        {{"-nsl", "131072", "-pam", "9"}, 0, 9}, // rows of 1 MiB: exactly 9 MiB
        {{"-nsl", "131072", "-pam", "8"}, 1, 9},
        {{"-nsl", "131073", "-pam", "9"}, 1, 10},
        {{"-nsl", "131073", "-long", "-pam", "6"}, 0, 6},
        {{"-nsl", "2147483647", "-sl", "1", "-pam", "131072"}, 1, 131073},
        {{"-nsl", "2147483647", "-pam", "131073"}, 0, 131073},
    };
    for (const Case& c : cases) {
        ParseResult r = parse(c.words);
        ASSERT_EQ(r.status, 0);
        // The least budget is expected in every case, also when the given one is large enough. No
        // case expects 0, so a value left unwritten would show.
        long long least_mib = 0;
        EXPECT_EQ(budget_too_small(r.settings, least_mib), c.too_small) << c.words.back();
        EXPECT_EQ(least_mib, c.least_mib) << c.words.back();
    }
}
