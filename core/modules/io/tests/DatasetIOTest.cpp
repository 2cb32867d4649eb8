/*
 * Runs whole datasets through export and import, and checks which input is refused and what is
 * left on disk or in the output lists afterwards. Callers choose the parts they want by pointer: a
 * null pointer skips a part, while an empty list that is passed in is an error. The tests build
 * their input as small uniform images, so that a single pixel is enough to check a frame. The
 * fixture installs the parallel backend once, before the first of its tests.
 */
#include "io/DatasetIO.h"

#include "rgbd_utils/SingleThread.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <functional>

namespace {

using test_support::TemporaryDirectory;
using test_support::writeFile;
using namespace vendrill;

/// Frames load on OpenCV's parallel loop, which must run on our task pool.
class DatasetIO : public testing::Test {
protected:
    static void SetUpTestSuite() { installParallelBackend(); }
};

TEST_F(DatasetIO, ExportThenImportGivesTheDatasetBack)
{
    TemporaryDirectory folder;
    // Neither nested nor scan exists yet, so the export has to create both levels.
    const std::string out = folder / "nested/scan";
    PinholeCamera camera(500.0f, cv::Size(32, 24));
    const PoseRT extrinsics(cv::Mat(cv::Vec3d(0.1, 0.2, 0.3)), cv::Mat(cv::Vec3d(1, 2, 3)));
    std::vector<cv::Mat> images, depths, masks;
    std::vector<Pose> poses;
    // The frames differ in depth, mask and pose, so a reader that mixed them up would fail the
    // checks on frame 1 below: depth 2.0, mask 255, translation (1, 0, 0).
    for (int i = 0; i < 2; ++i) {
        images.push_back(cv::Mat(24, 32, CV_8UC4, cv::Scalar(10, 20 * i, 30, 255)));
        depths.push_back(cv::Mat(24, 32, CV_32FC1, cv::Scalar(1.0 + i)));
        masks.push_back(cv::Mat(24, 32, CV_8UC1, cv::Scalar(255 * i)));
        poses.emplace_back(PoseRT(cv::Mat(cv::Vec3d(0, 0.1 * i, 0)), cv::Mat(cv::Vec3d(i, 0, 0))));
    }
    // File names follow these indices, not the positions in the lists: the second frame is written
    // as 00011.
    const std::vector<int> indices{10, 11};
    const cv::Vec4f plane(0, 0, 1, -0.5f);
    const cv::Rect face(1, 2, 3, 4);
    exportDataset(out, &camera, &camera, &extrinsics, &images, &depths, &masks, &masks, &poses, &plane, &indices,
                  &face);
    EXPECT_TRUE(std::filesystem::exists(out + "/bgr_image_00011.jpg"));
    EXPECT_EQ(test_support::readFile(out + "/testImages.txt"), "10\n11\n");

    // These start empty, so whatever the checks find in them came from the files.
    PinholeCamera bgrCamera, depthCamera;
    PoseRT readExtrinsics;
    std::vector<cv::Mat> readImages, readDepths, readMasks;
    std::vector<Pose> readPoses;
    std::vector<int> readIndices;
    cv::Vec4f readPlane;
    cv::Rect readFace;
    // Only the first of the two mask lists is asked for; the null pointers skip the other parts.
    importDataset(out, &bgrCamera, &depthCamera, &readExtrinsics, &readImages, &readDepths, &readMasks, nullptr,
                  &readPoses, &readPlane, &readIndices, nullptr, &readFace);
    EXPECT_EQ(readIndices, indices);
    EXPECT_EQ(cv::norm(bgrCamera.cameraMatrix, camera.cameraMatrix, cv::NORM_INF), 0.0);
    EXPECT_LT(cv::norm(readExtrinsics.getTvec(), extrinsics.getTvec(), cv::NORM_INF), 1e-9);
    EXPECT_EQ(readPlane, plane);
    EXPECT_EQ(readFace, face);
    ASSERT_EQ(readImages.size(), 2u);
    EXPECT_EQ(readImages[1].channels(), 3);
    // The image was written with red 10 and blue 30 in RGBA order, so blue is now the first
    // channel. JPEG is lossy, hence the tolerance of 3.
    EXPECT_NEAR(readImages[1].at<cv::Vec3b>(3, 3)[0], 30, 3); // RGBA came back as BGR
    // Depth passes through a 16-bit PNG in thousandths of a metre, so it can come back up to a
    // step away.
    EXPECT_NEAR(readDepths[1].at<float>(3, 3), 2.0f, 0.001f);
    // PNG keeps masks exactly, so no tolerance is needed here.
    EXPECT_EQ(cv::norm(readMasks[1], masks[1], cv::NORM_INF), 0.0);
    EXPECT_LT(cv::norm(readPoses[1].rigidPoses[0].getTvec(), poses[1].rigidPoses[0].getTvec(), cv::NORM_INF), 1e-9);
}

TEST_F(DatasetIO, MismatchedOrEmptyListsAreRefusedBeforeWriting)
{
    TemporaryDirectory folder;
    // The copies in such a vector share one pixel buffer, which does no harm as the tests only
    // read them.
    const std::vector<cv::Mat> three(3, cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)));
    const std::vector<cv::Mat> four(4, cv::Mat(4, 4, CV_32FC1, cv::Scalar(1)));
    const std::vector<cv::Mat> none;
    EXPECT_THROW(exportDataset(folder / "a", nullptr, nullptr, nullptr, &three, &four, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
                 cv::Exception);
    // The image list is empty but not null, so it is refused rather than skipped.
    EXPECT_THROW(exportDataset(folder / "b", nullptr, nullptr, nullptr, &none, &four, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
                 cv::Exception);
    // A grey image, a depth already in millimetres, or a negative or repeated test index among good frames: refused,
    // with what is wrong, before the first frame. A repeated index would write its frame over the earlier one's.
    std::vector<cv::Mat> greyLast = three;
    // Assigning to the last element replaces only that cv::Mat, so the images in three stay in
    // colour although the two vectors share pixels.
    greyLast.back() = cv::Mat(4, 4, CV_8UC1, cv::Scalar(1));
    std::vector<cv::Mat> millimetresLast(3, four.front());
    millimetresLast.back() = cv::Mat(4, 4, CV_16UC1, cv::Scalar(1000));
    // In both lists the fault sits at position 2, so the check has to go past good entries. The
    // messages name the position first and then the value: "test index 2 is -2".
    const std::vector<int> negativeLast{0, 1, -2}, repeatedLast{4, 5, 4};
    // Each entry pairs words that the error must contain with the call that raises it. The lambdas
    // capture the lists by reference, so they have to run while those are in scope, as they do in
    // the loop below.
    const std::pair<std::string, std::function<void()>> refused[] = {
        {"colour image 2 has 1 channel",
         [&] {
             exportDataset(folder / "d", nullptr, nullptr, nullptr, &greyLast, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr);
         }},
        {"test index 2 is -2",
         [&] {
             exportDataset(folder / "e", nullptr, nullptr, nullptr, &three, nullptr, nullptr, nullptr, nullptr, nullptr,
                           &negativeLast, nullptr);
         }},
        {"depth 2 is not one channel of float metres",
         [&] {
             exportDataset(folder / "f", nullptr, nullptr, nullptr, &three, &millimetresLast, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr);
         }},
        {"test index 2 repeats frame 0's 4",
         [&] {
             exportDataset(folder / "g", nullptr, nullptr, nullptr, &three, nullptr, nullptr, nullptr, nullptr, nullptr,
                           &repeatedLast, nullptr);
         }},
    };
    for (const auto& [reason, write] : refused) {
        try {
            write();
            // Reached only if the export returned normally; an exception of another type is not
            // caught here and fails the test by itself.
            ADD_FAILURE() << "accepted: " << reason;
        } catch (const cv::Exception& error) {
            EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
        }
    }
    // The output folder itself must not exist, which shows that the checks run before anything is
    // created.
    for (const char* name : {"a", "b", "d", "e", "f", "g"})
        EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
    // With null for the images the depths alone set the number of frames. No indices are given, so
    // four frames are numbered 0 to 3.
    exportDataset(folder / "c", nullptr, nullptr, nullptr, nullptr, &four, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr);
    EXPECT_TRUE(std::filesystem::exists(folder / "c/depth_00003.png"));
}

TEST_F(DatasetIO, FaceFilesUnderAnotherKeyAndFailedFrames)
{
    TemporaryDirectory folder;
    writeFile(folder / "face_00000.yml", "%YAML:1.0\n---\nvalue: [ 5, 6, 7, 8 ]\n");
    // Two frames are listed but only frame 0 gets a depth file, so loading the depths must fail at
    // frame 1.
    writeFile(folder / "testImages.txt", "0\n1\n");
    ASSERT_TRUE(cv::imwrite(folder / "depth_00000.png", cv::Mat(4, 4, CV_16UC1, cv::Scalar(1000))));
    cv::Rect face;
    // Only the face is asked for, so the missing depth of frame 1 does not matter yet.
    importDataset(folder.path(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr, &face);
    EXPECT_EQ(face, cv::Rect(5, 6, 7, 8));

    std::vector<cv::Mat> depths;
    EXPECT_THROW(importDataset(folder.path(), nullptr, nullptr, nullptr, nullptr, &depths, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
                 cv::Exception);
    // The list has one slot for each listed frame even though the call threw.
    ASSERT_EQ(depths.size(), 2u);
    EXPECT_FALSE(depths[0].empty()); // the frame that loaded stays
}

TEST_F(DatasetIO, RawTimeFileWordsStayInTheFolder)
{
    TemporaryDirectory folder;
    writeFile(folder / "timeData.txt", "imageTime depthTime\n1.000 1.010\n2.000 2.050\n");
    std::vector<double> imageTimes, depthTimes;
    importRawDataset(folder.path(), false, nullptr, nullptr, nullptr, &imageTimes, &depthTimes, false);
    EXPECT_EQ(imageTimes, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(depthTimes, (std::vector<double>{1.01, 2.05}));

    // The first column also names the image file, as 1.000.jpg does in the next test, so a word
    // with path parts would lead out of the folder. Images are asked for here so that the word is
    // put to use.
    writeFile(folder / "timeData.txt", "imageTime depthTime\n../../etc/x 1.0\n");
    std::vector<cv::Mat> images;
    EXPECT_THROW(importRawDataset(folder.path(), false, &images, nullptr, nullptr, nullptr, nullptr, false),
                 cv::Exception);
    // The header must have its columns in the expected order. It is checked even when no list is
    // asked for.
    writeFile(folder / "timeData.txt", "depthTime imageTime\n");
    EXPECT_THROW(importRawDataset(folder.path(), false, nullptr, nullptr, nullptr, nullptr, nullptr, false),
                 cv::Exception);
}

TEST_F(DatasetIO, RawKeyFramesReadAgainReplaceEveryList)
{
    TemporaryDirectory folder;
    writeFile(folder / "timeImageData.txt", "imageNumber imageTime depthTime\n00001 1.000 1.010\n00002 2.000 2.050\n");
    // Each frame has one picture named after its time and one named after its number; the words
    // are used as written in the time file, zeros included.
    for (const char* name : {"1.000", "2.000", "ios_image_00001", "ios_image_00002"})
        ASSERT_TRUE(cv::imwrite(folder / (std::string(name) + ".jpg"), cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3))));
    for (const char* name : {"depth_00001", "depth_00002"})
        ASSERT_TRUE(cv::imwrite(folder / (std::string(name) + ".png"), cv::Mat(4, 4, CV_16UC1, cv::Scalar(1000))));
    std::vector<cv::Mat> images, depths, keyframes;
    std::vector<double> imageTimes;
    // The second pass gets the vectors already filled. If the import appended instead of
    // replacing, the sizes would be 4.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        importRawDataset(folder.path(), true, &images, &depths, &keyframes, &imageTimes, nullptr, false);
        EXPECT_EQ(images.size(), 2u);
        EXPECT_EQ(depths.size(), 2u);
        EXPECT_EQ(keyframes.size(), 2u);
        EXPECT_EQ(imageTimes, (std::vector<double>{1.0, 2.0}));
    }
    // A plain folder has no key frame images: refused before anything is read.
    writeFile(folder / "timeData.txt", "imageTime depthTime\n1.000 1.010\n");
    EXPECT_THROW(importRawDataset(folder.path(), false, &images, nullptr, &keyframes, nullptr, nullptr, false),
                 cv::Exception);
    // The time file lists a single frame, so two images left from the passes above show that the
    // list was not touched.
    EXPECT_EQ(images.size(), 2u);
}

TEST_F(DatasetIO, DepthBias)
{
    cv::Mat depth(1, 1, CV_32FC1, cv::Scalar(2.0f));
    compensateDepthBias(depth, true);
    EXPECT_NEAR(depth.at<float>(0, 0), 2.03f, 1e-6f);
    // The correction works in place, so the depth is set back to 2.0 before the other direction is
    // tried. The flag picks the sign: 2.0 becomes 2.03 with true and 1.97 with false.
    depth.setTo(2.0f);
    compensateDepthBias(depth, false);
    EXPECT_NEAR(depth.at<float>(0, 0), 1.97f, 1e-6f);
    cv::Mat wrong(1, 1, CV_64FC1);
    EXPECT_THROW(compensateDepthBias(wrong, true), cv::Exception);
}

} // namespace
