/*
 * Exercises storing a folder of resources, and writing plain images and text, against real
 * temporary directories. Stored data is read back through ResourceManager while an
 * InstalledResources object for the folder is alive, so the checks cover the path a loading
 * program takes and not just the files on disk. That object also tells under which path a plain
 * name was stored. The third argument of storeResources names the owner of a set of files, which
 * is what lets several owners share one folder and replace only their own.
 */
#include "resources/ResourceFolder.h"

#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <resource_system/InstalledResources.h>
#include <test_support/Files.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vendrill::resources {
namespace {

TEST(ResourceFolder, storesEncipheredUnderTheNamesTheLibraryReads)
{
    test_support::TemporaryDirectory plain, stored;
    std::filesystem::create_directories(plain / "face_analysis/network");
    // The explicit length of 10 (two control bytes, seven letters, 0xff) is needed: built from the
    // bare literal, the string would stop at the leading zero byte and be empty.
    test_support::writeFile(plain / "face_analysis/network/model.bin", std::string("\0\1weights\xff", 10));
    test_support::writeFile(plain / "shape.csv", "1 2\n3 4\n");
    // Names are relative to the folder, use forward slashes and include subfolders; comparing
    // vectors also pins their order.
    EXPECT_EQ(listResourceNames(plain.path()),
              (std::vector<std::string>{"face_analysis/network/model.bin", "shape.csv"}));

    storeResources(plain.path(), stored.path(), "make_faces");
    EXPECT_FALSE(std::filesystem::exists(stored / "shape.csv")) << "no plain name is left in the folder";
    std::string storedPath;
    {
        const auto served = vendrill::InstalledResources::enciphered(stored.path());
        EXPECT_EQ(ResourceManager::getInstance()->getResource("face_analysis/network/model.bin")->extractData(),
                  std::string("\0\1weights\xff", 10));
        EXPECT_EQ(ResourceManager::getInstance()->getResource("shape.csv")->extractData(), "1 2\n3 4\n");
        // Copied out because `served` ends with this block, while the path is needed for the
        // comparisons below.
        storedPath = served->getResourcePath("shape.csv");
    }

    // Storing again gives the same bytes.
    const std::string first = test_support::readFile(storedPath);
    EXPECT_NE(first, "1 2\n3 4\n");
    storeResources(plain.path(), stored.path(), "make_faces");
    // Reading through the path from the first store also requires the stored name to stay the
    // same.
    EXPECT_EQ(test_support::readFile(storedPath), first);
}

TEST(ResourceFolder, failsWhenTheFolderCannotBeWritten)
{
    test_support::TemporaryDirectory plain, stored;
    test_support::writeFile(plain / "shape.csv", "1 2\n");
    test_support::writeFile(stored / "file", "not a folder");
    // A regular file stands where the target folder would have to be; the next line has a valid
    // target but no source folder.
    EXPECT_ANY_THROW(storeResources(plain.path(), stored / "file", "make_faces"));
    EXPECT_ANY_THROW(storeResources(plain / "missing", stored.path(), "make_faces"));
    // Both folders are usable here, so only the owner can be refused: empty, starting with a dot,
    // or leading out of the folder.
    for (const char* owner : {"", ".stored", "../make_faces"})
        EXPECT_THROW(storeResources(plain.path(), stored.path(), owner), std::invalid_argument) << owner;
}

// Programs take their output paths from the command line, relative to the working folder like any tool's.
TEST(ResourceFolder, writesPlainFilesAtRelativePaths)
{
    test_support::TemporaryDirectory folder;
    const std::filesystem::path previous = std::filesystem::current_path();
    // The working folder belongs to the whole process, so it has to be put back before anything
    // can leave the test. Hence the exception is kept as text, and the ASSERT, which returns on
    // failure, comes after the restore.
    std::filesystem::current_path(folder.path());
    const cv::Mat image(2, 3, CV_8UC3, cv::Scalar(10, 20, 30));
    std::string error;
    try {
        writePlainImage("sheet.png", image);
        writePlainText("notes.txt", "bare\n");
        // Neither `made` nor `made/here` exists yet, so the writer has to create both.
        writePlainText("made/here/notes.txt", "nested\n");
    } catch (const std::exception& e) {
        error = e.what();
    }
    std::filesystem::current_path(previous);
    ASSERT_EQ(error, "");
    // imread returns an empty image when it fails, so a missing or unreadable file shows up as 0x0
    // instead of 3x2.
    EXPECT_EQ(cv::imread(folder / "sheet.png").size(), image.size());
    EXPECT_EQ(test_support::readFile(folder / "notes.txt"), "bare\n");
    EXPECT_EQ(test_support::readFile(folder / "made/here/notes.txt"), "nested\n");
}

// A file that is no longer made must not stay behind to be loaded: the folder keeps exactly what each program stored
// last, whatever was there before.
TEST(ResourceFolder, keepsExactlyWhatEachProgramStoredLast)
{
    test_support::TemporaryDirectory faces, templates, stored;
    test_support::writeFile(faces / "hair.bin", "hair");
    test_support::writeFile(faces / "age.bin", "age");
    test_support::writeFile(templates / "template.ply", "ply");
    // Belongs to neither owner's stores, yet must be gone at the end.
    test_support::writeFile(stored / "res_left_by_an_older_build.bytes", "stale");

    storeResources(faces.path(), stored.path(), "make_faces");
    storeResources(templates.path(), stored.path(), "make_templates");
    // The second make_faces store now has only age.bin; it must drop the stored hair.bin but keep
    // template.ply, which make_templates stored in between.
    std::filesystem::remove(faces / "hair.bin");
    storeResources(faces.path(), stored.path(), "make_faces");

    std::set<std::string> expected;
    {
        const auto served = vendrill::InstalledResources::enciphered(stored.path());
        for (const auto& [name, bytes] : {std::pair{"age.bin", "age"}, std::pair{"template.ply", "ply"}}) {
            EXPECT_EQ(ResourceManager::getInstance()->getResource(name)->extractData(), bytes);
            // Only the file name is kept, to match what the directory listing below collects.
            expected.insert(std::filesystem::path(served->getResourcePath(name)).filename().string());
        }
    }
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(stored.path()))
        if (entry.path().filename() != storedListsFolder)
            files.insert(entry.path().filename().string());
    EXPECT_EQ(files, expected) << "the hair network and the older build's file are gone, nothing else";
}

// The build runs the programs side by side, each storing into the one folder: none may take away a file that another
// is still writing.
TEST(ResourceFolder, storesOfSeveralProgramsAtOnceAllSucceed)
{
    test_support::TemporaryDirectory stored;
    std::vector<std::unique_ptr<test_support::TemporaryDirectory>> plains;
    for (int program = 0; program < 3; ++program) {
        plains.push_back(std::make_unique<test_support::TemporaryDirectory>());
        // The program number starts each file name, so the three sets never share a name.
        for (int file = 0; file < 40; ++file)
            test_support::writeFile(*plains.back() / (std::to_string(program) + "-" + std::to_string(file) + ".bin"),
                                    std::string(200, char('a' + program)));
    }
    std::atomic<int> failures{0};
    std::string failure;
    std::mutex failureMutex;
    std::vector<std::thread> programs;
    for (int program = 0; program < 3; ++program)
        programs.emplace_back([&, program] {
            // The try sits inside the loop, so one failure does not end the remaining rounds, and
            // no std::exception leaves the thread, which would terminate the process.
            for (int round = 0; round < 20; ++round)
                try {
                    storeResources(plains[size_t(program)]->path(), stored.path(), "make_" + std::to_string(program));
                } catch (const std::exception& error) {
                    ++failures;
                    // The counter is atomic, but the string is not, so threads failing together
                    // must take turns writing it.
                    const std::lock_guard lock(failureMutex);
                    failure = error.what();
                }
        });
    // Joining first makes it sound to read `failure` without the lock, and keeps the locals
    // captured by reference alive while threads use them.
    for (std::thread& program : programs)
        program.join();
    EXPECT_EQ(failures.load(), 0) << failure;
}

} // namespace
} // namespace vendrill::resources
