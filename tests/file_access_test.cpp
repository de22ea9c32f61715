// The stamps that tell a file changed while it was read: every field counts,
// and a stamp is of the open file, whatever its name denotes meanwhile. The
// job's lock on its output: a second open of a held output is refused.
#include "platform/file_access.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

using namespace zav_sort;

TEST(SameStamp, EveryFieldCounts) {
    const FileStamp base{800, 1700000000, 123456789, 1700000001, 5};
    struct Case {
        const char* name;
        FileStamp other;
        int same;
    } cases[] = {
        {"the same stamp", base, 1},
        {"another size", {808, 1700000000, 123456789, 1700000001, 5}, 0},
        {"written a second later", {800, 1700000001, 123456789, 1700000001, 5}, 0},
        {"written a nanosecond later", {800, 1700000000, 123456790, 1700000001, 5}, 0},
        {"changed a second later", {800, 1700000000, 123456789, 1700000002, 5}, 0},
        {"changed a nanosecond later", {800, 1700000000, 123456789, 1700000001, 6}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_stamp(base, c.other), c.same) << c.name;
        EXPECT_EQ(same_stamp(c.other, base), c.same) << c.name;
    }
}

TEST(StampFile, IsOfTheOpenFileNotOfItsName) {
    TempDir dir;
    write_bytes(dir.file("in.zav"), Bytes(16, 1));
    write_bytes(dir.file("new.zav"), Bytes(8, 2));
    std::FILE* file = open_input_file(dir.file("in.zav").c_str());
    ASSERT_NE(file, nullptr);
#if !defined(_WIN32)
    // Windows refuses to rename a file over an open one: there the name keeps
    // denoting the open file, whose stamp is still taken.
    std::filesystem::rename(dir.file("new.zav"), dir.file("in.zav"));
#endif
    FileStamp stamp;
    EXPECT_EQ(stamp_file(file, stamp), 0);
    EXPECT_EQ(stamp.size, 16);
    std::fclose(file);
}

// Two opens of one output, as two jobs make them (here in one process, where
// the lock excludes the second open too): the second is refused at once and
// leaves the file as the first has it, also a new file that the first made;
// the first goes on writing. Closing another descriptor of the same file
// gives up no lock, and the first one's close does.
TEST(OpenOutput, ASecondOpenOfAHeldOutputIsRefusedAndLeavesTheFile) {
    const Bytes old_bytes(24, 7);
    const Bytes new_bytes(8, 3);
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "an existing output" : "a new output");
        TempDir dir;
        const std::string path = dir.file("out.zav");
        if (existing)
            write_bytes(path, old_bytes);
        OutputFile first;
        ASSERT_EQ(open_output(path.c_str(), first), 0);
        EXPECT_EQ(first.created, !existing);
        EXPECT_TRUE(first.locked);
        std::FILE* reader = open_input_file(path.c_str());
        ASSERT_NE(reader, nullptr);
        std::fclose(reader);
        OutputFile second;
        EXPECT_EQ(open_output(path.c_str(), second), output_held_elsewhere);
        EXPECT_EQ(second.file, nullptr);
        EXPECT_EQ(close_output(second), 0);
        ASSERT_TRUE(std::filesystem::exists(path));
        EXPECT_EQ(read_bytes(path), existing ? old_bytes : Bytes{});

        ASSERT_EQ(start_output(first, static_cast<std::int64_t>(new_bytes.size())), 0);
        ASSERT_EQ(std::fwrite(new_bytes.data(), 1, new_bytes.size(), first.file), new_bytes.size());
        EXPECT_EQ(close_output(first), 0);
        EXPECT_EQ(read_bytes(path), new_bytes);
        EXPECT_EQ(open_output(path.c_str(), second), 0);
        EXPECT_EQ(close_output(second), 0);
        EXPECT_EQ(read_bytes(path), new_bytes);
    }
}

// A device is never locked: any number of jobs may write to the null device.
TEST(OpenOutput, TheNullDeviceIsOpenedByEveryJob) {
#if defined(_WIN32)
    const char* null_device = "NUL";
#else
    const char* null_device = "/dev/null";
#endif
    OutputFile first;
    OutputFile second;
    ASSERT_EQ(open_output(null_device, first), 0);
    EXPECT_FALSE(first.locked);
    EXPECT_EQ(open_output(null_device, second), 0);
    EXPECT_EQ(close_output(second), 0);
    EXPECT_EQ(close_output(first), 0);
}

// The files in `folder` whose names start as a work file's do.
static std::vector<std::string> work_files_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("zav-sort-", 0) == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// An ordinary file open for reading and writing can be a work area; the work
// file made for an output that cannot be one is such a file, goes by the
// output's name, holds what is written to it, and leaves nothing in the
// temporary folder once closed (on POSIX systems not even while it is open).
TEST(WorkFile, IsAWorkAreaThatLeavesNothingBehind) {
    TempDir dir;
#if defined(_WIN32)
    const std::filesystem::path folder = std::filesystem::temp_directory_path();
#else
    const std::filesystem::path folder = dir.path / "tmp";
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::setenv("TMPDIR", folder.string().c_str(), 1), 0);
#endif
    const std::vector<std::string> before = work_files_in(folder);
    {
        OutputFile output;
        ASSERT_EQ(open_output(dir.file("out.zav").c_str(), output), 0);
        EXPECT_EQ(is_work_area(output), 1);
        EXPECT_EQ(is_null_device(output), 0);
    }
    OutputFile work;
    ASSERT_EQ(open_work_file("out.fifo", work), 0);
    EXPECT_EQ(work.name, "out.fifo");
    EXPECT_EQ(is_work_area(work), 1);
    ASSERT_EQ(start_work_output(work, 1 << 16), 0);
    const Bytes written(1000, 0x5a);
    EXPECT_EQ(write_file_at(work.file, 65000, written.data(), written.size()), 0);
    Bytes back(written.size());
    EXPECT_EQ(read_file_at(work.file, 65000, back.data(), back.size()), 0);
    EXPECT_EQ(back, written);
#if !defined(_WIN32)
    EXPECT_EQ(work_files_in(folder), before) << "named while open";
#endif
    EXPECT_EQ(close_output(work), 0);
    EXPECT_EQ(work_files_in(folder), before);
#if !defined(_WIN32)
    OutputFile null_device;
    ASSERT_EQ(open_output("/dev/null", null_device), 0);
    EXPECT_EQ(is_work_area(null_device), 0);
    EXPECT_EQ(is_null_device(null_device), 1);
    // A folder that is not there gives no work file.
    ASSERT_EQ(::setenv("TMPDIR", (dir.path / "none").string().c_str(), 1), 0);
    OutputFile none;
    EXPECT_EQ(open_work_file("out.fifo", none), -1);
    ::unsetenv("TMPDIR");
#endif
}
