/*
 * Checks the process-wide start-up through the log it leaves on disk, and the lookup of the
 * executable's folder. Log settings outlive a single call, so the first test starts twice and then
 * reads back what was written.
 */
#include "core/VendrillInit.h"

#include "base/Check.h"
#include "base/DatasetFieldMasks.h"
#include "base/FileSystem.h"
#include "test_support/Files.h"

#include <gmock/gmock.h>

using testing::AllOf;
using testing::Contains;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
using namespace vendrill;

TEST(VendrillInit, TheFirstStartFixesTheLogFileAndWritesTheStartLines)
{
    test_support::TemporaryDirectory folder;
    ensureVendrillInitialized("plumora_tests", folder / "first.log", true);
    ensureVendrillInitialized("unitydemo", folder / "second.log", false);
    LOG(ERROR) << "after both starts";
    // Log lines may still be buffered, so they are flushed before the file is read.
    google::FlushLogFiles(google::GLOG_INFO);

    std::vector<std::string> names;
    listFilesInDirectory(folder.path(), names);
    // The match is exact: a second.log created by the later start would fail it.
    EXPECT_THAT(names, ElementsAre("first.log"));
    std::vector<std::string> lines;
    readLinesInFile(folder / "first.log", lines);
    EXPECT_THAT(lines, Contains(MatchesRegex(".*\\] Vendrill version: [0-9a-f]{40}")));
    EXPECT_THAT(lines, Contains(HasSubstr("] Number of threads: ")));
    EXPECT_THAT(lines, Contains(HasSubstr("] Number of CPUs: ")));
    // The second condition rejects a line whose framework name is empty.
    EXPECT_THAT(lines, Contains(AllOf(HasSubstr("] Current parallel framework: "), Not(EndsWith(": ")))));
    EXPECT_THAT(lines, Contains(EndsWith("] after both starts")));
    EXPECT_EQ(datasetFieldMask(DatasetField::BgrImage), "bgr_image_%05d.jpg");
}

TEST(VendrillInit, TheExecutableFolderEndsInASlash)
{
    const std::string folder = getAbsoluteExecutableDirectory();
    // Holds only while the core_tests binary is run from a folder named tests.
    EXPECT_THAT(folder, EndsWith("/tests/"));
    EXPECT_TRUE(doesFileExist(folder + "core_tests"));
}
