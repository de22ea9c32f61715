// End-to-end runs of the built zav-sort binary in a scratch folder: standard
// output byte for byte, exit status, and the files left behind.
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "sanitizers.h"

using namespace zav_sort;

namespace {

const std::string rejected_tail = "Chyba: spatne argumenty\n\n";

// Six doubles in rows of two, keyed on column 0; the second column carries NaN
// payloads and the bytes 0x0A, 0x0D and 0x1A that a text mode would change.
std::vector<double> sample_cells() {
    double odd;
    const std::uint64_t bits = 0x1a0d0a1a0d0a0d0aULL;
    std::memcpy(&odd, &bits, 8);
    return {3.0, nan_with_payload(0xabc), -1.5, odd, 2.0, nan_with_payload(7, true)};
}

} // namespace

TEST(BareRun, PrintsTheInformationScreensOnly) {
    TempDir dir;
    ToolRun run = run_tool(dir, {});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, console_text(golden("bare_run.txt")));
    EXPECT_TRUE(files_in(dir).empty());
}

TEST(CommandLine, RejectedLinesPrintOneMessageThenBannerAndTouchNothing) {
    struct Case {
        std::vector<std::string> words;
        std::string message; // the parser's message, empty when only the checks reject
    } cases[] = {
        {{""}, "\nChyba: argument >< nema navesti\n\n"},
        {{"x.zav"}, "\nChyba: argument >x.zav< nema navesti\n\n"},
        {{"-FIC", "a.zav"}, "\nChyba: nezname navesti >-FIC<\n\n"},
        {{"-fic", "-"}, "\nChyba: navesti >-fic< nema argument\n\n"},
        {{"-sl"}, "\nChyba: navesti >-sl< nema argument\n\n"},
        {{"-nsl", "abc"}, "Chyba: nespravny typ argumentu >abc<, ocekavan typ long\n"},
        {{"-nsl", "0x10"}, "Chyba: nespravny typ argumentu >0x10<, ocekavan typ long\n"},
        {{"-fic", "in.zav", "-foc", "IN.ZAV"}, ""},
        {{"-foc", "in.zav"}, ""},
        {{"-nsl", "-2"}, ""},
        {{"-nsl", ""}, ""},
        {{"-sl", "0"}, ""},
        {{"-sl", "3", "-nsl", "2"}, ""},
        {{"-sl", "99999999999"}, ""},
        {{"-nvl", "0"}, ""},
        {{"-nvl", "x"}, "Chyba: nespravny typ argumentu >x<, ocekavan typ long\n"},
        {{"-pam"}, "\nChyba: navesti >-pam< nema argument\n\n"},
        {{"-pam", "x"}, "Chyba: nespravny typ argumentu >x<, ocekavan typ long\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_bytes(dir.file("in.zav"), bytes_of(sample_cells()));
        ToolRun run = run_tool(dir, c.words);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_EQ(run.out, console_text(c.message + golden("banner.txt") + rejected_tail));
        EXPECT_EQ(files_in(dir), std::vector<std::string>{"in.zav"});
        EXPECT_EQ(read_bytes(dir.file("in.zav")), bytes_of(sample_cells()));
    }
}

// A budget given with -pam below 1 MiB and eight rows is refused after the
// banner, before the input is read or the output opened.
TEST(CommandLine, ABudgetTooSmallForTheRowsIsRefusedAndTouchesNothing) {
    struct Case {
        std::vector<std::string> words;
        std::string message;
        bool existing_output;
    } cases[] = {
        {{"-pam", "1"}, "Chyba: pamet >1< MiB nestaci, nejmene 2 MiB\n", false},
        {{"-pam", "0"}, "Chyba: pamet >0< MiB nestaci, nejmene 2 MiB\n", true},
        {{"-pam", "-5"}, "Chyba: pamet >-5< MiB nestaci, nejmene 2 MiB\n", false},
        {{"-pam", "13", "-nsl", "200000"}, "Chyba: pamet >13< MiB nestaci, nejmene 14 MiB\n", true},
    };
    const Bytes input = bytes_of(sample_cells());
    const Bytes old_output(24, 0x5a);
    for (const Case& c : cases) {
        TempDir dir;
        write_bytes(dir.file("in.zav"), input);
        if (c.existing_output)
            write_bytes(dir.file("out.zav"), old_output);
        ToolRun run = run_tool(dir, c.words);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_EQ(run.out, console_text(golden("banner.txt") + c.message));
        EXPECT_EQ(read_bytes(dir.file("in.zav")), input) << c.message;
        if (c.existing_output) {
            EXPECT_EQ(read_bytes(dir.file("out.zav")), old_output) << c.message;
        } else {
            EXPECT_EQ(files_in(dir), std::vector<std::string>{"in.zav"}) << c.message;
        }
    }
}

TEST(CommandLine, TheInputUnderAnotherNameIsRejected) {
    TempDir dir;
    const Bytes input = bytes_of(sample_cells());
    write_bytes(dir.file("in.zav"), input);
    std::filesystem::create_symlink("in.zav", dir.file("link.zav"));
    std::filesystem::create_hard_link(dir.file("in.zav"), dir.file("hard.zav"));
    std::filesystem::create_directory(dir.file("sub"));
    for (const char* other : {"./in.zav", "link.zav", "hard.zav", "sub/../in.zav"}) {
        ToolRun run = run_tool(dir, {"-fic", "in.zav", "-foc", other});
        EXPECT_EQ(run.status, 2) << other;
        EXPECT_EQ(run.out, console_text(golden("banner.txt") + rejected_tail)) << other;
        EXPECT_EQ(read_bytes(dir.file("in.zav")), input) << other;
    }
}

// Every message goes to standard output, so a table written there as well
// would be mixed with them: an output that is that file or pipe is rejected.
TEST(CommandLine, AnOutputThatIsTheStandardOutputIsRejected) {
    if (!posix_tool())
        GTEST_SKIP() << "a program that Wine starts with a Linux file as its standard output "
                        "cannot learn that file's volume; see the next test";
    using Output = RunLimits::Output;
    TempDir dir;
    const Bytes input = bytes_of(sample_cells());
    write_bytes(dir.file("in.zav"), input);
    struct Case {
        std::string foc;
        Output output;
    } cases[] = {
        {"../" + std::filesystem::path(stdout_path(dir)).filename().string(), Output::File},
        {"/dev/stdout", Output::File},
        {"/proc/self/fd/1", Output::File},
        {"/dev/stdout", Output::Pipe},
    };
    for (const Case& c : cases) {
        RunLimits limits;
        limits.output = c.output;
        ToolRun run = run_tool(dir, {"-foc", c.foc}, limits);
        const std::string what = c.foc + (c.output == Output::Pipe ? " (a pipe)" : "");
        EXPECT_EQ(run.status, 2) << what;
        EXPECT_EQ(run.out, golden("banner.txt") + rejected_tail) << what;
        EXPECT_EQ(files_in(dir), std::vector<std::string>{"in.zav"}) << what;
        EXPECT_EQ(read_bytes(dir.file("in.zav")), input) << what;
    }
}

// Standard output opened on the input (`1<>in.zav`, `>>in.zav`) would get the
// tool's messages: refused on standard error before anything is printed,
// also when the command line is wrong.
TEST(CommandLine, StandardOutputOnTheInputIsRefusedBeforeAnythingIsPrinted) {
    if (!posix_tool())
        GTEST_SKIP() << "a Windows program under Wine cannot learn the volume of a Linux file";
    const Bytes input = bytes_of(sample_cells());
    struct Case {
        const char* name;
        int flags;
    } cases[] = {{"1<>in.zav", O_RDWR}, {">>in.zav", O_WRONLY | O_APPEND}};
    for (const Case& c : cases) {
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{"-nsl", "2"}, std::vector<std::string>{"-nsl", "abc"}}) {
            const std::string what = std::string(c.name) + " " + words[1];
            TempDir dir;
            write_bytes(dir.file("in.zav"), input);
            const int fd = ::open(dir.file("in.zav").c_str(), c.flags | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            RunLimits limits;
            limits.stdout_fd = fd;
            limits.keep_stderr = true;
            ToolRun run = run_tool(dir, words, limits);
            ::close(fd);
            EXPECT_EQ(run.status, 2) << what;
            EXPECT_EQ(run.err, "Chyba: standardni vystup je vstupni soubor\n") << what;
            EXPECT_EQ(read_bytes(dir.file("in.zav")), input) << what;
            EXPECT_EQ(files_in(dir), std::vector<std::string>{"in.zav"}) << what;
        }
    }
}

// A terminal as the output would show the binary table: refused like
// standard output. /dev/tty is another file than the terminal it leads to, so
// it is found once it is open.
TEST(CommandLine, AnOutputThatIsATerminalIsRejected) {
    if (!posix_tool())
        GTEST_SKIP() << "pseudo-terminals are POSIX";
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0)
        GTEST_SKIP() << "no pseudo-terminal";
    const std::string name = ::ptsname(terminal);
    const int screen = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(screen, 0);
    ::fcntl(terminal, F_SETFL, ::fcntl(terminal, F_GETFL) | O_NONBLOCK);
    const Bytes input = bytes_of(sample_cells());
    // A terminal found once the output is open is told after the row count,
    // which the input's size gives without reading it.
    const std::string refused = "Pocet radku: 3\nChyba: vystupni soubor je terminal\n";
    struct Case {
        std::string foc;
        bool messages_there; // standard output is the terminal, which is /dev/tty
        std::string tail;
    } cases[] = {
        {"/dev/tty", true, refused},
        {name, true, "Chyba: spatne argumenty\n\n"},
        {name, false, refused},
    };
    for (const Case& c : cases) {
        const std::string what = c.foc + (c.messages_there ? " (standard output)" : "");
        TempDir dir;
        write_bytes(dir.file("in.zav"), input);
        RunLimits limits;
        if (c.messages_there) {
            limits.stdout_fd = screen;
            limits.terminal_fd = screen;
        }
        ToolRun run = run_tool(dir, {"-foc", c.foc}, limits);
        std::string shown;
        drain_pipe(terminal, shown);
        const std::string& said = c.messages_there ? shown : run.out;
        EXPECT_EQ(run.status, 2) << what;
        // A terminal ends its lines with a carriage return and a newline.
        std::string tail;
        for (char k : c.tail)
            tail += c.messages_there && k == '\n' ? std::string("\r\n") : std::string(1, k);
        EXPECT_TRUE(ends_with(said, c.messages_there ? tail : console_text(tail)))
            << what << ": " << said;
        EXPECT_EQ(files_in(dir), std::vector<std::string>{"in.zav"}) << what;
    }
    ::close(screen);
    ::close(terminal);
}

// The same through Wine, with standard output redirected by the Windows
// command interpreter, so that the program can learn which file it is; the
// other letter case names the same file there.
TEST(CommandLine, AnOutputThatIsTheRedirectedOutputIsRejectedOnWindows) {
    if (posix_tool())
        GTEST_SKIP() << "for a Windows build run through Wine";
    TempDir dir;
    const Bytes input = bytes_of(sample_cells());
    write_bytes(dir.file("in.zav"), input);
    // Wine's drive Z: is the Linux root.
    std::string program = "Z:" + tool_path();
    std::replace(program.begin(), program.end(), '/', '\\');
    for (const char* foc : {"messages.txt", "MESSAGES.TXT"}) {
        const std::string line = program + " -foc " + foc + " > messages.txt";
        ToolRun run = run_program({tool_runner(), "cmd", "/c", line}, dir, {});
        EXPECT_EQ(run.status, 2) << foc;
        EXPECT_EQ(read_text(dir.file("messages.txt")),
                  console_text(golden("banner.txt") + rejected_tail))
            << foc;
        EXPECT_EQ(read_bytes(dir.file("in.zav")), input) << foc;
    }
}

// The null device keeps nothing, so nothing written there can be spoiled.
TEST(SortJob, TheNullDeviceMayBeTheOutputWhereverTheMessagesGo) {
    if (!posix_tool())
        GTEST_SKIP() << "/dev/null is a POSIX name";
    TempDir dir;
    write_bytes(dir.file("in.zav"), bytes_of(sample_cells()));
    for (RunLimits::Output output : {RunLimits::Output::File, RunLimits::Output::Null}) {
        RunLimits limits;
        limits.output = output;
        ToolRun run = run_tool(dir, {"-foc", "/dev/null"}, limits);
        EXPECT_EQ(run.status, 0);
        if (output == RunLimits::Output::File) {
            EXPECT_TRUE(ends_with(run.out, "Pocet radku: 3\n")) << run.out;
        }
    }
    EXPECT_EQ(files_in(dir), std::vector<std::string>{"in.zav"});
}

// Out of core the sort needs a work area that it can read back. The null
// device and a FIFO cannot be one: a work file in TMPDIR takes their place,
// and the run gives the messages, the exit status and, to the FIFO's reader,
// the bytes of the run in memory, on both ways out of core (distinct keys,
// equal keys), leaving nothing in TMPDIR. A Windows program has NUL and no
// FIFOs, and under Wine a temporary folder that TMPDIR does not name.
TEST(SortJob, OutOfCoreToTheNullDeviceOrAPipeGivesTheRunInMemory) {
    std::vector<std::string> outputs = {"NUL"};
    if (posix_tool())
        outputs = {"/dev/null", "out.fifo"};
    const int rows = 400000; // 6.4 MB, in a budget of 2 MiB
    for (int values : {rows, 97}) {
        std::vector<double> cells;
        for (int r = 0; r < rows; ++r) {
            cells.push_back(static_cast<double>(r * 7919LL % values));
            cells.push_back(static_cast<double>(r));
        }
        for (const std::string& output : outputs) {
            for (const char* threads : {"1", "4"}) {
                const std::string what =
                    std::to_string(values) + " keys, " + output + ", -nvl " + threads;
                TempDir dir;
                write_bytes(dir.file("in.zav"), bytes_of(cells));
                const bool fifo = output == "out.fifo";
                if (fifo) {
                    ASSERT_EQ(::mkfifo(dir.file("out.fifo").c_str(), 0600), 0);
                }
                // Wine keeps files of its own in TMPDIR.
                const std::string tmp = posix_tool() ? dir.file("tmp") : "";
                RunLimits limits;
                if (!tmp.empty()) {
                    std::filesystem::create_directory(tmp);
                    limits.environment = {"TMPDIR=" + tmp};
                }
                std::vector<std::string> words = {"-foc", output, "-nvl", threads};
                Bytes in_memory_bytes;
                Bytes bytes;
                ToolRun in_memory;
                ToolRun run;
                {
                    FifoReader reader(dir.file("out.fifo"));
                    in_memory = run_tool(dir, words, limits);
                    in_memory_bytes = reader.finish();
                }
                words.insert(words.end(), {"-pam", "2"});
                {
                    FifoReader reader(dir.file("out.fifo"));
                    run = run_tool(dir, words, limits);
                    bytes = reader.finish();
                }
                EXPECT_EQ(in_memory.status, 0) << what;
                EXPECT_EQ(run.status, 0) << what << ": " << run.out;
                EXPECT_EQ(run.out, in_memory.out) << what;
                EXPECT_TRUE(bytes == in_memory_bytes) << what;
                EXPECT_EQ(in_memory_bytes.size(), fifo ? cells.size() * 8 : 0) << what;
                if (!tmp.empty()) {
                    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << what;
                    std::filesystem::remove(tmp);
                }
                const std::vector<std::string> left =
                    fifo ? std::vector<std::string>{"in.zav", "out.fifo"}
                         : std::vector<std::string>{"in.zav"};
                EXPECT_EQ(files_in(dir), left) << what;
            }
        }
    }
}

TEST(SortJob, ValidRunListsTheSettingsAndSortsWholeRows) {
    TempDir dir;
    // Rows of three longs keyed on the last column, descending. Both the input
    // and the sorted table start with the byte 0x1A and hold 0x0D 0x0A pairs.
    const std::vector<std::int32_t> cells = {0x0d0a0d1a, 0x0a0d1a0a, -5, 0x1a0a0d1a, 0x1a1a1a1a, 7};
    write_bytes(dir.file("a b.zav"), bytes_of(cells));
    ToolRun run = run_tool(
        dir, {"-fic", "a b.zav", "-foc", "-1.zav", "-nsl", "3", "-sl", "3", "-long", "-decr"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, console_text(golden("valid_long_decr.txt")));
    const std::vector<std::int32_t> sorted = {0x1a0a0d1a, 0x1a1a1a1a, 7,
                                              0x0d0a0d1a, 0x0a0d1a0a, -5};
    EXPECT_EQ(read_bytes(dir.file("-1.zav")), bytes_of(sorted));
}

TEST(SortJob, DefaultsSortDoublesBitForBit) {
    TempDir dir;
    const std::vector<double> cells = sample_cells();
    write_bytes(dir.file("in.zav"), bytes_of(cells));
    ToolRun run = run_tool(dir, {"-nsl", "2"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(ends_with(run.out, console_text("Pocet radku: 3\n")));
    const std::vector<double> sorted = {cells[2], cells[3], cells[4], cells[5], cells[0], cells[1]};
    EXPECT_EQ(read_bytes(dir.file("out.zav")), bytes_of(sorted));
    EXPECT_EQ(read_bytes(dir.file("in.zav")), bytes_of(cells));
}

TEST(SortJob, ThreadCountsGiveTheSameBytesAndTheSameScreens) {
    // Enough rows with ties for the sort to share its work among threads.
    std::vector<double> cells;
    for (int r = 0; r < 200000; ++r) {
        cells.push_back(static_cast<double>((r * 7919) % 97));
        cells.push_back(static_cast<double>(r));
    }
    TempDir dir;
    write_bytes(dir.file("in.zav"), bytes_of(cells));
    ToolRun one = run_tool(dir, {"-foc", "one.zav", "-nvl", "1"});
    ToolRun many = run_tool(dir, {"-foc", "many.zav", "-nvl", "7"});
    ToolRun plain = run_tool(dir, {"-foc", "many.zav"});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(many.status, 0);
    EXPECT_TRUE(read_bytes(dir.file("one.zav")) == read_bytes(dir.file("many.zav")));
    // The option is not listed: the screens read as without it.
    const std::size_t name_end = one.out.find("one.zav");
    ASSERT_NE(name_end, std::string::npos);
    EXPECT_EQ(many.out, plain.out);
    EXPECT_EQ(one.out.substr(0, name_end), plain.out.substr(0, name_end));
}

// A budget of a few MiB sorts a larger table to the same bytes, and the
// option is not listed: the screens read as without it.
TEST(SortJob, AGivenBudgetGivesTheSameBytesAndTheSameScreens) {
    std::vector<double> cells;
    for (int r = 0; r < 200000; ++r) {
        cells.push_back(static_cast<double>((r * 7919) % 97));
        cells.push_back(static_cast<double>(r));
    }
    TempDir dir;
    write_bytes(dir.file("in.zav"), bytes_of(cells));
    ToolRun plain = run_tool(dir, {"-nsl", "2"});
    ASSERT_EQ(plain.status, 0);
    const Bytes sorted = read_bytes(dir.file("out.zav"));
    for (const char* budget : {"2", "2147483647"}) {
        std::filesystem::remove(dir.file("out.zav"));
        ToolRun run = run_tool(dir, {"-pam", budget});
        EXPECT_EQ(run.status, 0) << budget;
        EXPECT_EQ(run.out, plain.out) << budget;
        EXPECT_TRUE(read_bytes(dir.file("out.zav")) == sorted) << budget;
    }
}

// Out of core on many threads the job stays within its budget: each thread
// takes part only where the budget holds its share (its pages, their marks,
// its counts and scratch), so the peak resident set stays within the budget,
// the 16 MiB the README allows beside it (the touched part of the threads'
// stacks among them) and what the process holds on a tiny job in memory.
// The bytes are those of the job in memory. The bound means nothing under a
// sanitizer, whose shadow memory grows with the job, nor through a runner
// (Wine, qemu), whose own memory the kernel counts. The kernel's peak of a
// child counts what it held before its exec, a copy of this process: the
// tables are held here only between the runs. (Under a sanitizer or a runner
// the table is smaller: only its bytes are checked there.)
TEST(SortJob, OutOfCoreOnManyThreadsStaysWithinTheBudget) {
    struct Case {
        const char* name;
        double (*key)(std::uint32_t r);
    };
    const Case cases[] = {
        {"1000 key values", [](std::uint32_t r) { return static_cast<double>(r * 7919u % 1000u); }},
        {"distinct keys", [](std::uint32_t r) { return static_cast<double>(r * 2654435761u); }},
    };
    TempDir dir;
    write_bytes(dir.file("tiny.zav"), bytes_of(sample_cells()));
    const ToolRun tiny = run_tool(dir, {"-fic", "tiny.zav", "-foc", "tiny.out", "-nvl", "1"});
    ASSERT_EQ(tiny.status, 0);
    bool bound = native_run();
#if defined(ZAV_SORT_UNDER_ASAN)
    bound = false;
#endif
    // 32 MiB of rows of two doubles where the bound is checked; else 4 MiB,
    // still twice the budget, for the bytes alone.
    const std::uint32_t rows = bound ? 1u << 21 : 1u << 18;
    const long most_kib = tiny.peak_kib + 2 * 1024 + 16 * 1024;
    for (const Case& c : cases) {
        {
            std::vector<double> cells;
            cells.reserve(2 * static_cast<std::size_t>(rows));
            for (std::uint32_t r = 0; r < rows; ++r) {
                cells.push_back(c.key(r));
                cells.push_back(static_cast<double>(r));
            }
            write_bytes(dir.file("in.zav"), bytes_of(cells));
        }
        ASSERT_EQ(run_tool(dir, {"-nsl", "2", "-foc", "plain.zav"}).status, 0) << c.name;
        for (const char* threads : {"64", "256"}) {
            std::filesystem::remove(dir.file("out.zav"));
            const ToolRun run = run_tool(dir, {"-nsl", "2", "-pam", "2", "-nvl", threads});
            EXPECT_EQ(run.status, 0) << c.name << ", " << threads << " threads";
            EXPECT_TRUE(read_bytes(dir.file("out.zav")) == read_bytes(dir.file("plain.zav")))
                << c.name << ", " << threads << " threads";
            if (bound) {
                EXPECT_LE(run.peak_kib, most_kib)
                    << c.name << ", " << threads << " threads; a tiny job in memory took "
                    << tiny.peak_kib << " KiB";
            }
        }
    }
}

TEST(SortJob, LongFileNamesAreUsedAndShownWhole) {
    TempDir dir;
    const std::string name(200, 'n');
    write_bytes(dir.file(name), bytes_of(std::vector<double>{2, 0, 1, 0}));
    ToolRun run = run_tool(dir, {"-fic", name, "-foc", name + ".out"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(
        run.out.find(console_text("jmeno vstupniho souboru                    " + name + "\n")),
        std::string::npos);
    EXPECT_EQ(read_bytes(dir.file(name + ".out")), bytes_of(std::vector<double>{1, 0, 2, 0}));
}

// On Windows names pass through the ANSI code page: é and ü are in 1252.
TEST(SortJob, NamesBeyondAsciiAreFilesLikeAnyOther) {
    TempDir dir;
    const std::vector<double> cells = {2, 0, 1, 0};
    write_bytes(dir.file("\u00e9.zav"), bytes_of(cells));
    ToolRun run = run_tool(dir, {"-fic", "\u00e9.zav", "-foc", "\u00fc.zav"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_bytes(dir.file("\u00fc.zav")), bytes_of(std::vector<double>{1, 0, 2, 0}));
    run = run_tool(dir, {"-fic", "\u00e9.zav", "-foc", "./\u00e9.zav"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(read_bytes(dir.file("\u00e9.zav")), bytes_of(cells));
}

TEST(SortJob, FailuresPrintTheirMessageAndExitOne) {
    struct Case {
        const char* name;
        Bytes input; // written to in.zav unless empty and `no_input`
        bool no_input;
        std::vector<std::string> words;
        std::string tail;     // what follows the settings listing
        bool output_expected; // whether out.zav exists afterwards
        int status;
    } cases[] = {
        {"missing input", {}, true, {"-nsl", "2"}, "Chyba: soubor nelze otevrit\n", false, 1},
        {"12 bytes as doubles",
         Bytes(12, 1),
         false,
         {"-nsl", "1"},
         "Chyba: spatny format souboru\n",
         false,
         1},
        {"6 elements in rows of 4",
         Bytes(48, 1),
         false,
         {"-nsl", "4"},
         "Chyba: pocet sloupcu neodpovida formatu souboru\n",
         false,
         1},
        {"output in a missing folder",
         Bytes(16, 1),
         false,
         {"-foc", "no/such/out.zav"},
         "Chyba: soubor nelze otevrit\n",
         false,
         1},
        {"empty input", {}, false, {"-nsl", "2"}, "Pocet radku: 0\n", true, 0},
        {"12 bytes as longs",
         Bytes(12, 1),
         false,
         {"-nsl", "3", "-long"},
         "Pocet radku: 1\n",
         true,
         0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        if (!c.no_input)
            write_bytes(dir.file("in.zav"), c.input);
        ToolRun run = run_tool(dir, c.words);
        EXPECT_EQ(run.status, c.status) << c.name;
        const std::string tail = console_text(c.tail);
        EXPECT_TRUE(ends_with(run.out, tail)) << c.name << ": " << run.out;
        EXPECT_EQ(std::filesystem::exists(dir.file("out.zav")), c.output_expected) << c.name;
        if (c.output_expected) {
            EXPECT_EQ(read_bytes(dir.file("out.zav")), c.input) << c.name;
        }
        if (!c.no_input) {
            EXPECT_EQ(read_bytes(dir.file("in.zav")), c.input) << c.name;
        }
    }
}

TEST(SortJob, InputsThatAreNotFilesNeitherHangNorCrash) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("folder"));
    // On Windows NUL and CON are devices in every folder; elsewhere they are
    // missing files. Either way they cannot be opened as a table.
    std::vector<std::string> inputs = {"folder", "NUL", "CON"};
    // A Windows program sees no FIFOs: they are POSIX files.
    if (posix_tool()) {
        ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
        inputs.push_back("fifo");
    }
    for (const std::string& input : inputs) {
        ToolRun run = run_tool(dir, {"-fic", input});
        EXPECT_EQ(run.status, 1) << input;
        const std::string tail = console_text("Chyba: soubor nelze otevrit\n");
        EXPECT_TRUE(ends_with(run.out, tail)) << input << ": " << run.out;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.zav")));
}

TEST(SortJob, AFullDiskIsAFailedWrite) {
    if (!posix_tool())
        GTEST_SKIP() << "/dev/full is a Linux device";
    TempDir dir;
    write_bytes(dir.file("in.zav"), bytes_of(sample_cells()));
    ToolRun run = run_tool(dir, {"-foc", "/dev/full"});
    EXPECT_EQ(run.status, 1);
    const std::string tail = "Pocet radku: 3\nChyba: nelze zapisovat do vystupniho souboru\n";
    EXPECT_TRUE(ends_with(run.out, tail)) << run.out;
    EXPECT_EQ(read_bytes(dir.file("in.zav")), bytes_of(sample_cells()));
}

namespace {

// What the tool prints before the job for `-fic fic -foc foc -nsl nsl`: the
// banner and the settings listing of the golden valid run, with these
// settings and the defaults in place of its own.
std::string listing_for(const std::string& fic, const std::string& foc, const std::string& nsl) {
    std::string text = golden("valid_long_decr.txt");
    const auto replace = [&text](const std::string& from, const std::string& to) {
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            text.replace(at, from.size(), to);
    };
    replace("a b.zav\n", fic + "\n");
    replace("-1.zav\n", foc + "\n");
    replace("pocet sloupcu                              3\n",
            "pocet sloupcu                              " + nsl + "\n");
    replace("urcujici sloupec                           3\n",
            "urcujici sloupec                           1\n");
    replace("double float)   Ano\n", "double float)   Ne\n");
    replace("sestupne                         Ano\n", "sestupne                         Ne\n");
    replace("Pocet radku: 2\n", "");
    return text;
}

} // namespace

// Every failure of the job, alone and with a failure of the output beside
// it, with its whole transcript: the input is opened, then the output; a
// failure of the output is told only after the checks of the input's size
// and the row count, which that size gives without reading the input, and
// not at all when the size fails a check.
TEST(SortJob, EveryFailureHasItsWholeTranscript) {
    const std::string cannot_open = "Chyba: soubor nelze otevrit\n";
    const std::string bad_size = "Chyba: spatny format souboru\n";
    const std::string bad_shape = "Chyba: pocet sloupcu neodpovida formatu souboru\n";
    const std::string busy = "Chyba: vystupni soubor zapisuje jina uloha\n";
    const std::string unwritable = "Chyba: nelze zapisovat do vystupniho souboru\n";
    struct Case {
        const char* name;
        std::string fic;
        std::string foc;
        std::string nsl;
        std::vector<std::string> more; // further words
        std::string tail;              // what follows the settings listing
        bool posix_only;
    } cases[] = {
        {"missing input", "missing.zav", "out.zav", "2", {}, cannot_open, false},
        {"missing input, output in a missing folder",
         "missing.zav",
         "no/such/out.zav",
         "2",
         {},
         cannot_open,
         false},
        {"bad size", "odd.zav", "out.zav", "2", {}, bad_size, false},
        {"bad size, output in a missing folder",
         "odd.zav",
         "no/such/out.zav",
         "2",
         {},
         bad_size,
         false},
        {"bad shape", "in.zav", "out.zav", "4", {}, bad_shape, false},
        {"bad shape, output a folder", "in.zav", "folder", "4", {}, bad_shape, false},
        {"output in a missing folder",
         "in.zav",
         "no/such/out.zav",
         "2",
         {},
         "Pocet radku: 3\n" + cannot_open,
         false},
        {"output a folder", "in.zav", "folder", "2", {}, "Pocet radku: 3\n" + cannot_open, false},
        {"full disk", "in.zav", "/dev/full", "2", {}, "Pocet radku: 3\n" + unwritable, true},
        {"full disk out of core",
         "big.zav",
         "/dev/full",
         "2",
         {"-pam", "2"},
         "Pocet radku: 200000\n" + unwritable,
         true},
        {"output busy", "in.zav", "held.zav", "2", {}, "Pocet radku: 3\n" + busy, true},
        {"output busy out of core",
         "big.zav",
         "held.zav",
         "2",
         {"-pam", "2"},
         "Pocet radku: 200000\n" + busy,
         true},
        {"output busy, bad size", "odd.zav", "held.zav", "2", {}, bad_size, true},
        {"output busy, bad shape", "in.zav", "held.zav", "4", {}, bad_shape, true},
        {"output busy, missing input", "missing.zav", "held.zav", "2", {}, cannot_open, true},
    };
    const Bytes input = bytes_of(sample_cells());
    const Bytes big(200000 * 16, 0x41);
    const Bytes held(10, 3);
    for (const Case& c : cases) {
        if (c.posix_only && !posix_tool())
            continue;
        TempDir dir;
        write_bytes(dir.file("in.zav"), input);
        write_bytes(dir.file("odd.zav"), Bytes(12, 1));
        write_bytes(dir.file("big.zav"), big);
        write_bytes(dir.file("held.zav"), held);
        std::filesystem::create_directory(dir.file("folder"));
        // Another job's hold on held.zav: the lock that every job takes.
        const int holder = ::open(dir.file("held.zav").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
        std::vector<std::string> words = {"-fic", c.fic, "-foc", c.foc, "-nsl", c.nsl};
        words.insert(words.end(), c.more.begin(), c.more.end());
        ToolRun run = run_tool(dir, words);
        ::close(holder);
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.out, console_text(listing_for(c.fic, c.foc, c.nsl) + c.tail)) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.zav"))) << c.name;
        EXPECT_TRUE(std::filesystem::is_empty(dir.file("folder"))) << c.name;
        EXPECT_EQ(read_bytes(dir.file("held.zav")), held) << c.name;
        EXPECT_EQ(read_bytes(dir.file("in.zav")), input) << c.name;
    }
}
