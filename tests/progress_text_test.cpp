// The text of the progress line: the share rounded down, the rate and the
// time left from the phase's average rate, and the time spent when the
// phase's total is not known.
#include "command_line/progress_line.h"

#include <gtest/gtest.h>

#include <string>

using namespace zav_sort;

TEST(ProgressText, ShowsShareRateAndTimeLeftOrTheTimeSpent) {
    constexpr std::int64_t mib = 1 << 20;
    struct Case {
        const char* name;
        std::int64_t total;
        std::int64_t done;
        std::int64_t elapsed_ms;
        const char* text;
    } cases[] = {
        {"trideni", 1000 * mib, 450 * mib, 500, "trideni  45 %  900 MiB/s  zbyva 0:01"},
        {"cteni", 1000, 999, 1000, "cteni    99 %  0 MiB/s  zbyva 0:01"},
        {"zapis", 100 * mib, 100 * mib, 2000, "zapis   100 %  50 MiB/s  zbyva 0:00"},
        {"zapis", 100 * mib, 150 * mib, 2000, "zapis   100 %  50 MiB/s  zbyva 0:00"},
        {"zapis", 100 * mib, 0, 2000, "zapis     0 %"},
        {"cteni", 7200 * mib, mib, 1000, "cteni     0 %  1 MiB/s  zbyva 1:59:59"},
        {"trideni", 0, 5 * mib, 65500, "trideni  uplynulo 1:05"},
    };
    for (const Case& c : cases) {
        char text[96];
        const int length = progress_text(text, sizeof text, c.name, c.total, c.done, c.elapsed_ms);
        EXPECT_EQ(std::string(text), c.text);
        EXPECT_EQ(length, static_cast<int>(std::string(c.text).size()));
    }
}
