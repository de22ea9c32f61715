// The built binary under faults from outside: a full disk, too little memory,
// inputs it may not read, outputs it may not write, the input under another
// name, and an input that another program changes while the tool reads it. Whatever happens, the
// input file keeps its bytes, and a job either writes the exactly sorted table or fails with its
// message, exit 1, and leaves the output as it was. Also: an output name that
// another program turns into the input, inputs longer than their size, a pipe
// reader that quits, interrupts, and a second job on the same output.
//
// Cases that need an unprivileged user run the tool as nobody (65534) and are
// skipped when that is impossible; cases that limit the address space are
// skipped under AddressSanitizer, whose shadow memory needs more than any
// such limit allows.
#include "paused_run.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

#include "sanitizers.h"

using namespace zav_sort;

namespace {

constexpr uid_t nobody = 65534;
const std::string rejected_tail = "Chyba: spatne argumenty\n\n";
const std::string no_memory = "Chyba: nelze alokovat pamet\n";
const std::string cannot_open = "Chyba: soubor nelze otevrit\n";

RunLimits as_nobody() {
    RunLimits limits;
    limits.uid = nobody;
    limits.gid = nobody;
    return limits;
}

// Whether the tool can be started as nobody: only root can switch to it.
bool nobody_can_run() {
    static const bool possible = [] {
        if (!posix_tool() || ::geteuid() != 0)
            return false;
        TempDir dir;
        return run_tool(dir, {}, as_nobody()).status == 0;
    }();
    return possible;
}

// A scratch folder that nobody may enter, read and write in.
void open_to_nobody(const TempDir& dir) {
    std::filesystem::permissions(dir.path, std::filesystem::perms::all);
}

void give_to_nobody(const std::string& path, mode_t mode) {
    ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Rows of two doubles with scattered keys and a row number beside each.
Bytes scattered_table(std::size_t rows) {
    std::vector<double> cells(rows * 2);
    std::uint64_t state = 12345;
    for (std::size_t r = 0; r < rows; ++r) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        cells[2 * r] = static_cast<double>(state >> 40) - 8e6;
        cells[2 * r + 1] = static_cast<double>(r);
    }
    return bytes_of(cells);
}

// Rows of 2 doubles whose keys rise and fall as a half sine of 1000 values:
// out of core a chain of tree steps, which may sort its upper part first.
Bytes half_sine_table(std::size_t rows) {
    std::vector<double> cells(rows * 2);
    for (std::size_t r = 0; r < rows; ++r) {
        cells[2 * r] = std::round(1000 * std::sin(3.141592653589793 * static_cast<double>(r) /
                                                  static_cast<double>(rows)));
        cells[2 * r + 1] = static_cast<double>(r);
    }
    return bytes_of(cells);
}

// The other program's act at `marker`: it interrupts the tool with
// `signal_number` and lets it end while it still waits at that moment.
Act interrupt_at(const std::string& marker, const std::atomic<pid_t>& pid, int signal_number) {
    return {marker, [&pid, signal_number] {
                ::kill(pid.load(), signal_number);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }};
}

void expect_failure(const ToolRun& run, const std::string& tail, const std::string& what) {
    EXPECT_EQ(run.status, 1) << what;
    EXPECT_TRUE(ends_with(run.out, console_text(tail))) << what << ": " << run.out;
}

// The sorted table of `input` in rows of `nsl`, as the tool writes it.
Bytes sorted_by_tool(const Bytes& input, const char* nsl = "2") {
    TempDir dir;
    write_bytes(dir.file("in.zav"), input);
    if (run_tool(dir, {"-nsl", nsl}).status != 0)
        return {};
    return read_bytes(dir.file("out.zav"));
}

bool is_prefix(const Bytes& part, const Bytes& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Disk space the file holds, as far as it outgrows its size.
std::uint64_t space_beyond_size(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return 0;
    const std::uint64_t held = static_cast<std::uint64_t>(info.st_blocks) * 512;
    const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
    return held > size ? held - size : 0;
}

} // namespace

TEST(Faults, AFullDiskFailsInTheMiddleOfALargeTable) {
    if (!posix_tool())
        GTEST_SKIP() << "/dev/full is a Linux device";
    // Three write blocks' worth: the first block already fails, not the close.
    TempDir dir;
    const Bytes input = scattered_table(3 << 16);
    write_bytes(dir.file("in.zav"), input);
    // One thread writes after the sort, four while it finishes.
    for (const char* threads : {"1", "4"}) {
        ToolRun run = run_tool(dir, {"-foc", "/dev/full", "-nvl", threads});
        expect_failure(run, "Pocet radku: 196608\nChyba: nelze zapisovat do vystupniho souboru\n",
                       std::string("full disk, -nvl ") + threads);
        EXPECT_EQ(read_bytes(dir.file("in.zav")), input);
    }
}

TEST(Faults, AWriteCutShortLeavesASortedPrefixAndNoSpaceBeyondIt) {
    if (!native_run())
        GTEST_SKIP() << "file-size limits are POSIX";
    // The writes stop at a file-size limit halfway through a 3 MiB table: the
    // output is the start of the sorted table, and no disk space stays
    // reserved past it. Narrow rows are written from the table (on four
    // threads while the sort finishes), wide ones gathered in order.
    const Bytes input = scattered_table(3 << 16);
    constexpr rlim_t limit = 3 << 19;
    struct Case {
        const char* nsl;
        const char* threads;
    } cases[] = {{"2", "1"}, {"2", "4"}, {"12", "4"}};
    for (const Case& c : cases) {
        const std::string what = std::string("-nsl ") + c.nsl + " -nvl " + c.threads;
        TempDir reference_dir;
        write_bytes(reference_dir.file("in.zav"), input);
        ASSERT_EQ(run_tool(reference_dir, {"-nsl", c.nsl}).status, 0) << what;
        const Bytes sorted = read_bytes(reference_dir.file("out.zav"));

        TempDir dir;
        write_bytes(dir.file("in.zav"), input);
        RunLimits limits;
        limits.file_size = limit;
        ToolRun run = run_tool(dir, {"-nsl", c.nsl, "-nvl", c.threads}, limits);
        const std::string rows = std::to_string(input.size() / 8 / std::stoi(c.nsl));
        expect_failure(
            run, "Pocet radku: " + rows + "\nChyba: nelze zapisovat do vystupniho souboru\n", what);
        const Bytes written = read_bytes(dir.file("out.zav"));
        EXPECT_GT(written.size(), 0u) << what;
        EXPECT_LE(written.size(), limit) << what;
        EXPECT_TRUE(std::equal(written.begin(), written.end(), sorted.begin())) << what;
        struct stat info;
        ASSERT_EQ(::stat(dir.file("out.zav").c_str(), &info), 0);
        EXPECT_LE(static_cast<std::uint64_t>(info.st_blocks) * 512, written.size() + (64u << 10))
            << what;
        EXPECT_EQ(read_bytes(dir.file("in.zav")), input) << what;
    }
}

// A table larger than the whole address space the tool may use is sorted out
// of core within the default budget, which that limit lowers: the bytes of
// the sort in memory, on one thread, on four and on the default count, which
// the short address space may cut.
TEST(Faults, ATableLargerThanTheAddressSpaceIsSortedOutOfCore) {
#if defined(ZAV_SORT_UNDER_ASAN)
    GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
#endif
    if (!native_run())
        GTEST_SKIP() << "an address-space limit would fall on the runner, not the tool";
    // 64 MiB of table under a 48 MiB address space.
    const Bytes input = scattered_table(4 << 20);
    TempDir reference_dir;
    write_bytes(reference_dir.file("in.zav"), input);
    ASSERT_EQ(run_tool(reference_dir, {"-nsl", "2"}).status, 0);
    const Bytes sorted = read_bytes(reference_dir.file("out.zav"));
    for (const char* threads : {"1", "4", ""}) {
        TempDir dir;
        write_bytes(dir.file("in.zav"), input);
        RunLimits limits;
        limits.address_space = 48u << 20;
        std::vector<std::string> words = {"-nsl", "2"};
        if (*threads != 0)
            words.insert(words.end(), {"-nvl", threads});
        ToolRun run = run_tool(dir, words, limits);
        EXPECT_EQ(run.status, 0) << threads << ": " << run.out;
        EXPECT_TRUE(read_bytes(dir.file("out.zav")) == sorted) << threads;
        EXPECT_EQ(read_bytes(dir.file("in.zav")), input) << threads;
    }
}

TEST(Faults, UnderMemoryPressureTheJobSortsExactlyOrFailsCleanly) {
#if defined(ZAV_SORT_UNDER_ASAN)
    GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
#endif
    if (!native_run())
        GTEST_SKIP() << "an address-space limit would fall on the runner, not the tool";
    // Limits from just below the table's own size to well above it: the load,
    // the sort's working memory or the output's buffers may each run short.
    const Bytes input = scattered_table(2 << 20); // 32 MiB
    TempDir reference_dir;
    write_bytes(reference_dir.file("in.zav"), input);
    ASSERT_EQ(run_tool(reference_dir, {"-nsl", "2"}).status, 0);
    const Bytes sorted = read_bytes(reference_dir.file("out.zav"));
    ASSERT_EQ(sorted.size(), input.size());
    for (rlim_t extra_mib : {0, 2, 4, 6, 8, 16, 64}) {
        TempDir dir;
        write_bytes(dir.file("in.zav"), input);
        RunLimits limits;
        limits.address_space = (32u << 20) + (extra_mib << 20);
        ToolRun run = run_tool(dir, {"-nsl", "2"}, limits);
        const std::string what = "32 MiB + " + std::to_string(extra_mib) + " MiB";
        if (run.status == 0) {
            EXPECT_EQ(read_bytes(dir.file("out.zav")), sorted) << what;
        } else {
            expect_failure(run, no_memory, what);
            EXPECT_FALSE(std::filesystem::exists(dir.file("out.zav"))) << what;
        }
        EXPECT_EQ(read_bytes(dir.file("in.zav")), input) << what;
    }
}

TEST(Faults, InputsThatCannotBeReadGiveTheOpenMessage) {
    if (!posix_tool())
        GTEST_SKIP() << "devices and permissions are POSIX";
    const Bytes input = scattered_table(3);
    struct Case {
        const char* name;
        const char* fic;
        bool unreadable_file; // fic is a file nobody owns without read permission
    } cases[] = {
        {"a file without read permission", "in.zav", true},
        {"an endless device", "/dev/zero", false},
        {"a write-only device", "/dev/full", false},
    };
    for (const Case& c : cases) {
        if (c.unreadable_file && !nobody_can_run()) {
            std::printf("skipped: %s needs an unprivileged user\n", c.name);
            continue;
        }
        TempDir dir;
        open_to_nobody(dir);
        write_bytes(dir.file("in.zav"), input);
        if (c.unreadable_file)
            give_to_nobody(dir.file("in.zav"), 0200);
        ToolRun run = run_tool(dir, {"-fic", c.fic}, c.unreadable_file ? as_nobody() : RunLimits());
        expect_failure(run, cannot_open, c.name);
        EXPECT_EQ(files_in(dir), std::vector<std::string>{"in.zav"}) << c.name;
        EXPECT_EQ(read_bytes(dir.file("in.zav")), input) << c.name;
    }
}

TEST(Faults, OutputsThatCannotBeWrittenAreLeftAsTheyWere) {
    if (!nobody_can_run())
        GTEST_SKIP() << "needs root to run the tool as an unprivileged user";
    const Bytes input = scattered_table(3);
    const Bytes old_output(24, 9);
    struct Case {
        const char* name;
        const char* foc;
    } cases[] = {
        {"a read-only folder", "ro/out.zav"},
        {"a read-only file", "out.zav"},
        {"a folder", "ro"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        open_to_nobody(dir);
        write_bytes(dir.file("in.zav"), input);
        give_to_nobody(dir.file("in.zav"), 0644);
        write_bytes(dir.file("out.zav"), old_output);
        give_to_nobody(dir.file("out.zav"), 0444);
        std::filesystem::create_directory(dir.file("ro"));
        give_to_nobody(dir.file("ro"), 0555);
        ToolRun run = run_tool(dir, {"-foc", c.foc}, as_nobody());
        // The output is opened before the input is read; its failure is
        // told after the row count.
        expect_failure(run, "Pocet radku: 3\n" + cannot_open, c.name);
        EXPECT_TRUE(std::filesystem::is_empty(dir.file("ro"))) << c.name;
        EXPECT_EQ(read_bytes(dir.file("out.zav")), old_output) << c.name;
        EXPECT_EQ(read_bytes(dir.file("in.zav")), input) << c.name;
    }
}

// Out of core, an output that may be written but not read cannot be the work
// area: the sort works in a work file in TMPDIR and then writes the output.
TEST(Faults, OutOfCoreAnOutputThatMayOnlyBeWrittenIsWrittenFromAWorkFile) {
    if (!nobody_can_run())
        GTEST_SKIP() << "needs root to run the tool as an unprivileged user";
    const Bytes input = scattered_table(400000);
    const Bytes sorted = sorted_by_tool(input);
    ASSERT_EQ(sorted.size(), input.size());
    TempDir dir;
    open_to_nobody(dir);
    write_bytes(dir.file("in.zav"), input);
    give_to_nobody(dir.file("in.zav"), 0644);
    write_bytes(dir.file("out.zav"), Bytes(24, 9));
    give_to_nobody(dir.file("out.zav"), 0200);
    std::filesystem::create_directory(dir.file("tmp"));
    give_to_nobody(dir.file("tmp"), 0700);
    RunLimits limits = as_nobody();
    limits.environment = {"TMPDIR=" + dir.file("tmp")};
    ToolRun run = run_tool(dir, {"-pam", "2"}, limits);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(ends_with(run.out, "Pocet radku: 400000\n")) << run.out;
    EXPECT_TRUE(read_bytes(dir.file("out.zav")) == sorted);
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("tmp")));
}

TEST(Faults, TheInputUnderAFurtherNameIsRejected) {
    if (!posix_tool())
        GTEST_SKIP() << "links to folders are POSIX";
    TempDir dir;
    const Bytes input = scattered_table(3);
    write_bytes(dir.file("in.zav"), input);
    std::filesystem::create_directory_symlink(dir.path, dir.file("here"));
    for (const std::string& other :
         {dir.file("in.zav"), std::string("here/in.zav"), std::string("here/here/./in.zav")}) {
        ToolRun run = run_tool(dir, {"-fic", "in.zav", "-foc", other});
        EXPECT_EQ(run.status, 2) << other;
        EXPECT_EQ(run.out, console_text(golden("banner.txt") + rejected_tail)) << other;
        EXPECT_EQ(files_in(dir), (std::vector<std::string>{"here", "in.zav"})) << other;
        EXPECT_EQ(read_bytes(dir.file("in.zav")), input) << other;
    }
}

// The tests' copy of the tool pauses after reading its input until the marker
// file it makes is gone; meanwhile the test plays the other program.
TEST(Faults, AnInputChangedWhileItIsReadFailsTheRead) {
    if (!native_run())
        GTEST_SKIP() << "the pausing copy of the tool is a native build";
    const Bytes input = scattered_table(1000);
    const Bytes other(input.rbegin(), input.rend());
    TempDir reference_dir;
    write_bytes(reference_dir.file("in.zav"), input);
    ASSERT_EQ(run_tool(reference_dir, {"-nsl", "2"}).status, 0);
    const Bytes sorted = read_bytes(reference_dir.file("out.zav"));

    struct Case {
        const char* name;
        void (*change)(const std::string& path, const Bytes& other);
        bool fails;
    } cases[] = {
        {"rewritten in place",
         [](const std::string& path, const Bytes& other) {
             std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
             file.write(reinterpret_cast<const char*>(other.data()),
                        static_cast<std::streamsize>(other.size()));
         },
         true},
        // Size and modification time as before: only the change time tells.
        {"rewritten in place, its modification time set back",
         [](const std::string& path, const Bytes& other) {
             const auto written = std::filesystem::last_write_time(path);
             {
                 std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
                 file.write(reinterpret_cast<const char*>(other.data()),
                            static_cast<std::streamsize>(other.size()));
             }
             std::filesystem::last_write_time(path, written);
         },
         true},
        {"appended to",
         [](const std::string& path, const Bytes& other) {
             std::ofstream file(path, std::ios::app | std::ios::binary);
             file.write(reinterpret_cast<const char*>(other.data()), 16);
         },
         true},
        {"touched",
         [](const std::string& path, const Bytes&) {
             std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now());
         },
         true},
        {"left alone", [](const std::string&, const Bytes&) {}, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.file("in.zav");
        write_bytes(path, input);
        // An hour back, so that a change shows in the times however coarse
        // the file system's clock.
        std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) -
                                                   std::chrono::hours(1));
        const PausedRun paused =
            run_paused(dir, {"-nsl", "2"}, {{"in.zav.read", [&] { c.change(path, other); }}});
        const ToolRun& run = paused.run;
        ASSERT_TRUE(saw(paused, "in.zav.read"))
            << c.name << ": the tool did not pause after the read";
        if (c.fails) {
            expect_failure(run, "Chyba: nelze nacist data\n", c.name);
            EXPECT_FALSE(std::filesystem::exists(dir.file("out.zav"))) << c.name;
        } else {
            EXPECT_EQ(run.status, 0) << c.name;
            EXPECT_EQ(read_bytes(dir.file("out.zav")), sorted) << c.name;
        }
    }
}

// Another program turns the output's name into the input while the tool runs:
// before the output is opened (the tool then finds it to be the input and
// refuses it), or during the read, when the output is already open (the tool
// writes the file it opened, never the input, and leaves the link alone, also
// when the job then fails). On one thread and on four.
TEST(Faults, AnOutputNameTurnedIntoTheInputNeverLeadsToIt) {
    if (!native_run())
        GTEST_SKIP() << "the pausing copy of the tool is a native build";
    const Bytes input = scattered_table(200000);
    auto symbolic_link = [](const TempDir& dir) {
        std::filesystem::remove(dir.file("late.zav"));
        std::filesystem::create_symlink("in.zav", dir.file("late.zav"));
    };
    auto hard_link = [](const TempDir& dir) {
        std::filesystem::remove(dir.file("late.zav"));
        std::filesystem::create_hard_link(dir.file("in.zav"), dir.file("late.zav"));
    };
    struct Case {
        const char* name;
        const char* marker; // the moment of the act
        std::function<void(const TempDir&)> act;
        const char* nsl;
        int status;
        std::string tail;
    } cases[] = {
        // Told after the row count, which the input's size gives unread;
        // a size that fails a check is told instead.
        {"a symbolic link before the open", "late.zav.open", symbolic_link, "2", 2,
         "Pocet radku: 200000\nChyba: vystupni soubor je vstupni soubor\n"},
        {"a hard link before the open", "late.zav.open", hard_link, "2", 2,
         "Pocet radku: 200000\nChyba: vystupni soubor je vstupni soubor\n"},
        {"a hard link before the open of a failing job", "late.zav.open", hard_link, "3", 1,
         "Chyba: pocet sloupcu neodpovida formatu souboru\n"},
        {"a symbolic link during the read", "in.zav.read", symbolic_link, "2", 0,
         "Pocet radku: 200000\n"},
        {"a symbolic link during the read of a failing job", "in.zav.read", symbolic_link, "3", 1,
         "Chyba: pocet sloupcu neodpovida formatu souboru\n"},
    };
    for (const Case& c : cases) {
        for (const char* threads : {"1", "4"}) {
            const std::string what = std::string(c.name) + ", -nvl " + threads;
            TempDir dir;
            write_bytes(dir.file("in.zav"), input);
            const PausedRun paused =
                run_paused(dir, {"-foc", "late.zav", "-nsl", c.nsl, "-nvl", threads},
                           {{c.marker, [&] { c.act(dir); }}});
            ASSERT_TRUE(saw(paused, c.marker)) << what;
            EXPECT_EQ(paused.run.status, c.status) << what;
            EXPECT_TRUE(ends_with(paused.run.out, c.tail)) << what << ": " << paused.run.out;
            EXPECT_EQ(read_bytes(dir.file("in.zav")), input) << what;
            EXPECT_TRUE(std::filesystem::equivalent(dir.file("late.zav"), dir.file("in.zav")))
                << what << ": the link is gone";
        }
    }
}

TEST(Faults, AnInputLongerThanItsSizeFailsTheRead) {
    if (!posix_tool())
        GTEST_SKIP() << "/proc is Linux";
    // Files of /proc report the size 0 and hold text; at -pam 2 even an
    // empty table is sorted out of core, which must look past its size too.
    for (const char* fic : {"/proc/cpuinfo", "/proc/version", "/proc/self/status"}) {
        for (const char* threads : {"1", "4"}) {
            for (const char* budget : {"0", "2"}) {
                const std::string what =
                    std::string(fic) + ", -nvl " + threads + ", -pam " + budget;
                TempDir dir;
                std::vector<std::string> words = {"-fic", fic, "-nsl", "1", "-nvl", threads};
                if (std::string(budget) != "0")
                    words.insert(words.end(), {"-pam", budget});
                ToolRun run = run_tool(dir, words);
                expect_failure(run, "Chyba: nelze nacist data\n", what);
                EXPECT_EQ(run.out.find("Pocet radku"), std::string::npos) << what;
                EXPECT_TRUE(files_in(dir).empty()) << what;
            }
        }
    }
}

// In memory and out of core, where the table goes to the pipe from a work
// file in TMPDIR, which is left empty.
TEST(Faults, APipeWhoseReaderQuitsIsAFailedWrite) {
    if (!posix_tool())
        GTEST_SKIP() << "FIFOs are POSIX";
    const Bytes input = scattered_table(3 << 16);
    for (const char* budget : {"", "2"}) {
        for (const char* threads : {"1", "4"}) {
            const std::string what = std::string("-nvl ") + threads + " -pam " + budget;
            TempDir dir;
            write_bytes(dir.file("in.zav"), input);
            ASSERT_EQ(::mkfifo(dir.file("out.fifo").c_str(), 0600), 0);
            std::filesystem::create_directory(dir.file("tmp"));
            // The reader is there before the tool opens the pipe, takes 100
            // bytes and goes.
            const int reader =
                ::open(dir.file("out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
            std::thread quitter([reader] {
                std::size_t got = 0;
                char bytes[100];
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (got < sizeof bytes && std::chrono::steady_clock::now() < deadline) {
                    const ssize_t n = ::read(reader, bytes + got, sizeof bytes - got);
                    if (n > 0)
                        got += static_cast<std::size_t>(n);
                    else
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                ::close(reader);
            });
            std::vector<std::string> words = {"-foc", "out.fifo", "-nvl", threads};
            if (*budget != '\0')
                words.insert(words.end(), {"-pam", budget});
            RunLimits limits;
            limits.environment = {"TMPDIR=" + dir.file("tmp")};
            ToolRun run = run_tool(dir, words, limits);
            quitter.join();
            EXPECT_EQ(run.signal, 0) << what;
            expect_failure(
                run, "Pocet radku: 196608\nChyba: nelze zapisovat do vystupniho souboru\n", what);
            EXPECT_EQ(read_bytes(dir.file("in.zav")), input) << what;
            EXPECT_TRUE(std::filesystem::is_empty(dir.file("tmp"))) << what;
        }
    }
}

// A FIFO output that no reader has opened yet: the tool waits for its reader,
// as any writer does, and the reader that comes 0.5 s after the tool started
// gets exactly the sorted table; one that quits early makes it a failed
// write. Out of core (-pam 2) the table is sorted through a work file and
// then copied to the FIFO. The reader's open does not wait, so that a tool
// that never opens the FIFO cannot hang the test.
TEST(Faults, AFifoOutputWaitsForItsReader) {
    if (!posix_tool())
        GTEST_SKIP() << "FIFOs are POSIX";
    const Bytes input = scattered_table(3 << 16);
    const Bytes sorted = sorted_by_tool(input);
    ASSERT_EQ(sorted.size(), input.size());
    struct Case {
        const char* threads;
        std::size_t reader_takes; // bytes the reader takes before it quits
        const char* pam;          // the budget, or null for the default
    } cases[] = {{"1", sorted.size(), nullptr},
                 {"4", sorted.size(), nullptr},
                 {"4", 100, nullptr},
                 {"4", sorted.size(), "2"}};
    for (const Case& c : cases) {
        const std::string what = std::string("-nvl ") + c.threads + ", reader takes " +
                                 std::to_string(c.reader_takes) + " bytes" +
                                 (c.pam != nullptr ? std::string(", -pam ") + c.pam : "");
        TempDir dir;
        write_bytes(dir.file("in.zav"), input);
        const std::string fifo = dir.file("out.fifo");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::atomic<pid_t> pid{0};
        std::atomic<bool> ended{false};
        Bytes got;
        std::thread reader([&] {
            while (pid.load() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                return;
            // Until the tool has ended and no writer is left.
            unsigned char chunk[65536];
            while (got.size() < c.reader_takes) {
                const std::size_t want = std::min(sizeof chunk, c.reader_takes - got.size());
                const ssize_t n = ::read(fd, chunk, want);
                if (n > 0)
                    got.insert(got.end(), chunk, chunk + n);
                else if (n == 0 && ended.load())
                    break;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ::close(fd);
        });
        RunLimits limits;
        limits.started = &pid;
        limits.timeout_seconds = 30;
        std::vector<std::string> words = {"-foc", "out.fifo", "-nvl", c.threads};
        if (c.pam != nullptr)
            words.insert(words.end(), {"-pam", c.pam});
        ToolRun run = run_tool(dir, words, limits);
        ended.store(true);
        reader.join();
        EXPECT_EQ(run.signal, 0) << what;
        if (c.reader_takes == sorted.size()) {
            EXPECT_EQ(run.status, 0) << what << ": " << run.out;
            EXPECT_TRUE(got == sorted) << what << ": " << got.size() << " bytes";
        } else {
            expect_failure(run, "Chyba: nelze zapisovat do vystupniho souboru\n", what);
            EXPECT_TRUE(is_prefix(got, sorted)) << what;
        }
        EXPECT_EQ(read_bytes(dir.file("in.zav")), input) << what;
        EXPECT_EQ(files_in(dir), (std::vector<std::string>{"in.zav", "out.fifo"})) << what;
    }
}

// An interrupt while the tool waits for the FIFO's reader ends it by that
// signal, and leaves the FIFO as it was and no other file.
TEST(Faults, AnInterruptWhileWaitingForTheReaderEndsTheTool) {
    if (!posix_tool())
        GTEST_SKIP() << "FIFOs are POSIX";
    const Bytes input = scattered_table(1000);
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        const std::string what = "signal " + std::to_string(signal_number);
        TempDir dir;
        write_bytes(dir.file("in.zav"), input);
        const std::string fifo = dir.file("out.fifo");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::atomic<pid_t> pid{0};
        std::thread interrupter([&] {
            while (pid.load() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            ::kill(pid.load(), signal_number);
        });
        RunLimits limits;
        limits.started = &pid;
        limits.timeout_seconds = 20;
        ToolRun run = run_tool(dir, {"-foc", "out.fifo"}, limits);
        interrupter.join();
        EXPECT_EQ(run.signal, signal_number) << what << ": " << run.out;
        struct stat info;
        ASSERT_EQ(::lstat(fifo.c_str(), &info), 0) << what;
        EXPECT_TRUE(S_ISFIFO(info.st_mode)) << what;
        EXPECT_EQ(files_in(dir), (std::vector<std::string>{"in.zav", "out.fifo"})) << what;
        EXPECT_EQ(read_bytes(dir.file("in.zav")), input) << what;
    }
}

// An interrupt ends the tool by its signal. Before the writing starts, an
// existing output keeps its bytes and a new one is removed; during the
// writing, the output keeps the first bytes of the sorted table and no disk
// space stays reserved past them.
TEST(Faults, AnInterruptLeavesNoSpaceReservedAndNoNewEmptyOutput) {
    if (!native_run())
        GTEST_SKIP() << "the pausing copy of the tool is a native build";
    const Bytes input = scattered_table(3 << 16);
    const Bytes sorted = sorted_by_tool(input);
    ASSERT_EQ(sorted.size(), input.size());
    const Bytes old_output(100, 7);
    struct Case {
        const char* marker;
        int signal_number;
        bool output_exists;
    } cases[] = {
        {"out.zav.written", SIGTERM, false},
        {"out.zav.written", SIGINT, true},
        {"in.zav.read", SIGTERM, false},
        {"in.zav.read", SIGINT, true},
    };
    for (const Case& c : cases) {
        for (const char* threads : {"1", "4"}) {
            const std::string what = std::string(c.marker) + ", signal " +
                                     std::to_string(c.signal_number) + ", -nvl " + threads +
                                     (c.output_exists ? ", old output" : "");
            TempDir dir;
            write_bytes(dir.file("in.zav"), input);
            if (c.output_exists)
                write_bytes(dir.file("out.zav"), old_output);
            std::atomic<pid_t> pid{0};
            RunLimits limits;
            limits.started = &pid;
            const PausedRun paused = run_paused(
                dir, {"-nvl", threads}, {interrupt_at(c.marker, pid, c.signal_number)}, limits);
            ASSERT_TRUE(saw(paused, c.marker)) << what;
            EXPECT_EQ(paused.run.signal, c.signal_number) << what;
            EXPECT_EQ(read_bytes(dir.file("in.zav")), input) << what;
            const std::string out = dir.file("out.zav");
            if (std::string(c.marker) == "in.zav.read") {
                EXPECT_EQ(std::filesystem::exists(out), c.output_exists) << what;
                if (c.output_exists) {
                    EXPECT_EQ(read_bytes(out), old_output) << what;
                }
            } else {
                const Bytes written = read_bytes(out);
                EXPECT_GT(written.size(), 0u) << what;
                EXPECT_LT(written.size(), sorted.size()) << what;
                EXPECT_TRUE(is_prefix(written, sorted)) << what;
                EXPECT_LE(space_beyond_size(out), 64u << 10) << what;
            }
        }
    }
}

// Out of core, the output is the sort's work area: an interrupt during the
// passes leaves only the rows already final (none after the first step, the
// first part after it was written), the input unchanged.
TEST(Faults, AnInterruptOutOfCoreLeavesOnlyTheRowsAlreadyFinal) {
    if (!native_run())
        GTEST_SKIP() << "the pausing copy of the tool is a native build";
    struct Table {
        const char* name;
        Bytes input;            // 6.4 MB in a budget of 2 MiB
        bool first_part_is_low; // the first part sorted in memory is the lowest
    } tables[] = {{"scattered", scattered_table(400000), true},
                  {"half sine", half_sine_table(400000), false}};
    struct Case {
        const char* marker;
        int signal_number;
    } cases[] = {{"out.zav.step", SIGTERM}, {"out.zav.part", SIGINT}, {"out.zav.part", SIGTERM}};
    for (const Table& table : tables) {
        const Bytes sorted = sorted_by_tool(table.input);
        ASSERT_EQ(sorted.size(), table.input.size());
        for (const Case& c : cases) {
            for (const char* threads : {"1", "4"}) {
                const std::string what = std::string(table.name) + ", " + c.marker + ", signal " +
                                         std::to_string(c.signal_number) + ", -nvl " + threads;
                TempDir dir;
                write_bytes(dir.file("in.zav"), table.input);
                std::atomic<pid_t> pid{0};
                RunLimits limits;
                limits.started = &pid;
                const PausedRun paused =
                    run_paused(dir, {"-nvl", threads, "-pam", "2"},
                               {interrupt_at(c.marker, pid, c.signal_number)}, limits);
                ASSERT_TRUE(saw(paused, c.marker)) << what;
                EXPECT_EQ(paused.run.signal, c.signal_number) << what;
                EXPECT_EQ(read_bytes(dir.file("in.zav")), table.input) << what;
                const Bytes kept = read_bytes(dir.file("out.zav"));
                EXPECT_TRUE(is_prefix(kept, sorted)) << what;
                EXPECT_EQ(kept.size() % 16, 0u) << what;
                EXPECT_LT(kept.size(), sorted.size()) << what;
                if (std::string(c.marker) == "out.zav.step") {
                    EXPECT_EQ(kept.size(), 0u) << what;
                } else if (table.first_part_is_low) {
                    EXPECT_GT(kept.size(), 0u) << what;
                }
            }
        }
    }
}

// Out of core the output is made its full size before any row moves: a
// file-size limit below it fails at once with the write message; an input
// cut short meanwhile fails with the read message. Either way nothing of the
// output is kept.
TEST(Faults, OutOfCoreAFullDiskOrAChangedInputKeepsNothing) {
    if (!native_run())
        GTEST_SKIP() << "the pausing copy of the tool is a native build";
    const Bytes input = scattered_table(400000);
    {
        TempDir dir;
        write_bytes(dir.file("in.zav"), input);
        RunLimits limits;
        limits.file_size = 1 << 20;
        ToolRun run = run_tool(dir, {"-pam", "2"}, limits);
        expect_failure(run, "Chyba: nelze zapisovat do vystupniho souboru\n", "file-size limit");
        EXPECT_EQ(read_bytes(dir.file("out.zav")).size(), 0u);
        EXPECT_EQ(read_bytes(dir.file("in.zav")), input);
    }
    {
        TempDir dir;
        write_bytes(dir.file("in.zav"), input);
        const PausedRun paused =
            run_paused(dir, {"-pam", "2"}, {{"out.zav.step", [&] {
                                                 std::filesystem::resize_file(dir.file("in.zav"),
                                                                              input.size() / 2);
                                             }}});
        ASSERT_TRUE(saw(paused, "out.zav.step"));
        expect_failure(paused.run, "Chyba: nelze nacist data\n", "input cut short");
        EXPECT_EQ(read_bytes(dir.file("out.zav")).size(), 0u);
    }
}

// Two jobs on one output: a second job started while the first holds it
// (before the first writes, while it writes, and out of core while the
// output is its work area) stops at once after the settings listing and the
// row count, with its message and exit 1, before it reads its input, and changes nothing in
// the output, not even a new one that the first made; the first job writes
// the exactly sorted table.
TEST(Faults, ASecondJobOnTheSameOutputIsRefusedAndTheFirstCompletes) {
    if (!native_run())
        GTEST_SKIP() << "the pausing copy of the tool is a native build";
    const Bytes input = scattered_table(200000); // 3.2 MB, out of core in 2 MiB
    const Bytes sorted = sorted_by_tool(input);
    ASSERT_EQ(sorted.size(), input.size());
    const Bytes old_output(100, 7);
    struct Case {
        const char* marker; // where the first job waits while the second runs
        const char* threads;
        bool out_of_core;
        bool output_exists;
    } cases[] = {
        {"in.zav.read", "4", false, false},     {"in.zav.read", "1", false, true},
        {"out.zav.written", "1", false, false}, {"out.zav.written", "4", false, false},
        {"out.zav.step", "4", true, false},     {"out.zav.part", "1", true, true},
    };
    for (const Case& c : cases) {
        const std::string what =
            std::string(c.marker) + ", -nvl " + c.threads + (c.output_exists ? ", old output" : "");
        TempDir dir;
        write_bytes(dir.file("in.zav"), input);
        const std::string out = dir.file("out.zav");
        if (c.output_exists)
            write_bytes(out, old_output);
        std::vector<std::string> words = {"-nvl", c.threads};
        if (c.out_of_core)
            words.insert(words.end(), {"-pam", "2"});
        ToolRun second;
        Bytes before;
        Bytes after;
        bool still_there = false;
        const PausedRun first = run_paused(dir, words, {{c.marker, [&] {
                                                             before = read_bytes(out);
                                                             second = run_tool(dir, words);
                                                             after = read_bytes(out);
                                                             still_there =
                                                                 std::filesystem::exists(out);
                                                         }}});
        ASSERT_TRUE(saw(first, c.marker)) << what;
        expect_failure(second, "Pocet radku: 200000\nChyba: vystupni soubor zapisuje jina uloha\n",
                       what);
        EXPECT_TRUE(still_there) << what;
        EXPECT_TRUE(after == before) << what;
        EXPECT_EQ(first.run.status, 0) << what << ": " << first.run.out;
        EXPECT_TRUE(read_bytes(out) == sorted) << what;
    }
}

// An output that cannot be the work area out of core gets a work file in
// TMPDIR; one that cannot be made (a missing folder) or given the table's
// size (a file-size limit, as a full disk) fails with the write message after
// the row count, exit 1.
TEST(Faults, OutOfCoreAWorkFileThatCannotBeMadeIsAFailedWrite) {
    if (!posix_tool())
        GTEST_SKIP() << "/dev/null is a POSIX name";
    const Bytes input = scattered_table(400000);
    for (bool missing : {true, false}) {
        const char* what = missing ? "missing folder" : "file-size limit";
        TempDir dir;
        write_bytes(dir.file("in.zav"), input);
        RunLimits limits;
        limits.environment = {"TMPDIR=" + dir.file(missing ? "none" : ".")};
        if (!missing)
            limits.file_size = 1 << 20;
        ToolRun run = run_tool(dir, {"-foc", "/dev/null", "-pam", "2"}, limits);
        expect_failure(run, "Pocet radku: 400000\nChyba: nelze zapisovat do vystupniho souboru\n",
                       what);
        EXPECT_EQ(files_in(dir), std::vector<std::string>{"in.zav"}) << what;
    }
}

// Out of core to a FIFO, the work file is unlinked as soon as it is made: at
// the moments of the passes and of the writing TMPDIR holds nothing, and an
// interrupt there leaves nothing in it; the reader has got at most the first
// bytes of the sorted table (none before the writing).
TEST(Faults, AnInterruptOutOfCoreToAPipeLeavesNoWorkFile) {
    if (!native_run())
        GTEST_SKIP() << "the pausing copy of the tool is a native build";
    const Bytes input = scattered_table(400000);
    const Bytes sorted = sorted_by_tool(input);
    ASSERT_EQ(sorted.size(), input.size());
    struct Case {
        const char* marker;
        int signal_number;
    } cases[] = {
        {"out.fifo.step", SIGTERM}, {"out.fifo.part", SIGINT}, {"out.fifo.written", SIGHUP}};
    for (const Case& c : cases) {
        for (const char* threads : {"1", "4"}) {
            const std::string what = std::string(c.marker) + ", -nvl " + threads;
            TempDir dir;
            write_bytes(dir.file("in.zav"), input);
            ASSERT_EQ(::mkfifo(dir.file("out.fifo").c_str(), 0600), 0);
            const std::string tmp = dir.file("tmp");
            std::filesystem::create_directory(tmp);
            FifoReader reader(dir.file("out.fifo"));
            ASSERT_TRUE(reader.is_open()) << what;
            std::atomic<pid_t> pid{0};
            RunLimits limits;
            limits.started = &pid;
            limits.environment = {"TMPDIR=" + tmp};
            bool empty_meanwhile = false;
            const PausedRun paused =
                run_paused(dir, {"-foc", "out.fifo", "-nvl", threads, "-pam", "2"},
                           {{c.marker,
                             [&] {
                                 empty_meanwhile = std::filesystem::is_empty(tmp);
                                 ::kill(pid.load(), c.signal_number);
                                 std::this_thread::sleep_for(std::chrono::milliseconds(200));
                             }}},
                           limits);
            const Bytes got = reader.finish();
            ASSERT_TRUE(saw(paused, c.marker)) << what;
            EXPECT_EQ(paused.run.signal, c.signal_number) << what;
            EXPECT_TRUE(empty_meanwhile) << what;
            EXPECT_TRUE(std::filesystem::is_empty(tmp)) << what;
            EXPECT_TRUE(is_prefix(got, sorted)) << what;
            if (std::string(c.marker) == "out.fifo.written") {
                EXPECT_GT(got.size(), 0u) << what;
                EXPECT_LT(got.size(), sorted.size()) << what;
            } else {
                EXPECT_EQ(got.size(), 0u) << what;
            }
            EXPECT_EQ(read_bytes(dir.file("in.zav")), input) << what;
        }
    }
}
