/*
 * Exercises path splitting, file queries, line reading, listing, folder creation and removal,
 * copying and comparison. The path tests work on plain strings, while the others build small trees
 * in a temporary folder and look at the result on disk. Several cases fix behaviour that callers
 * might not expect, such as links being treated as files or hidden entries being left out of a
 * comparison. Failures are reported in different ways: by exceptions, by exit codes or by a size
 * of -1.
 */
#include "base/FileSystem.h"

#include "base/Check.h"
#include "test_support/Files.h"

#include <gmock/gmock.h>
#include <opencv2/core.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

using test_support::TemporaryDirectory;
using test_support::writeFile;
using testing::ElementsAre;
using testing::IsEmpty;
using namespace vendrill;

TEST(PathSplitting, TakesBothSeparatorsAndKeepsWholeNames)
{
    struct Case {
        std::string path, filename, directory, withoutExtension, extension;
    };
    // These results are easy to get wrong. Without a separator the directory is the whole name,
    // and without a dot the extension is the whole path. The last dot counts even inside a folder
    // name, so "dir.old/file" has the extension "old/file", while the name without extension is
    // still "file".
    const Case cases[] = {
        {"file.txt", "file.txt", "file.txt", "file", "txt"},
        {"/x", "x", "", "x", "/x"},
        {"a\\b", "b", "a", "b", "a\\b"},
        {"dir/", "", "dir", "", "dir/"},
        {"README", "README", "README", "README", "README"},
        {"dir.old/file", "file", "dir.old", "file", "old/file"},
        {"/x/archive.tar.gz", "archive.tar.gz", "/x", "archive.tar", "gz"},
        {".hidden", ".hidden", ".hidden", "", "hidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(pathToFilename(c.path), c.filename);
        EXPECT_EQ(getDirectory(c.path), c.directory);
        EXPECT_EQ(getFilenameWithoutExtension(c.path), c.withoutExtension);
        EXPECT_EQ(getFilenameExtension(c.path), c.extension);
    }
}

TEST(PathSplitting, TheParentOfABareNameIsTheWorkingFolder)
{
    EXPECT_EQ(getParentDirectory("file.txt"), ".");
    // Unlike getDirectory, which returns an empty string for "/x", the parent is a usable path.
    EXPECT_EQ(getParentDirectory("/x"), "/");
    EXPECT_EQ(getParentDirectory("a/b/c.bin"), "a/b");
}

TEST(PathSplitting, BasenameIgnoresTrailingSeparators)
{
    const std::string both = "\\/";
    EXPECT_EQ(extractBasename("a/b/", both), "b");
    EXPECT_EQ(extractBasename("b/", both), "b");
    EXPECT_EQ(extractBasename("/", both), "");
    EXPECT_EQ(extractBasename("b", both), "b");
    EXPECT_EQ(extractBasename("a\\b", both), "b");
    EXPECT_EQ(extractBasename("a//b//", both), "b");
    // With no separators given, nothing is split and the whole text comes back.
    EXPECT_EQ(extractBasename("a/b", ""), "a/b");
}

TEST(Files, ExistenceTests)
{
    TemporaryDirectory folder;
    writeFile(folder / "file", "x");
    ASSERT_EQ(symlink("missing", (folder / "dangling").c_str()), 0);
    // Existence is true for folders as well; a link counts only if its target exists.
    EXPECT_TRUE(doesFileExist(folder.path()));
    EXPECT_TRUE(doesFileExist(folder / "file"));
    EXPECT_FALSE(doesFileExist(folder / "dangling"));
    EXPECT_TRUE(doesDirectoryExist(folder.path()));
    EXPECT_FALSE(doesDirectoryExist(folder / "file"));
    EXPECT_EQ(filesize((folder / "file").c_str()), std::streampos(1));
    // A folder has no size here and answers -1, just like a missing file.
    EXPECT_EQ(filesize(folder.path().c_str()), std::streampos(-1));
    EXPECT_EQ(filesize((folder / "missing").c_str()), std::streampos(-1));
}

TEST(Files, ReadingLinesKeepsEmptyLinesAndAnUnendedLast)
{
    TemporaryDirectory folder;
    // The stale entry shows that the vector is replaced, not appended to.
    std::vector<std::string> lines{"stale"};
    writeFile(folder / "a", "x\n\ny\n");
    readLinesInFile(folder / "a", lines);
    EXPECT_THAT(lines, ElementsAre("x", "", "y"));
    // Only the line feed ends a line, so a carriage return stays part of the text.
    writeFile(folder / "b", "one\r\ntwo");
    readLinesInFile(folder / "b", lines);
    EXPECT_THAT(lines, ElementsAre("one\r", "two"));

    // A failed read must also clear the lines left by the previous one, so that a caller who
    // catches the exception does not use old data.
    for (const std::string& unreadable : {folder / "missing", folder.path()}) {
        EXPECT_THROW(readLinesInFile(unreadable, lines), cv::Exception);
        EXPECT_THAT(lines, IsEmpty());
    }
}

TEST(Files, ListingSortsByteWiseAndSkipsHiddenEntries)
{
    TemporaryDirectory folder;
    for (const char* name : {"b", "a", "B"})
        writeFile(folder / name, "");
    makeDirectory(folder / ".git");
    makeDirectory(folder / "sub");
    ASSERT_EQ(symlink("sub", (folder / "link").c_str()), 0);

    std::vector<std::string> folders, files;
    listContentInDirectory(folder.path(), &folders, &files, true);
    // Upper case sorts first because 'B' is 0x42 and 'a' is 0x61. The link is listed as a file
    // although it points to a folder, so a walk over the folders does not follow it.
    EXPECT_THAT(files, ElementsAre("B", "a", "b", "link"));
    EXPECT_THAT(folders, ElementsAre("sub"));

    listContentInDirectory(folder.path(), &folders, nullptr, false);
    // Without the filter even "." and ".." are listed; a recursive caller has to skip them.
    EXPECT_THAT(folders, ElementsAre(".", "..", ".git", "sub"));
    listFilesInDirectory(folder.path(), files);
    // The count stays at four because the earlier contents are replaced.
    EXPECT_EQ(files.size(), 4u);

    EXPECT_THROW(listFoldersInDirectory(folder / "missing", folders), CheckFailure);
}

TEST(Folders, MakingWithParentsTakesTheWholePathAndAcceptsExistingFolders)
{
    TemporaryDirectory folder;
    makeDirectoryWithParents(folder / "a/b/c/");
    EXPECT_TRUE(doesDirectoryExist(folder / "a/b/c"));
    makeDirectoryWithParents(folder / "a//b/c");

    // Each added name has 26 letters, so the path grows past 1500 characters while no single name
    // becomes too long.
    std::string deep = folder.path();
    while (deep.size() < 1500)
        deep += "/abcdefghijklmnopqrstuvwxyz";
    makeDirectoryWithParents(deep);
    EXPECT_TRUE(doesDirectoryExist(deep));

    writeFile(folder / "file", "");
    // A plain file in the middle of the path cannot serve as a parent. The single-level function
    // also fails when the parent is missing.
    EXPECT_THROW(makeDirectoryWithParents(folder / "file/x"), CheckFailure);
    EXPECT_THROW(makeDirectory(folder / "none/x"), CheckFailure);
    EXPECT_THROW(makeDirectoryWithParents(""), CheckFailure);
}

TEST(Folders, MakingTheSameFolderFromManyThreadsSucceedsForAll)
{
    TemporaryDirectory folder;
    for (int round = 0; round < 20; ++round) {
        const std::string path = folder / ("r" + std::to_string(round) + "/x/y");
        // The threads are declared after the path they refer to, so they are joined before it is
        // destroyed. All four race to create the same parents, and finding a folder already made
        // by another must not count as a failure.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&] { EXPECT_NO_THROW(makeDirectoryWithParents(path)); });
    }
}

TEST(Folders, CleaningKeepsHiddenEntriesAndDeletesLinksUnfollowed)
{
    TemporaryDirectory folder;
    // The target lies outside the cleaned folder. If cleaning followed the link, the file "kept"
    // would disappear.
    const std::string target = folder / "target";
    writeFile(target + "/kept", "");
    const std::string root = folder / "root";
    writeFile(root + "/.hidden", "");
    writeFile(root + "/file", "");
    writeFile(root + "/sub/inner", "");
    ASSERT_EQ(symlink(target.c_str(), (root + "/link").c_str()), 0);

    cleanDirectory(root, false);
    std::vector<std::string> folders, files;
    listContentInDirectory(root, &folders, &files, false);
    EXPECT_THAT(files, ElementsAre(".hidden"));
    EXPECT_THAT(folders, ElementsAre(".", ".."));
    EXPECT_TRUE(doesFileExist(target + "/kept"));

    // The flag asks for the folder itself to go too, but it stays as long as a hidden entry is in
    // it. Once that is unlinked, the same call removes the folder.
    cleanDirectory(root, true);
    EXPECT_TRUE(doesDirectoryExist(root));
    unlink((root + "/.hidden").c_str());
    cleanDirectory(root, true);
    EXPECT_FALSE(doesFileExist(root));
}

TEST(Files, CopyAndMoveTakeNamesStartingWithADash)
{
    TemporaryDirectory folder;
    // Names starting with a dash are passed bare, so they have to be relative to the working
    // folder. A command that took "-r" for an option would fail here.
    ASSERT_EQ(chdir(folder.path().c_str()), 0);
    writeFile(folder / "-r", "dash");
    EXPECT_EQ(copyFile("-r", "-copy"), 0);
    EXPECT_EQ(test_support::readFile(folder / "-copy"), "dash");
    EXPECT_EQ(moveFile("-copy", "-moved"), 0);
    EXPECT_FALSE(doesFileExist(folder / "-copy"));
    EXPECT_TRUE(doesFileExist(folder / "-moved"));

    writeFile(folder / "tree/a/b", "deep");
    EXPECT_EQ(copyDirectory(folder / "tree", folder / "copy"), 0);
    EXPECT_TRUE(areFoldersIdentical(folder / "tree", folder / "copy"));

    EXPECT_NE(copyFile(folder / "missing", folder / "x"), 0);
    // The working folder belongs to the whole process, so it is moved out of the temporary folder
    // before the next test.
    ASSERT_EQ(chdir("/"), 0);
}

TEST(Files, ComparingFilesLooksAtNamesSizesAndBytes)
{
    TemporaryDirectory folder;
    writeFile(folder / "d1/a.bin", "same");
    writeFile(folder / "d2/b.bin", "same");
    writeFile(folder / "d2/a.bin", "samE");
    writeFile(folder / "d3/a.bin", "longer");
    writeFile(folder / "e1/empty", "");
    writeFile(folder / "e2/empty", "");
    // Equal bytes are not enough: the file names must match too. The next cases differ in one byte
    // at equal size, then in size, then by a missing file.
    EXPECT_FALSE(areFilesIdentical(folder / "d1/a.bin", folder / "d2/b.bin"));
    EXPECT_FALSE(areFilesIdentical(folder / "d1/a.bin", folder / "d2/a.bin"));
    EXPECT_FALSE(areFilesIdentical(folder / "d1/a.bin", folder / "d3/a.bin"));
    EXPECT_FALSE(areFilesIdentical(folder / "d1/a.bin", folder / "d4/a.bin"));
    EXPECT_TRUE(areFilesIdentical(folder / "e1/empty", folder / "e2/empty"));
    // Two folders of the same name are not identical files, even though both exist.
    makeDirectory(folder / "f1");
    makeDirectory(folder / "f2");
    makeDirectory(folder / "f1/a.bin");
    makeDirectory(folder / "f2/a.bin");
    EXPECT_FALSE(areFilesIdentical(folder / "f1/a.bin", folder / "f2/a.bin"));
}

TEST(Folders, ComparingTreesChecksEveryFilePair)
{
    TemporaryDirectory folder;
    for (const char* side : {"x", "y"}) {
        // The / operator binds tighter than +, so the rest is appended to the finished path as
        // text.
        writeFile(folder / side + "/sub/one", "1");
        writeFile(folder / side + "/two", "2");
        // The hidden files differ, "x" against "y", yet the trees count as identical: hidden
        // entries are not compared.
        writeFile(folder / side + "/.hidden", side);
    }
    EXPECT_TRUE(areFoldersIdentical(folder / "x", folder / "y"));
    // The replacement has the same size, so only a comparison of bytes in the subfolder can notice
    // it.
    writeFile(folder / "y/sub/one", "9");
    EXPECT_FALSE(areFoldersIdentical(folder / "x", folder / "y"));
    writeFile(folder / "y/sub/one", "1");
    // The extra file exists on one side only, so walking just the first tree would miss it.
    writeFile(folder / "y/three", "3");
    EXPECT_FALSE(areFoldersIdentical(folder / "x", folder / "y"));
}
