/*
 * Pins down how dataset file names are built and parsed and how the small JSON and YAML side files
 * are read and written. The file name tests go from a printf-style mask to a name and back to an
 * index, then use that to list a folder. The side file tests overwrite one file again and again
 * with good and bad content, so each check depends on the last write before it. Readers answer
 * unusable content with a default value, and writers answer it with false and leave the file as it
 * was.
 */
#include "io/DatasetImporter.h"
#include "io/DatasetSideFiles.h"

#include "test_support/Files.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace {

using test_support::readFile;
using test_support::TemporaryDirectory;
using test_support::writeFile;
using namespace vendrill;

TEST(DatasetFileNames, MasksHoldOneIntegerConversionAtMost)
{
    // The 05 in the mask is a least width, not a limit: 7 is padded to 00007, while 123456 keeps
    // its six digits. A mask with no conversion ignores the index.
    EXPECT_EQ(getFilenameFromMask("depth_%05d.png", 7, "/d"), "/d/depth_00007.png");
    EXPECT_EQ(getFilenameFromMask("depth_%05d.png", 123456, "/d"), "/d/depth_123456.png");
    EXPECT_EQ(getFilenameFromMask("planeCoeffs.yml", 0, "/d"), "/d/planeCoeffs.yml");
    EXPECT_EQ(getFilenameFromMask("100%%_%d.txt", 3, "/d"), "/d/100%_3.txt");
    // The mask acts as a format string for one int, so a conversion of another type, or a second
    // one, would read an argument that is not there. The last mask does take an int, but its width
    // would pad the name to 999999 characters.
    for (const char* bad : {"", "%s.png", "%05d_%05d.png", "%n", "%.100000f", "%999999d"})
        EXPECT_THROW(getFilenameFromMask(bad, 1, "/d"), cv::Exception) << bad;
    EXPECT_THROW(getFilenameFromMask("depth_%05d.png", 1, ""), cv::Exception);

    // Parsing accepts text after the mask's end and more digits than its width; -1 means that the
    // name does not fit or holds no digits.
    EXPECT_EQ(indexFromFilename("pose_%05d.xml", "pose_00007.xml.bak"), 7);
    EXPECT_EQ(indexFromFilename("pose_%05d.xml", "pose_123456.xml"), 123456);
    EXPECT_EQ(indexFromFilename("pose_%05d.xml", "bgr_image_00001.jpg"), -1);
    EXPECT_EQ(indexFromFilename("pose_%05d.xml", "pose_.xml"), -1);
}

TEST(DatasetFileNames, TestIndicesComeFromTheListElseFromFileNames)
{
    TemporaryDirectory folder;
    writeFile(folder / "pose_00002.xml", "");
    writeFile(folder / "pose_00000.xml", "");
    writeFile(folder / "bgr_image_00001.jpg", "");
    // Without testImages.txt the indices come from the pose files, sorted; the image with index 1
    // does not count.
    EXPECT_EQ(importTestIndices(folder.path(), ""), (std::vector<int>{0, 2}));

    // The list keeps its own order and its repeats, and only the negative number is dropped.
    writeFile(folder / "testImages.txt", "3 1 -2 3\n");
    EXPECT_EQ(importTestIndices(folder.path(), ""), (std::vector<int>{3, 1, 3}));
    // Reading stops at the first word that is not a number, so the 6 after it is lost.
    writeFile(folder / "testImages.txt", "4\n5\nword\n6\n");
    EXPECT_EQ(importTestIndices(folder.path(), ""), (std::vector<int>{4, 5}));
    // An empty list still counts as a list: the pose files in the folder are not used in its
    // place.
    writeFile(folder / "testImages.txt", "");
    EXPECT_TRUE(importTestIndices(folder.path(), "").empty());
}

TEST(DatasetSideFiles, OneKeyReaderGivesTheDefaultForAnythingUnusable)
{
    TemporaryDirectory folder;
    const std::string path = folder / "client_info.json";
    std::string text;
    importFromJson(path, "haircut_id", text, std::string("none"));
    EXPECT_EQ(text, "none"); // no file

    writeFile(path, R"({"haircut_id": 12, "body_id": {"a": 1}, "onlineFace": null, "count": 3.0e12,
                       // comments are allowed
                       "list": ["a", null, "c"], "name": "x"})");
    importFromJson(path, "haircut_id", text, std::string());
    EXPECT_EQ(text, "12");
    importFromJson(path, "body_id", text, std::string("d"));
    EXPECT_EQ(text, "d");
    bool flag = true;
    importFromJson(path, "onlineFace", flag, true);
    EXPECT_FALSE(flag); // null is the empty value, not the default
    // "x" does not convert to bool. The flag was false before the call, so true shows that the
    // default was really assigned.
    importFromJson(path, "name", flag, true);
    EXPECT_TRUE(flag);
    int count = 0;
    importFromJson(path, "count", count, -1);
    EXPECT_EQ(count, -1); // beyond int
    std::vector<std::string> list;
    // The list ends at the null entry, so "c" behind it is not read either.
    importFromJson(path, "list", list, {});
    EXPECT_EQ(list, (std::vector<std::string>{"a"}));
    importFromJson(path, "name", list, {"z"});
    EXPECT_EQ(list, (std::vector<std::string>{"z"}));

    writeFile(path, "{ broken");
    importFromJson(path, "name", text, std::string("fallback"));
    EXPECT_EQ(text, "fallback");
}

TEST(DatasetSideFiles, OneKeyWriterKeepsOtherKeysAndLeavesBrokenFilesAlone)
{
    TemporaryDirectory folder;
    const std::string path = folder / "bundle_info.json";
    EXPECT_TRUE(exportToJson(path, "needEncryption", 1));
    EXPECT_TRUE(exportToJson(path, "modelHeight", 1.5f));
    int value = 0;
    importFromJson(path, "needEncryption", value, 0);
    EXPECT_EQ(value, 1);
    float height = 0;
    importFromJson(path, "modelHeight", height, 0.0f);
    EXPECT_FLOAT_EQ(height, 1.5f);

    writeFile(path, R"({"kept": true, )");
    EXPECT_FALSE(exportToJson(path, "needEncryption", 0));
    EXPECT_EQ(readFile(path), R"({"kept": true, )");
    // This is valid JSON, but an array has no keys to set, so the writer refuses it too.
    writeFile(path, "[1, 2]");
    EXPECT_FALSE(exportToJson(path, "needEncryption", 0));
    EXPECT_FALSE(exportToJson(folder / "missing/bundle_info.json", "key", true));
}

TEST(DatasetSideFiles, VolumeSizeForms)
{
    TemporaryDirectory folder;
    const std::string path = folder / "volume_size.yml";
    struct Case {
        const char* text;
        cv::Vec3f expected;
    };
    // A real number fills the three sides, an integer gives the default of ones, and a list of the
    // wrong length gives zeros. An unclosed list falls back to ones like an empty file.
    for (const Case& c :
         {Case{"volume_size: 2.5\n", {2.5f, 2.5f, 2.5f}}, Case{"volume_size: 2\n", {1, 1, 1}},
          Case{"volume_size: [ 1.0, 2.0 ]\n", {0, 0, 0}}, Case{"volume_size: [ 1.0, 2.0, 3.0 ]\n", {1, 2, 3}},
          Case{"", {1, 1, 1}}, Case{"volume_size: [ 1.0", {1, 1, 1}}}) {
        writeFile(path, std::string("%YAML:1.0\n---\n") + c.text);
        // For the empty case the header just written has to go as well, so that the file has no
        // bytes at all.
        if (*c.text == '\0')
            writeFile(path, "");
        EXPECT_EQ(importVolumeSizeFromFilename(path), c.expected) << c.text;
    }
    // Found by fuzzing: the parser loops for ever on this file, so it is refused before it is opened.
    writeFile(path, std::string("%YAML:1.\n--\0\0\0\0St14.YAML:1.\n--St14.\n-\n-", 39));
    EXPECT_EQ(importVolumeSizeFromFilename(path), cv::Vec3f(1, 1, 1));
    EXPECT_EQ(importVolumeSize(folder / "nothing"), cv::Vec3f(1, 1, 1));

    ASSERT_TRUE(exportVolumeSize(path, {0.5f, 0.6f, 1.6f}));
    EXPECT_EQ(importVolumeSize(folder.path()), cv::Vec3f(0.5f, 0.6f, 1.6f));
    EXPECT_FALSE(exportVolumeSize(folder / "missing/volume_size.yml", {1, 1, 1}));
}

TEST(DatasetSideFiles, OnlineFaceUnderEitherKey)
{
    TemporaryDirectory folder;
    EXPECT_EQ(importOnlineFace(folder.path()), cv::Rect());
    writeFile(folder / "online_face.yml", "%YAML:1.0\n---\nface: [ 1, 2, 3, 4 ]\n");
    EXPECT_EQ(importOnlineFace(folder.path()), cv::Rect(1, 2, 3, 4));
    writeFile(folder / "online_face.yml", "%YAML:1.0\n---\nvalue: [ 5, 6, 7, 8 ]\n");
    EXPECT_EQ(importOnlineFace(folder.path()), cv::Rect(5, 6, 7, 8));
    // Three numbers do not make a rectangle, so the result is the empty one, as for a missing
    // file.
    writeFile(folder / "online_face.yml", "%YAML:1.0\n---\nface: [ 5, 6, 7 ]\n");
    EXPECT_EQ(importOnlineFace(folder.path()), cv::Rect());
}

} // namespace
