// Temporary names beside a file: they fit in a directory entry whatever the
// length of the name they stand for, and a durable write through one works.
#include <limits.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "foundation/durable.h"

namespace {

std::string name_of(const std::string &path) {
    return path.substr(path.rfind('/') + 1);
}

TEST(FittingName, ShortNamesTakeTheSuffix) {
    EXPECT_EQ(fs_part_path("/d/a.txt"), "/d/a.txt.dvx_part");
    EXPECT_EQ(fs_part_path("a.txt"), "a.txt.dvx_part");
    const std::string fits(NAME_MAX - 9, 'f');
    EXPECT_EQ(fs_part_path("/d/" + fits), "/d/" + fits + ".dvx_part");
    EXPECT_EQ(fs_fitting_sibling("/d/x", ".gz"), "/d/x.gz");
}

TEST(FittingName, LongNamesFitAndStayApart) {
    struct Case {
        std::string name, suffix;
    } cases[] = {
        {std::string(NAME_MAX - 8, 'a'), ".dvx_part"}, {std::string(250, 'a'), ".dvx_part"},
        {std::string(NAME_MAX, 'a'), ".dvx_part"},     {std::string(NAME_MAX - 2, 'a'), ".gz"},
        {std::string(NAME_MAX, 'a'), ".gz"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.name.size()) + c.suffix);
        std::string got = fs_fitting_sibling("/dir/" + c.name, c.suffix);
        ASSERT_EQ(got.rfind("/dir/", 0), 0u) << got;
        std::string name = name_of(got);
        // No longer than the name it stands for, in the same directory.
        EXPECT_LE(name.size(), c.name.size());
        EXPECT_LE(name.size(), static_cast<size_t>(NAME_MAX));
        EXPECT_EQ(name.substr(name.size() - c.suffix.size()), c.suffix);
        // The same name always gives the same temporary name; a name that
        // differs only past the part kept gives another.
        EXPECT_EQ(fs_fitting_sibling("/dir/" + c.name, c.suffix), got);
        std::string other = c.name;
        other.back() = 'b';
        EXPECT_NE(fs_fitting_sibling("/dir/" + other, c.suffix), got);
    }
}

TEST(FittingName, NeverCutsACharacterInHalf) {
    // 2-byte characters: a cut at an odd count would split one.
    std::string name;
    while (name.size() + 2 <= 250) name += "\xC3\xA9";
    for (size_t extra = 0; extra < 2; ++extra) {
        SCOPED_TRACE(extra);
        std::string got = name_of(fs_part_path("/d/" + std::string(extra, 'x') + name));
        size_t mark = got.find('~');
        ASSERT_NE(mark, std::string::npos) << got;
        ASSERT_GT(mark, 0u);
        // The kept start ends on a whole character.
        unsigned char last = static_cast<unsigned char>(got[mark - 1]);
        EXPECT_TRUE(last < 0x80 || (last & 0xC0) == 0x80) << got;
        EXPECT_NE(static_cast<unsigned char>(got[mark - 1]), 0xC3) << got;
    }
}

class FittingNameFiles : public TempDirTest {};

// A file of the longest legal name is written, and then replaced, through
// its temporary name, and nothing else is left in the directory.
TEST_F(FittingNameFiles, DurableWritesReachTheLongestNames) {
    const std::string target = path(std::string(NAME_MAX, 'n'));
    ASSERT_EQ(fs_durable_write(target.c_str(), "one", 3, 0644), 0);
    ASSERT_EQ(fs_copy_replace(target.c_str(), path("copy").c_str(), 0644), 0);
    ASSERT_EQ(fs_durable_write(target.c_str(), "two", 3, 0644), 0);
    ASSERT_EQ(fs_durable_copy(path("copy").c_str(), target.c_str(), 0644), 0);
    size_t entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir_)) {
        ++entries;
        (void)e;
    }
    EXPECT_EQ(entries, 2u);
    std::ifstream in(target, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "one");
}

}  // namespace
