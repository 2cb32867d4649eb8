/*
 * Checks trimming, prefix and suffix tests, splitting and path joining on small texts, mostly at
 * their edges: empty strings, empty character sets and repeated separators.
 */
#include "base/Strings.h"

#include <gmock/gmock.h>

using testing::ElementsAre;
using testing::IsEmpty;
using vendrill::splitString;
using vendrill::trimString;

TEST(Strings, TrimRemovesTheSetFromBothEnds)
{
    EXPECT_EQ(trimString("  a b  ", " "), "a b");
    EXPECT_EQ(trimString("xxxx", "x"), "");
    EXPECT_EQ(trimString("", "x"), "");
    EXPECT_EQ(trimString(" a ", ""), " a ");
    // The characters form a set, so their order does not matter.
    EXPECT_EQ(trimString("\t-a-b-\n", "\n-\t"), "a-b");
}

TEST(Strings, AffixesAndContainment)
{
    EXPECT_FALSE(vendrill::startsWith("ab", "abc"));
    // A suffix longer than the text must give false, not read before its start.
    EXPECT_FALSE(vendrill::endsWith("ab", "zab"));
    EXPECT_TRUE(vendrill::endsWith("model.pb", ".pb"));
    EXPECT_TRUE(vendrill::startsWith("", ""));
    EXPECT_TRUE(vendrill::contains("abc", ""));
    EXPECT_FALSE(vendrill::contains("abc", "ac"));
    EXPECT_EQ(vendrill::toUpper("res_ab1"), "RES_AB1");
}

TEST(Strings, SplittingDropsEmptyPieces)
{
    EXPECT_THAT(splitString("/a//b/", "/"), ElementsAre("a", "b"));
    EXPECT_THAT(splitString("a,b;c", ",;"), ElementsAre("a", "b", "c"));
    EXPECT_THAT(splitString("///", "/"), IsEmpty());
    // Without separators the text stays whole, but an empty text still gives no pieces.
    EXPECT_THAT(splitString("a b", ""), ElementsAre("a b"));
    EXPECT_THAT(splitString("", ""), IsEmpty());
    // The length of 7 includes the zero byte; splitting stops there, so "c" and "d" are lost.
    EXPECT_THAT(splitString(std::string("a b\0c d", 7), " "), ElementsAre("a", "b"));
    EXPECT_THAT(splitString(std::wstring(L"x\u00e9y,,z"), std::wstring(L",\u00e9")), ElementsAre(L"x", L"y", L"z"));
}

TEST(Strings, PathJoinPutsOneSlashBetweenPartsAndNormalisesNothing)
{
    const std::string dir = "dir";
    EXPECT_EQ(pathJoin(dir, "file.txt"), "dir/file.txt");
    EXPECT_EQ(pathJoin("dir/", std::string("x")), "dir//x");
    // An empty first part still gets its slash, which turns a relative name into an absolute path.
    EXPECT_EQ(pathJoin("", "x"), "/x");
    EXPECT_EQ(pathJoin("a", "b", dir, "d"), "a/b/dir/d");
    EXPECT_EQ(pathJoin("/abs", "/root", ""), "/abs//root/");
}
