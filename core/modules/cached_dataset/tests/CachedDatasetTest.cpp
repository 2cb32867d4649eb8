/*
 * Exercises `CachedDataset` against real files in temporary folders. The fixture writes a small
 * four-frame dataset by hand before each of its tests, which then open it, export and re-import
 * it, damage its files or watch its cache. Two further tests need no such dataset and check subset
 * bookkeeping and an empty folder, and the last one checks the JSON helpers directly. The boolean
 * passed to many dataset calls selects between positions in the subset (true) and frame numbers of
 * the whole dataset (false).
 */
#include "cached_dataset/CachedDataset.h"

#include "rgbd_utils/SingleThread.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <filesystem>

namespace {

using test_support::TemporaryDirectory;
using test_support::writeFile;

// Frames are numbered 0 to 3; the expected counts of 4 and the subset of frames 1 and 3 depend on
// this.
constexpr int framesOnDisk = 4;

// The blue channel carries the frame number, so a test can tell which frame it got: frame 3 has
// blue 120. From index 7 on, 40 * index exceeds 255 and saturates.
cv::Mat colourFrame(int index)
{
    return cv::Mat(24, 32, CV_8UC3, cv::Scalar(40 * index, 100, 200));
}

// The value also names the frame: frame 1 holds 1001, which reads as 1.001 in float depth. The
// zero pixel reads as NaN there.
cv::Mat depthFrame(int index)
{
    cv::Mat depth(24, 32, CV_16UC1, cv::Scalar(1000 + index));
    depth.at<ushort>(0, 0) = 0; // no measurement
    return depth;
}

/// A dataset folder written file by file, as the capturing application lays it out.
void writeHandMadeDataset(const std::string& folder)
{
    // Numbers are padded to five digits, as in "ios_image_00003.jpg" and "depth_00003.png".
    for (int i = 0; i < framesOnDisk; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/ios_image_%05d.jpg", i);
        // A failed assertion returns from this helper alone, but GoogleTest then skips the test
        // body because the fatal failure happened during `SetUp`.
        ASSERT_TRUE(cv::imwrite(folder + name, colourFrame(i)));
        std::snprintf(name, sizeof name, "/depth_%05d.png", i);
        ASSERT_TRUE(cv::imwrite(folder + name, depthFrame(i)));
    }
    // Frame 3 twice: each frame is handled once.
    writeFile(folder + "/testImages.txt", "3\n1\n3\n");
    // The focal lengths differ, 500 and 510, so mixing up the two axes would show. The principal
    // point (16, 12) is the centre of the 32x24 image.
    writeFile(folder + "/intrinsics_ios.yml", "%YAML:1.0\n---\ncamera:\n"
                                              "   K: !!opencv-matrix\n      rows: 3\n      cols: 3\n      dt: d\n"
                                              "      data: [ 500., 0., 16., 0., 510., 12., 0., 0., 1. ]\n"
                                              "   D: !!opencv-matrix\n      rows: 1\n      cols: 5\n      dt: d\n"
                                              "      data: [ 0., 0., 0., 0., 0. ]\n"
                                              "   width: 32\n   height: 24\n");
    // A plain sequence under "planeCoeffs", unlike the matrix under "value" that the exporter
    // writes; the reader has to take both.
    writeFile(folder + "/planeCoeffs.yml", "%YAML:1.0\n---\nplaneCoeffs: [ 0., 0., 1., -0.5 ]\n");
    writeFile(folder + "/face_00000.yml", "%YAML:1.0\n---\nface: [ 10, 20, 100, 120 ]\n");
    // The second face leaves out confidence and orientation to exercise their fallbacks.
    writeFile(folder + "/faces_00001.yml", "%YAML:1.0\n---\nfaces:\n"
                                           "   - { rect: [ 1, 2, 3, 4 ], confidence: 0.5, orientation: portrait }\n"
                                           "   - { rect: [ 5, 6, 7, 8 ] }\n");
    // Present but empty, so that no faces in a frame is told apart from a missing file.
    writeFile(folder + "/faces_00003.yml", "%YAML:1.0\n---\nfaces: []\n");
    // Leaves out "colorTemperatureScale" so that its default can be observed.
    writeFile(folder + "/miscellaneous_data.json", R"({"useBaseFace": true, "modelHeight": 1.75})");
    writeFile(folder + "/volume_size.yml", "%YAML:1.0\n---\nvolume_size: 2.5\n");
}

class CachedDatasetTest : public testing::Test {
protected:
    // Runs once for the suite. Tests declared with plain `TEST` do not get this and call
    // `initFilenames` themselves.
    static void SetUpTestSuite()
    {
        vendrill::installParallelBackend();
        initFilenames();
    }
    void SetUp() override { writeHandMadeDataset(source.path()); }

    // GoogleTest builds a new fixture object per test, so a test may delete or damage files here
    // without affecting the next one.
    TemporaryDirectory source;
};

TEST_F(CachedDatasetTest, OpensAHandMadeDataset)
{
    // With 0 as the frame count, the count of 4 comes from the folder.
    CachedDataset dataset(source.path(), 0);
    EXPECT_EQ(dataset.getFramesCount(false), 4u);
    std::vector<std::size_t> subset;
    dataset.getDatasetSubsetGlobalIndices(subset);
    // The listed frames 3, 1, 3 come out sorted and without the repeat.
    EXPECT_EQ(subset, (std::vector<std::size_t>{1, 3}));

    std::vector<cv::Mat> images;
    dataset.getAll<field::OriginalBgrImage>(images, true);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[1].type(), CV_8UC3);
    // Index 1 is a position in the subset, hence frame 3 with blue 40 * 3 = 120. The tolerance
    // allows for JPEG loss.
    EXPECT_NEAR(images[1].at<cv::Vec3b>(5, 5)[0], 120, 3); // frame 3

    std::vector<cv::Mat> depths;
    dataset.getAll<field::Depth32F>(depths, true);
    ASSERT_EQ(depths.size(), 2u);
    // Position 0 is frame 1, stored as 1001.
    EXPECT_FLOAT_EQ(depths[0].at<float>(5, 5), 1.001f);
    EXPECT_TRUE(std::isnan(depths[0].at<float>(0, 0)));

    PinholeCamera camera;
    dataset.get<field::BgrCamera>(camera);
    EXPECT_DOUBLE_EQ(camera.cameraMatrix.at<double>(1, 1), 510.0);
    EXPECT_EQ(camera.imageSize, cv::Size(32, 24));

    cv::Vec4f plane;
    dataset.get<field::PlaneCoeffs_bgrCam>(plane);
    EXPECT_EQ(plane, cv::Vec4f(0, 0, 1, -0.5f));
    cv::Rect face;
    dataset.get<field::BaseFace>(face);
    EXPECT_EQ(face, cv::Rect(10, 20, 100, 120));

    std::vector<DetectedFace> faces;
    // Position 0 leads to frame 1 and so to "faces_00001.yml".
    dataset.get<field::AllDetectedFaces>(0, faces, true);
    ASSERT_EQ(faces.size(), 2u);
    EXPECT_EQ(faces[0].orientation, vendrill::DeviceOrientation::portrait);
    EXPECT_FLOAT_EQ(faces[0].confidence, 0.5f);
    EXPECT_EQ(faces[1].rect, cv::Rect(5, 6, 7, 8));
    EXPECT_EQ(faces[1].orientation, vendrill::DeviceOrientation::unknown);

    auto misc = defaultFieldValue<vendrill::MiscellaneousData>();
    dataset.get<field::MiscellaneousDataField>(misc);
    EXPECT_TRUE(misc.useBaseFace);
    EXPECT_FLOAT_EQ(misc.modelHeight, 1.75f);
    EXPECT_FLOAT_EQ(misc.colorTemperatureScale, -1.0f); // missing key: the default

    cv::Vec3f volume;
    dataset.get<field::VolumeSize>(volume);
    // The single number in the file is used for all three sides.
    EXPECT_EQ(volume, cv::Vec3f(2.5f, 2.5f, 2.5f));
}

TEST_F(CachedDatasetTest, ExportThenImportGivesTheDatasetBack)
{
    CachedDataset dataset(source.path(), 0);
    TemporaryDirectory target;
    // The test does not create this folder; the export has to.
    const std::string out = target / "copy";
    // One bit per field, combined to choose what is exported and later imported.
    const unsigned int mask = field::BgrCamera::bit | field::OriginalBgrImage::bit | field::Depth16U::bit |
                              field::PlaneCoeffs_bgrCam::bit | field::BaseFace::bit |
                              field::MiscellaneousDataField::bit | field::VolumeSize::bit |
                              field::AllDetectedFaces::bit;
    ASSERT_TRUE(dataset.exportDataset(mask, true, out));

    CachedDataset copy(out, 0);
    std::vector<std::size_t> subset;
    copy.getDatasetSubsetGlobalIndices(subset);
    EXPECT_EQ(subset, (std::vector<std::size_t>{1, 3}));
    // Frames keep their numbers in the copy, so the count is still 4 although just frames 1 and 3
    // were exported.
    EXPECT_EQ(copy.getFramesCount(false), 4u);
    EXPECT_FALSE(std::filesystem::exists(out + "/ios_image_00000.jpg")); // not in the subset

    Dataset original, imported;
    dataset.importDataset(original, mask, true);
    copy.importDataset(imported, mask, true);
    ASSERT_EQ(imported.depthImages16U.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // PNG is lossless, so depth must match exactly, while the colour images below need a
        // tolerance.
        EXPECT_EQ(cv::norm(original.depthImages16U[i], imported.depthImages16U[i], cv::NORM_INF), 0.0);
        EXPECT_LE(cv::norm(original.bgrImages[i], imported.bgrImages[i], cv::NORM_INF), 8.0); // JPEG again
    }
    EXPECT_EQ(cv::norm(original.bgrCamera.cameraMatrix, imported.bgrCamera.cameraMatrix, cv::NORM_INF), 0.0);
    EXPECT_EQ(imported.planeCoeffs, original.planeCoeffs);
    EXPECT_EQ(imported.baseFace, original.baseFace);
    ASSERT_EQ(imported.allDetectedFaces.size(), 2u);
    // Position 0 is frame 1 with its two faces, position 1 is frame 3 with the empty list.
    EXPECT_EQ(imported.allDetectedFaces[0].size(), 2u);
    EXPECT_TRUE(imported.allDetectedFaces[1].empty());
    EXPECT_EQ(imported.miscellaneousData.modelHeight, 1.75f);
    cv::Vec3f volume;
    copy.get<field::VolumeSize>(volume);
    EXPECT_EQ(volume, cv::Vec3f(2.5f, 2.5f, 2.5f));
}

TEST_F(CachedDatasetTest, MissingAndDamagedFilesFailCleanly)
{
    CachedDataset dataset(source.path(), 0);
    std::filesystem::remove(source / "ios_image_00001.jpg");
    cv::Mat image;
    EXPECT_THROW(dataset.get<field::OriginalBgrImage>(1, image, false), std::exception);
    std::vector<cv::Mat> images;
    EXPECT_THROW(dataset.getAll<field::OriginalBgrImage>(images, true), std::exception);
    // Putting the file back shows that the two failed reads above left nothing behind in the
    // cache.
    ASSERT_TRUE(cv::imwrite(source / "ios_image_00001.jpg", colourFrame(1)));
    EXPECT_NO_THROW(dataset.get<field::OriginalBgrImage>(1, image, false)); // the slot was left empty

    writeFile(source / "planeCoeffs.yml", ""); // OpenCV throws on an empty YAML file
    cv::Vec4f plane;
    EXPECT_THROW(dataset.get<field::PlaneCoeffs_bgrCam>(plane), std::exception);
    // Damaged records that once made the parser allocate gigabytes or loop for ever.
    for (const std::string& damaged :
         {std::string("%YAML:1.0\n---\nvalue: !!opencv-matrix\n   rows:/ 4\n   cols: 1\n   dt: f\n   data: [ 0. ]\n"),
          std::string("%YAML:1.0\n---aYlue: !\xff\xff\xff\xff~\xff\xff [ 1., 0.,\0%YAML:1.0\n---aYlue: "
                      "!\xff\xff\xff\xff~\xff\xff [ 1., 0., 1., -02. ]\n1., -02. ]\n",
                      100),
          std::string("%YAML:1.0\n  ce: 0. \n-s -\n"), std::string("%YAML:1.0\n e:-s\n:\n:")}) {
        // The second record contains a zero byte, so it is built with an explicit length of 100;
        // without it the string would stop after 38 characters. The same field is read on every
        // pass, which works because a failed read caches nothing.
        writeFile(source / "planeCoeffs.yml", damaged);
        EXPECT_THROW(dataset.get<field::PlaneCoeffs_bgrCam>(plane), std::exception);
    }
    // The sequence is never closed and the YAML header is missing.
    writeFile(source / "face_00000.yml", "face: [ 1, 2");
    cv::Rect face;
    EXPECT_THROW(dataset.get<field::BaseFace>(face), std::exception);

    writeFile(source / "miscellaneous_data.json", "{ not json");
    auto misc = defaultFieldValue<vendrill::MiscellaneousData>();
    // Unlike the YAML fields above, unparsable JSON does not throw: the values are the defaults.
    dataset.get<field::MiscellaneousDataField>(misc);
    EXPECT_FALSE(misc.useBaseFace);
    EXPECT_FLOAT_EQ(misc.colorTemperatureScale, -1.0f);

    // Exporting over the source: the unreadable values are reported, the damaged files stay as they were and the
    // rest is written.
    TemporaryDirectory target;
    // A marker text, so that any write to this file would be noticed.
    writeFile(target / "face_00000.yml", "kept");
    // The face cannot be read, so the result is false, yet depth and volume size must still
    // arrive. The false argument exports the whole dataset, not the subset.
    EXPECT_FALSE(dataset.exportDataset(field::BaseFace::bit | field::Depth16U::bit | field::VolumeSize::bit, false,
                                       target.path()));
    EXPECT_EQ(test_support::readFile(target / "face_00000.yml"), "kept");
    EXPECT_TRUE(std::filesystem::exists(target / "depth_00003.png"));
    EXPECT_TRUE(std::filesystem::exists(target / "volume_size.yml"));
}

TEST_F(CachedDatasetTest, CachesUntilReleasedAndSharesPixels)
{
    CachedDataset dataset(source.path(), 0);
    cv::Mat first, second;
    dataset.get<field::OriginalBgrImage>(2, first, false);
    // Changes the pixels through the caller's matrix, which shares its buffer with the cached one.
    first.setTo(cv::Scalar(0, 0, 0));
    // With the file gone, the next call can succeed from the cache alone.
    std::filesystem::remove(source / "ios_image_00002.jpg");
    dataset.get<field::OriginalBgrImage>(2, second, false);
    // Equal data pointers prove that both matrices use one buffer, not two equal copies.
    EXPECT_EQ(second.data, first.data);
    dataset.release<field::OriginalBgrImage>(2, false);
    // After the release the image has to be read from disk again, where it no longer exists.
    EXPECT_THROW(dataset.get<field::OriginalBgrImage>(2, second, false), std::exception);

    dataset.clear();
    cv::Mat depth;
    // The depth file is still on disk; the read fails because `clear` also dropped the dataset's
    // path. Setting the path again makes the same call work.
    EXPECT_THROW(dataset.get<field::Depth16U>(0, depth, false), std::exception);
    dataset.set<field::Path>(source.path());
    EXPECT_NO_THROW(dataset.get<field::Depth16U>(0, depth, false));
}

TEST(CachedDatasetSubset, PositionsAndFramesAreChecked)
{
    initFilenames();
    // The frame count is given, so no folder is needed. The subset starts with all ten frames.
    CachedDataset dataset("/nonexistent", 10);
    EXPECT_EQ(dataset.getFramesCount(true), 10u);
    dataset.setDatasetSubsetIndices({0, 4, 7}, false);
    dataset.addFrames(2);
    std::vector<std::size_t> subset;
    dataset.getDatasetSubsetGlobalIndices(subset);
    // The subset gains 8 and 9, the numbers after its last entry 7, while the whole dataset grows
    // from 10 to 12 frames.
    EXPECT_EQ(subset, (std::vector<std::size_t>{0, 4, 7, 8, 9}));
    EXPECT_EQ(dataset.getFramesCount(false), 12u);

    cv::Mat image;
    // The subset has five entries, so 4 is the last position; the dataset has twelve frames, so 11
    // is the last frame.
    EXPECT_THROW(dataset.get<field::BgrImage>(5, image, true), std::exception);   // position beyond the subset
    EXPECT_THROW(dataset.get<field::BgrImage>(12, image, false), std::exception); // frame beyond the dataset
    // Here 9 is a position and out of range, though frame 9 is in the subset. The calls after it
    // try a repeated frame, the same bad position, and frame 5, which is not in the subset.
    EXPECT_THROW(dataset.setDatasetSubsetIndices({0, 9}, true), std::exception);
    EXPECT_THROW(dataset.setDatasetSubsetIndices({3, 3}, false), std::exception);
    EXPECT_THROW(dataset.removeFromDatasetSubset(9, true), std::exception);
    EXPECT_THROW(dataset.removeFromDatasetSubset(5, false), std::exception);
    dataset.getDatasetSubsetGlobalIndices(subset);
    EXPECT_EQ(subset, (std::vector<std::size_t>{0, 4, 7, 8, 9})); // nothing changed by the refusals

    // Removing frame 4 leaves 0, 7, 8, 9. The positions {0, 0} are then applied one after the
    // other: the first takes frame 0, the second takes 7, which has moved to the front.
    dataset.removeFromDatasetSubset(4, false);
    dataset.removeFromDatasetSubset({0, 0}, true);
    dataset.getDatasetSubsetGlobalIndices(subset);
    EXPECT_EQ(subset, (std::vector<std::size_t>{8, 9}));
}

TEST(CachedDatasetOpening, EmptyFolderHasOneFrameAndNoSubset)
{
    initFilenames();
    TemporaryDirectory empty;
    CachedDataset dataset(empty.path(), 0);
    // The whole dataset reports one frame although the folder is empty, while the subset has none.
    EXPECT_EQ(dataset.getFramesCount(false), 1u);
    EXPECT_EQ(dataset.getFramesCount(true), 0u);
    std::vector<cv::Mat> images;
    // With no positions to visit, no file is read and the result is an empty list rather than an
    // exception.
    dataset.getAll<field::BgrImage>(images, true);
    EXPECT_TRUE(images.empty());
}

} // namespace

#include "cached_dataset/MiscellaneousDataFile.h"

namespace {

TEST(MiscellaneousDataFile, WritesItsKeysAndKeepsTheOthers)
{
    test_support::TemporaryDirectory folder;
    const std::string path = folder / "miscellaneous_data.json";
    // An existing file with a foreign key, to show that exporting adds to it instead of replacing
    // it.
    test_support::writeFile(path, R"({"other": 3})");
    // The numbers 1.5 and 0.25 are exact in binary, and the point is set to something other than
    // zero so that its loss is visible below.
    ASSERT_TRUE(exportMiscellaneousData(path, vendrill::MiscellaneousData(true, 1.5f, 0.25f, {1, 2, 3})));
    const vendrill::MiscellaneousData read = importMiscellaneousData(path);
    EXPECT_TRUE(read.useBaseFace);
    EXPECT_FLOAT_EQ(read.modelHeight, 1.5f);
    EXPECT_FLOAT_EQ(read.colorTemperatureScale, 0.25f);
    EXPECT_EQ(read.extraPoint, cv::Point3f(0, 0, 0)); // not stored
    // The input had a space after the colon and the expected text has none, so the file was
    // written anew with the foreign key carried over.
    EXPECT_NE(test_support::readFile(path).find("\"other\":3"), std::string::npos);
}

} // namespace
