// The progress line of a long job, seen on a pseudo-terminal: the pausing
// copy of the tool waits after reading its input and after writing the first
// block, each time until the line has appeared (after the job's first second).
#include "paused_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>

using namespace zav_sort;

namespace {

// What a terminal shows after `text`: its rows, each without the spaces at
// its end, and no empty rows at the end. A carriage return goes back to the
// start of the row, a newline to the next row.
std::vector<std::string> screen_of(const std::string& text) {
    std::vector<std::string> rows(1);
    std::size_t column = 0;
    for (char c : text) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            rows.emplace_back();
            column = 0;
        } else {
            std::string& row = rows.back();
            if (row.size() <= column)
                row.resize(column + 1, ' ');
            row[column++] = c;
        }
    }
    for (std::string& row : rows)
        row.erase(row.find_last_not_of(' ') + 1);
    while (!rows.empty() && rows.back().empty())
        rows.pop_back();
    return rows;
}

bool shows(const std::string& text, const std::string& part) {
    for (const std::string& row : screen_of(text)) {
        if (row.find(part) != std::string::npos)
            return true;
    }
    return false;
}

// A pseudo-terminal: the tool gets `screen`, the test reads `terminal`.
struct PseudoTerminal {
    int terminal = -1;
    int screen = -1;
    PseudoTerminal() {
        terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0)
            return;
        screen = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ::fcntl(terminal, F_SETFL, ::fcntl(terminal, F_GETFL) | O_NONBLOCK);
    }
    ~PseudoTerminal() {
        if (screen >= 0)
            ::close(screen);
        if (terminal >= 0)
            ::close(terminal);
    }
};

} // namespace

// The line is drawn only on a terminal and is gone at the end, also after
// an interrupt, and when standard output is the same terminal its messages
// stand on rows of their own; standard output and the table stay the same.
TEST(ProgressLine, AppearsOnATerminalOnlyAndIsClearedAtTheEnd) {
    if (!native_run())
        GTEST_SKIP() << "the pausing copy of the tool is a native build";
    std::vector<double> cells;
    for (int r = 0; r < 20000; ++r) {
        cells.push_back(static_cast<double>((r * 7919) % 1013));
        cells.push_back(static_cast<double>(r));
    }
    const Bytes input = bytes_of(cells);
    enum class Err { File, Terminal, SharedWithOutput, Interrupted };
    struct Case {
        const char* name;
        Err err;
        const char* threads;
        const char* writing; // the phase shown while the table is written
    } cases[] = {
        // First: its standard output and table are what the others must give.
        {"standard error to a file", Err::File, "1", ""},
        {"standard error on a terminal", Err::Terminal, "1", "zapis"},
        // Rows sorted on several threads are written while the sort runs.
        {"standard output on the same terminal", Err::SharedWithOutput, "2", "trideni"},
        {"interrupted while writing", Err::Interrupted, "1", "zapis"},
    };
    std::string plain_out;
    Bytes plain_table;
    for (const Case& c : cases) {
        TempDir dir;
        write_bytes(dir.file("in.zav"), input);
        PseudoTerminal pty;
        if (pty.screen < 0)
            GTEST_SKIP() << "no pseudo-terminal";
        std::atomic<pid_t> pid{0};
        RunLimits limits;
        limits.started = &pid;
        if (c.err == Err::File) {
            limits.keep_stderr = true;
        } else {
            limits.stderr_fd = pty.screen;
            limits.terminal_fd = pty.screen;
        }
        if (c.err == Err::SharedWithOutput)
            limits.stdout_fd = pty.screen;
        std::string shown;
        // Waits at a moment of the job until the line shows `phase`.
        auto wait_for_line = [&](const char* phase) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!shows(shown, phase) && std::chrono::steady_clock::now() < deadline) {
                drain_pipe(pty.terminal, shown);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        };
        const std::vector<Act> acts = {
            {"in.zav.read",
             [&] {
                 if (c.err == Err::File)
                     std::this_thread::sleep_for(std::chrono::seconds(2));
                 else
                     wait_for_line("cteni");
             }},
            {"out.zav.written",
             [&] {
                 if (c.err == Err::File)
                     return;
                 wait_for_line(c.writing);
                 if (c.err == Err::Interrupted) {
                     ::kill(pid.load(), SIGINT);
                     std::this_thread::sleep_for(std::chrono::milliseconds(200));
                 }
             }},
        };
        const PausedRun paused = run_paused(dir, {"-nvl", c.threads}, acts, limits);
        drain_pipe(pty.terminal, shown);
        const ToolRun& run = paused.run;
        ASSERT_TRUE(saw(paused, "in.zav.read")) << c.name;
        ASSERT_TRUE(saw(paused, "out.zav.written")) << c.name;
        if (c.err == Err::File) {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.err, "");
            plain_out = run.out;
            plain_table = read_bytes(dir.file("out.zav"));
            continue;
        }
        // The read is done when the tool pauses: all of it, at some rate.
        EXPECT_NE(shown.find("cteni   100 %"), std::string::npos) << c.name << ": " << shown;
        EXPECT_NE(shown.find(" MiB/s  zbyva 0:00"), std::string::npos) << c.name << ": " << shown;
        EXPECT_NE(shown.find(c.writing), std::string::npos) << c.name << ": " << shown;
        if (c.err == Err::Interrupted) {
            EXPECT_EQ(run.signal, SIGINT) << c.name;
        } else {
            EXPECT_EQ(run.status, 0) << c.name;
            EXPECT_EQ(read_bytes(dir.file("out.zav")), plain_table) << c.name;
        }
        if (c.err == Err::SharedWithOutput) {
            // The terminal turns each newline into a carriage return and a newline.
            EXPECT_EQ(screen_of(shown), screen_of(plain_out)) << c.name << ": " << shown;
        } else {
            EXPECT_EQ(shown.find('\n'), std::string::npos) << c.name << ": " << shown;
            EXPECT_TRUE(screen_of(shown).empty()) << c.name << ": " << shown;
        }
        if (c.err == Err::Terminal) {
            EXPECT_EQ(run.out, plain_out) << c.name;
        }
    }
}
