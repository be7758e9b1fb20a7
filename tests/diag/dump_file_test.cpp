// Dump files: the path rule, what reaches the disk, failed opens and short writes, and the dump names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <string>
#include <vector>

#include "diag/dump_file.h"
#include "diag_fixture.h"
#include "quelon/quelon.h"
#include "util/log_capture.h"
#include "util/pool_check.h"

namespace fs = std::filesystem;

namespace {

using DumpFileTest = DiagTest;

std::string ReadAll(const std::string &path)
{
    // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty
    // string, so callers compare with non-empty content.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool IsEmptyDir(const std::string &dir) { return fs::is_empty(dir); }

// Runs the body with the working directory switched to dir.
template <typename F>
void InDir(const std::string &dir, F body)
{
    // The working directory belongs to the whole process, so it is put back before later tests
    // resolve relative paths. A failed ASSERT in the body leaves only the body, and the restore
    // still runs.
    fs::path old = fs::current_path();
    fs::current_path(dir);
    body();
    fs::current_path(old);
}

TEST_F(DumpFileTest, DotSlashPathsAreRejectedAndCreateNothing)
{
    std::string dir = quelon_test::MakeTempDir("writefile-reject");
    fs::create_directories(dir + "/sub");
    // The rule looks at the text, not at where the path leads: "./" anywhere is enough. Even
    // "/x./y" is refused, although "x." is an ordinary directory name and the path is absolute.
    const std::string bases[] = {"./f.bin", "../f.bin", "sub/../f.bin", "sub/./f.bin",
                                 dir + "/sub/../f.bin", dir + "/./f.bin", dir + "/x./y"};
    // Running inside sub/ gives stray files a place to be found: "./f.bin" would land in sub/ and
    // "../f.bin" in dir, which the two checks after the loop inspect.
    InDir(dir + "/sub", [&] {
        for (const std::string &path : bases) {
            SCOPED_TRACE(path);
            // A fresh capture per path keeps the messages of an earlier path from satisfying the
            // checks of this one.
            quelon_test::LogCapture log;
            EXPECT_EQ(quelon::WriteFile(path.c_str(), "data", 4), RC_OpenFailed);
            EXPECT_TRUE(log.Contains("[ IsRelativePath           - ")) << log.Dump();
            EXPECT_TRUE(log.Contains("it is not absulate path")) << log.Dump();
            EXPECT_TRUE(log.Contains("file " + path + " is Relative path")) << log.Dump();
        }
    });
    EXPECT_TRUE(IsEmptyDir(dir + "/sub"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "only sub/";
}

TEST_F(DumpFileTest, NullPathRejected)
{
    quelon_test::LogCapture log;
    // A null path fails the path rule and returns RC_OpenFailed, unlike null data with a length,
    // which returns RC_NullPointer.
    EXPECT_EQ(quelon::WriteFile(nullptr, "data", 4), RC_OpenFailed);
    EXPECT_TRUE(log.Contains("it is not absulate path")) << log.Dump();
}

TEST_F(DumpFileTest, WritesTheBytesAndReplacesAnOldFile)
{
    // The success line is expected at level 3 with the debug log on; the fixture's TearDown clears
    // the property again.
    Switch("vendor.debug_log.enable", true);
    std::string dir = quelon_test::MakeTempDir("writefile-ok");
    std::string path = dir + "/a_width_2_height_1.nv12";
    { std::ofstream old(path); old << "an older, longer content"; }
    const unsigned char bytes[] = {0, 1, 2, 255, 0, 7};
    quelon_test::LogCapture log;
    EXPECT_EQ(quelon::WriteFile(path.c_str(), bytes, sizeof(bytes)), 0);
    // The old text has 24 characters and the new data 6 bytes, so a file that was not truncated
    // would keep a tail. The explicit length matters because the data contains zero bytes.
    EXPECT_EQ(ReadAll(path), std::string(reinterpret_cast<const char *>(bytes), sizeof(bytes)));
    EXPECT_EQ(log.CountAt(3, "wirte " + path + " success."), 1u) << log.Dump();

    // Null data is accepted when the length is 0, and the call still truncates the existing file
    // to nothing.
    EXPECT_EQ(quelon::WriteFile(path.c_str(), nullptr, 0), 0);
    EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(DumpFileTest, RelativePathWithoutDotSlashIsWritten)
{
    std::string dir = quelon_test::MakeTempDir("writefile-rel");
    // A path need not be absolute to pass: without "./" in it, the name is resolved against the
    // working directory.
    InDir(dir, [] { EXPECT_EQ(quelon::WriteFile("plain.bin", "xy", 2), 0); });
    EXPECT_EQ(ReadAll(dir + "/plain.bin"), "xy");
}

TEST_F(DumpFileTest, MissingDirectoryFailsToOpen)
{
    std::string dir = quelon_test::MakeTempDir("writefile-nodir");
    std::string path = dir + "/missing/f.nv12";
    quelon_test::LogCapture log;
    // Missing parent directories are not created; the open fails and the system's error text ends
    // up in the log.
    EXPECT_EQ(quelon::WriteFile(path.c_str(), "d", 1), RC_OpenFailed);
    EXPECT_TRUE(log.Contains("open file[" + path + "] Error:No such file or directory!")) << log.Dump();
    EXPECT_TRUE(IsEmptyDir(dir));
}

TEST_F(DumpFileTest, ShortWriteIsReported)
{
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // A small write fails only when the buffered bytes are flushed at close, a large one in the write itself.
    for (size_t size : {size_t{16}, size_t{1} << 20}) {
        SCOPED_TRACE(size);
        std::vector<char> data(size, 'q');
        quelon_test::LogCapture log;
        // /dev/full opens normally but refuses the data with a no-space error. For 16 bytes the
        // error surfaces only at close, so the result of closing has to count towards the return
        // value.
        EXPECT_EQ(quelon::WriteFile("/dev/full", data.data(), data.size()), RC_RWFailed);
        // The number after "write = " is left open, since buffered bytes may count as written
        // before the flush fails.
        EXPECT_TRUE(log.Contains("write file Error:/dev/full! size = " + std::to_string(size) + ", write = "))
            << log.Dump();
        EXPECT_FALSE(log.Contains("success")) << log.Dump();
    }
}

TEST_F(DumpFileTest, NullDataWithLengthCreatesNothing)
{
    std::string dir = quelon_test::MakeTempDir("writefile-null");
    std::string path = dir + "/f.nv12";
    quelon_test::LogCapture log;
    // The empty directory shows that the refusal comes before the file is opened.
    EXPECT_EQ(quelon::WriteFile(path.c_str(), nullptr, 8), RC_NullPointer);
    EXPECT_TRUE(IsEmptyDir(dir));
}

TEST(DumpNames, DirectoryPrefixStageAndSize)
{
    std::string dirText = quelon::DumpDir();
    EXPECT_EQ(dirText, QUELON_DUMP_DIR);
    ASSERT_FALSE(dirText.empty());
    // The path is joined by plain concatenation, so without this final slash the file name would
    // merge with the directory name.
    EXPECT_EQ(dirText.back(), '/');
    // The time stamp and the face part follow the directory with no separator.
    EXPECT_EQ(quelon::MakeDumpPath("abcface_2_", "Dravik_05saveFusionMaskInput", 317, 402),
              dirText + "abcface_2_Dravik_05saveFusionMaskInput_width_317_height_402.nv12");
    // Sizes are printed as given, with no range check, and an empty prefix leaves the stage name
    // directly after the directory.
    EXPECT_EQ(quelon::MakeDumpPath("", "S", -1, 0), dirText + "S_width_-1_height_0.nv12");
}

TEST(DumpNames, LocalTimeStampForm)
{
    std::string ts = quelon::MakeLocalTimeStamp();
    // Numbers carry no leading zeros: month 3 matches, 03 does not. The closing underscore
    // separates the stamp from whatever follows it.
    ASSERT_TRUE(MatchesEre(ts, "[0-9]{4}-[1-9][0-9]?-[1-9][0-9]?-(0|[1-9][0-9]?)-(0|[1-9][0-9]?)-(0|[1-9][0-9]?)-"
                               "(0|[1-9][0-9]{0,4})_"))
        << ts;
    int year, month, day, hour, minute, second, millis;
    // sscanf counts converted numbers only, so 7 says nothing about the final underscore; the
    // pattern above has already checked that.
    ASSERT_EQ(std::sscanf(ts.c_str(), "%d-%d-%d-%d-%d-%d-%d_", &year, &month, &day, &hour, &minute, &second, &millis),
              7);
    // The pattern lets two-digit fields run up to 99, so the calendar limits are checked here.
    // Second 60 is allowed for a leap second.
    EXPECT_LE(month, 12);
    EXPECT_LE(day, 31);
    EXPECT_LE(hour, 23);
    EXPECT_LE(minute, 59);
    EXPECT_LE(second, 60);
    EXPECT_LT(millis, 100000);
}

}  // namespace
