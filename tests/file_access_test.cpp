// The stamps that tell a file changed while it was read: every field counts,
// and a stamp is of the open file, whatever its name denotes meanwhile.
#include "table/file_access.h"
#include "test_support.h"

#include <gtest/gtest.h>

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
