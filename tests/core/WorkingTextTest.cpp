// The working text: the line rule, byte-exact load and save, the modified flag.
#include "core/WorkingText.h"

#include "../TestSupport.h"
#include "core/FileError.h"

#include <gtest/gtest.h>

using namespace amperize;
using namespace testing_support;

// Checks how WorkingText splits bytes into lines and joins them again, in memory through SetText
// and Text and on disk through LoadFromFile and SaveToFile in a temporary folder. CR, LF and CR LF
// each end a line, and a final break adds no empty line after it. Saving writes breaks as CR LF
// and leaves other bytes alone. Put sets the modified flag and SetText clears it. Failed loads and
// saves must throw FileError and leave the held text or the folder as it was.
TEST(WorkingText, CountsLinesByTheLineBreakRule) {
    const struct {
        std::string bytes;
        std::size_t count;
    } cases[] = {{"", 0},     {"a", 1},           {"a\r\n", 1}, {"a\r\nb", 2}, {"\r\n", 1},
                 {"\n\n", 2}, {"a\rb\nc\r\n", 3}, {"a\n\r", 2}, {"a\r\r\n", 2}};
    for (const auto& c : cases) {
        WorkingText text;
        text.SetText(c.bytes);
        EXPECT_EQ(text.Count(), c.count) << testing::PrintToString(c.bytes);
    }
}

TEST(WorkingText, SavesBackChangingOnlyLineBreaks) {
    TempDir dir;
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"a\nb", "a\r\nb"},
        {"a\nb\n", "a\r\nb\r\n"},
        {"a\rb\r\nc\nd\n\re\r\r\n", "a\r\nb\r\nc\r\nd\r\n\r\ne\r\n\r\n"},
        {"\r\n\r\n", "\r\n\r\n"},
        {allBytes() + "\n" + allBytes(), allBytes() + "\r\n" + allBytes()},
    };
    for (const auto& c : cases) {
        writeFile(dir / "f.htm", c.in);
        WorkingText text;
        text.LoadFromFile(dir / "f.htm");
        text.SaveToFile(dir / "f.htm");
        EXPECT_EQ(readFile(dir / "f.htm"), c.out) << testing::PrintToString(c.in);
    }
    // Repeated saves over the same file must leave no helper file beside it.
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"f.htm"});
}

TEST(WorkingText, HoldsAVeryLongLineWhole) {
    TempDir dir;
    const std::string line(10 * 1024 * 1024, '\xE9');
    writeFile(dir / "long.htm", line);
    WorkingText text;
    text.LoadFromFile(dir / "long.htm");
    ASSERT_EQ(text.Count(), 1u);
    EXPECT_EQ(text.Get(0), line);
}

TEST(WorkingText, PutMarksModifiedAndKeepsOtherLines) {
    WorkingText text;
    text.SetText("one\r\ntwo\r\nthree");
    EXPECT_FALSE(text.Modified());
    text.Put(1, "2");
    EXPECT_TRUE(text.Modified());
    EXPECT_EQ(text.Text(), "one\r\n2\r\nthree");
    EXPECT_THROW(text.Put(3, "x"), std::out_of_range);
    EXPECT_THROW(text.Get(3), std::out_of_range);
    text.SetText("x");
    EXPECT_FALSE(text.Modified());
}

TEST(WorkingText, FailedLoadLeavesTheTextAndNamesTheFile) {
    TempDir dir;
    WorkingText text;
    text.SetText("kept");
    fs::create_directory(dir / "folder.htm");
    for (const auto& path : {dir / "missing.htm", dir / "folder.htm"}) {
        try {
            text.LoadFromFile(path);
            ADD_FAILURE() << "loaded " << path;
        } catch (const FileError& e) {
            // rfind with position 0 matches only at the start, so this checks the prefix and
            // leaves the reason after the colon free.
            EXPECT_EQ(std::string(e.what()).rfind("Cannot open file " + path.string() + ": ", 0), 0u) << e.what();
        }
        EXPECT_EQ(text.Text(), "kept");
    }
}

TEST(WorkingText, FailedSaveLeavesNothingBehind) {
    TempDir dir;
    WorkingText text;
    text.SetText("x");
    EXPECT_THROW(text.SaveToFile(dir / "no" / "such" / "f.htm"), FileError);
    fs::create_directory(dir / "folder.htm");
    try {
        text.SaveToFile(dir / "folder.htm");
        ADD_FAILURE();
    } catch (const FileError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Cannot create file " + (dir / "folder.htm").string(), 0), 0u);
    }
    // Neither failed save may leave a partial file, and the folder in the way must survive.
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"folder.htm"});
}
