/*
 * Runs the avatar landmark search on real photos and compares the points with reference landmarks,
 * with its own results on turned or mirrored copies, and with the number of people in the picture.
 * The detector, the network and their resources are loaded once and shared by the tests of the
 * suite; each search goes through one helper. Errors are measured in eye distances, so that the
 * bounds hold for faces of any size, and pictures of the points are saved for looking at. The yaw
 * test needs no network and works on the canonic landmarks alone.
 */
#include "face_analysis/AvatarLandmarks.h"
#include "ReferenceLandmarks.h"
#include "face_analysis/CanonicLandmarks.h"
#include "face_analysis/FaceDetectorCNN.h"
#include "face_analysis/Landmarks.h"

#include "StoredResources.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <resource_system/InstalledResources.h>
#include <test_support/Files.h>

#include <filesystem>

namespace vendrill {
namespace {

// Draws the reference in blue and then our points in green over it, on a copy, so the image under
// test stays clean. An empty list is left out; any other must hold 68 points, because reshape
// makes 68 rows of x and y.
void savePicture(const std::string& name, const cv::Mat& image, const Points& ours, const Points& reference)
{
    cv::Mat picture = image.clone();
    if (!reference.empty())
        drawLandmarks(picture, cv::Mat(reference).reshape(1, 68), cv::Scalar(255, 0, 0), false, 0.3);
    if (!ours.empty())
        drawLandmarks(picture, cv::Mat(ours).reshape(1, 68), cv::Scalar(0, 255, 0), false, 0.3);
    const std::string folder = test_support::buildPath("test_pictures");
    std::filesystem::create_directories(folder);
    cv::imwrite(folder + "/" + name + ".png", picture);
}

// The members are static so that the networks are loaded once for the suite and not for each test.
// The tests therefore share them and must not depend on what an earlier search left behind.
class AvatarLandmarks : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The resources come first, since the detector and the network load their files through
        // them.
        resources_ = std::make_unique<vendrill::InstalledResources>(storedFaceResources());
        detector_ = std::make_unique<FaceDetectorCNN>(true);
        network_ = std::make_unique<DANV2Inference>(true);
    }
    static void TearDownTestSuite()
    {
        // Taken down in the reverse order, so the resources outlast what was loaded from them.
        network_.reset();
        detector_.reset();
        resources_.reset();
    }

    // Returns no points when no face is found. The report, if given, receives the number of faces.
    static Points find(const cv::Mat& photo, FaceSearchReport* report = nullptr)
    {
        Points points;
        rawImage2landmarksForAvatar(photo, *detector_, *network_, points, nullptr, nullptr, 1.0f, report);
        return points;
    }

    static inline std::unique_ptr<vendrill::InstalledResources> resources_;
    static inline std::unique_ptr<FaceDetectorCNN> detector_;
    static inline std::unique_ptr<DANV2Inference> network_;
};

struct Turn {
    cv::RotateFlags rotation;
    const char* name;
};

/// A landmark of a picture turned by `rotation` in the upright picture of `size`.
cv::Point2f turnBack(cv::Point2f p, const cv::Size& size, cv::RotateFlags rotation)
{
    // A clockwise turn takes upright (x, y) to (height - 1 - y, x), and this solves it for x and
    // y. With height 100, (10, 20) goes to (79, 10), and back to (10, 99 - 79) = (10, 20). The
    // default case is the half turn.
    switch (rotation) {
    case cv::ROTATE_90_CLOCKWISE: return {p.y, size.height - 1 - p.x};
    case cv::ROTATE_90_COUNTERCLOCKWISE: return {size.width - 1 - p.y, p.x};
    default: return {size.width - 1 - p.x, size.height - 1 - p.y};
    }
}

TEST_F(AvatarLandmarks, agreeWithTheReferenceInEveryRotation)
{
    for (const char* path : {test_support::astronautPortrait, test_support::hopperPortrait}) {
        const cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
        ASSERT_FALSE(photo.empty()) << path;
        // The reference is found once on the upright photo; results from turned copies are brought
        // back to it instead of looking for a reference in each copy.
        const Points reference = referenceLandmarks(photo);
        ASSERT_EQ(reference.size(), 68u) << path;
        const std::string stem = std::filesystem::path(path).stem();

        const Points upright = find(photo);
        ASSERT_EQ(upright.size(), 68u) << path;
        const double error = innerError(upright, reference);
        std::printf("%s: inner points %.4f outer-eye distances from the reference\n", stem.c_str(), error);
        EXPECT_LT(error, 0.06) << path;
        savePicture(stem, photo, upright, reference);

        for (const Turn turn : {Turn{cv::ROTATE_90_CLOCKWISE, "clockwise"}, Turn{cv::ROTATE_180, "half"},
                                Turn{cv::ROTATE_90_COUNTERCLOCKWISE, "anticlockwise"}}) {
            cv::Mat turned;
            cv::rotate(photo, turned, turn.rotation);
            const Points found = find(turned);
            ASSERT_EQ(found.size(), 68u) << path << ' ' << turn.name;
            Points back;
            // Back in upright coordinates the points can be compared one by one with both the
            // upright result and the reference.
            for (const auto& p : found)
                back.push_back(turnBack(p, photo.size(), turn.rotation));
            // The bound against our own upright result is tighter than the one against the
            // reference, as the same face is read by the same network.
            const double apart = innerError(back, upright);
            std::printf("%s %s: %.4f outer-eye distances from upright\n", stem.c_str(), turn.name, apart);
            EXPECT_LT(apart, 0.03) << path << ' ' << turn.name;
            // Checked separately, because the two bounds above would together still let the points
            // drift about 0.09 from the reference.
            EXPECT_LT(innerError(back, reference), 0.06) << path << ' ' << turn.name;
            // No reference is drawn, since its points belong to the upright photo and not to the
            // turned one.
            savePicture(stem + "-" + turn.name, turned, found, {});
        }
    }
}

TEST_F(AvatarLandmarks, chooseTheMainOfTwoFacesAndFindNoneWithout)
{
    const cv::Mat astronaut = cv::imread(test_support::astronautPortrait, cv::IMREAD_COLOR);
    cv::Mat hopper = cv::imread(test_support::hopperPortrait, cv::IMREAD_COLOR);
    // Made smaller so that the astronaut's is clearly the main face. It also has to be no higher
    // than the astronaut's photo, or the region it is copied to would lie outside the joint
    // picture.
    cv::resize(hopper, hopper, cv::Size(), 0.6, 0.6, cv::INTER_AREA);
    // Grey fills what the smaller portrait leaves free below it.
    cv::Mat both(astronaut.rows, astronaut.cols + hopper.cols, CV_8UC3, cv::Scalar::all(90));
    hopper.copyTo(both(cv::Rect(0, 0, hopper.cols, hopper.rows)));
    astronaut.copyTo(both(cv::Rect(hopper.cols, 0, astronaut.cols, astronaut.rows)));
    FaceSearchReport report;
    const Points found = find(both, &report);
    ASSERT_EQ(found.size(), 68u);
    EXPECT_EQ(report.faces, 2);
    Points reference = referenceLandmarks(astronaut);
    // The astronaut is pasted to the right of the other portrait, so the reference points move by
    // that portrait's width.
    for (auto& p : reference)
        p.x += static_cast<float>(hopper.cols);
    EXPECT_LT(innerError(found, reference), 0.06);
    savePicture("two-faces", both, found, reference);

    const cv::Mat coffee = cv::imread("/usr/lib/python3/dist-packages/skimage/data/coffee.png", cv::IMREAD_COLOR);
    // imread gives an empty picture for a missing file; without this check that could be mistaken
    // for a picture without faces.
    ASSERT_FALSE(coffee.empty());
    // The same report is used for all three searches, so its count has to go from 2 to 0 and then
    // to 1: a search must set it anew even when it finds nothing.
    EXPECT_TRUE(find(coffee, &report).empty());
    EXPECT_EQ(report.faces, 0);
    find(astronaut, &report);
    EXPECT_EQ(report.faces, 1);
}

// Group photos at the size the head pipeline reads them: seven people whose faces are a fourteenth of the photo's
// width are all counted, some only in its parts, and three large faces seen whole and in the parts count once.
TEST_F(AvatarLandmarks, countEveryPersonOfAGroupPhotoOnce)
{
    for (const auto& [name, people] : {std::pair{"2008_004176.jpg", 7}, std::pair{"2008_002506.jpg", 3}}) {
        cv::Mat photo = cv::imread(std::string("/usr/share/doc/libdlib19.1/examples/faces/") + name, cv::IMREAD_COLOR);
        ASSERT_FALSE(photo.empty()) << name;
        // Brings the shorter side to 960: a photo of 500 x 375 is scaled by 2.56 to 1280 x 960.
        const double scale = 960.0 / std::min(photo.rows, photo.cols);
        cv::resize(photo, photo, cv::Size(), scale, scale, cv::INTER_CUBIC);
        FaceSearchReport report;
        // One face's landmarks come back, however many people the report counts.
        EXPECT_EQ(find(photo, &report).size(), 68u) << name;
        EXPECT_EQ(report.faces, people) << name;
    }
}

// The yaw read from where the nose tip lies between the outer eye corners, whatever the face's roll and size.
TEST(HeadYaw, FollowsTheNoseTipBetweenTheEyesAtAnyRoll)
{
    const cv::Mat canonic = getCanonicLandmarks_head(cv::Size(512, 512));
    std::vector<cv::Point2f> frontal;
    for (int k = 0; k < 68; ++k)
        frontal.emplace_back(canonic.at<float>(k, 0), canonic.at<float>(k, 1));
    // The canonic nose tip need not lie exactly in the middle, and any offset would add to the
    // shifts below.
    frontal[30].x = (frontal[36].x + frontal[45].x) / 2; // straight ahead
    const float halfSpan = static_cast<float>(cv::norm(frontal[45] - frontal[36])) / 2;
    struct Row {
        double shift; ///< the nose tip's shift along the eye line, in half spans
        // In degrees and without sign. The values follow atan(|shift| * eyeSpanOverNoseDepth): a
        // shift of 1 / eyeSpanOverNoseDepth gives tangent 1 and so 45, and 9.65 and 78.9 have
        // tangents of about 0.17 and 5.1, which is 1.7 times 0.1 and 3.
        double expected;
    };
    for (const double roll : {0.0, 30.0, -90.0})
        for (const double scale : {1.0, 3.0})
            for (const Row row : {Row{0, 0}, Row{1 / eyeSpanOverNoseDepth, 45}, Row{-0.1, 9.65}, Row{3, 78.9}}) {
                // A fresh copy for each row, so shifts and turns do not add up.
                std::vector<cv::Point2f> points = frontal;
                // The nose is shifted before the roll, so the turn carries the shift along with
                // the face's own eye line.
                points[30].x += static_cast<float>(row.shift) * halfSpan;
                const cv::Matx23d turn = cv::getRotationMatrix2D(cv::Point2f(256, 256), roll, scale);
                cv::transform(points, points, turn);
                EXPECT_NEAR(headYaw(points), row.expected, 0.1) << row.shift << " at roll " << roll << ", " << scale;
            }
}

// The face mesh read for the found landmarks: its 68 points lie on them, the nose stands out towards the camera by
// about a third of the eye distance, and the mirrored photo gives the mirrored mesh.
TEST_F(AvatarLandmarks, theFaceMeshHoldsTheLandmarksAndTheFacesDepth)
{
    for (const char* path : {test_support::astronautPortrait, test_support::hopperPortrait}) {
        const cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
        cv::Mat mirrored;
        cv::flip(photo, mirrored, 1);
        // Filled in order: the photo's mesh at 0, the mirrored photo's at 1.
        std::vector<std::vector<cv::Point3f>> meshes;
        for (const cv::Mat& image : {photo, mirrored}) {
            const Points points = find(image);
            ASSERT_EQ(points.size(), 68u) << path;
            const std::vector<cv::Point3f> mesh = network_->inferMeshPoints(image, points);
            ASSERT_EQ(mesh.size(), static_cast<size_t>(faceMeshPoints));
            // The distance between the outer eye corners serves as the unit for both the offsets
            // and the depth.
            const double eyes = cv::norm(points[36] - points[45]);
            double apart = 0;
            for (int i = 0; i < 68; ++i) {
                // The mesh has its own numbering; the table gives the mesh point that belongs to
                // each of the 68 landmarks.
                const cv::Point3f& m = mesh[size_t(faceMeshPointOfLandmark[size_t(i)])];
                // Dividing by 68 at each step makes the sum the mean distance.
                apart += cv::norm(cv::Point2f(m.x, m.y) - points[size_t(i)]) / eyes / 68;
            }
            const cv::Point3f &nose = mesh[4], &left = mesh[33], &right = mesh[263];
            // z grows away from the camera, so a nose in front of the eyes has the smaller z and
            // the difference is positive. The middle of both corners cancels most of what a turned
            // head adds.
            const double depth = ((left.z + right.z) / 2 - nose.z) / eyes;
            std::printf("%s%s: mesh points %.3f of the eye distance from the landmarks, nose %.3f before the eyes\n",
                        path, meshes.empty() ? "" : " mirrored", apart, depth);
            EXPECT_LT(apart, 0.03) << path;
            EXPECT_GT(depth, 0.2) << path;
            EXPECT_LT(depth, 0.6) << path;
            // Added last, as the printout above tells photo from mirror by whether the list is
            // still empty.
            meshes.push_back(mesh);
        }
        // The mesh's own left and right: the mirror's nose tip and outer eye corners lie where the photo's would.
        const double eyes = cv::norm(meshes[0][33] - meshes[0][263]);
        // Each pair is a point in the photo and its partner in the mirror image. The outer eye
        // corners 33 and 263 change places, while 4 and 152 are their own partners.
        for (const auto& [a, b] : {std::pair{4, 4}, std::pair{33, 263}, std::pair{263, 33}, std::pair{152, 152}}) {
            const cv::Point3f p = meshes[0][size_t(a)], q = meshes[1][size_t(b)];
            // Undoes the mirroring in x only: in a photo 512 wide, x = 200 goes back to 312. Depth
            // is not changed by a mirror.
            const cv::Point3f mirroredBack(static_cast<float>(photo.cols) - q.x, q.y, q.z);
            // Depths are compared relative to the middle of the eye corners in each mesh, so a
            // constant offset in z between the two readings does not count.
            const cv::Point3f middle0 = (meshes[0][33] + meshes[0][263]) * 0.5f;
            const cv::Point3f middle1 = (meshes[1][33] + meshes[1][263]) * 0.5f;
            EXPECT_LT(std::abs((p.z - middle0.z) - (q.z - middle1.z)) / eyes, 0.05) << path << " point " << a;
            EXPECT_LT(cv::norm(cv::Point2f(p.x, p.y) - cv::Point2f(mirroredBack.x, mirroredBack.y)) / eyes, 0.05)
                << path << " point " << a;
        }
    }
}

} // namespace
} // namespace vendrill
