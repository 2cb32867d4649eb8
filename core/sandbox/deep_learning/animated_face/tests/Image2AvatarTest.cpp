#include "animated_face/AnimatedFacePipeline.h"
#include "animated_face/AnimatedFaceTexturing.h"

#include "base/Filenames.h"
#include "base/LibraryError.h"
#include "base/Strings.h"
#include "engine/DnnManager.h"
#include "face_analysis/AvatarLandmarks.h"
#include "face_analysis/FaceDetectorCNN.h"
#include "face_analysis/Landmarks.h"
#include "io/PlyFiles.h"
#include "mesh_utils/Rendering.h"
#include "resource_system/ResourceImage.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <resource_system/InstalledResources.h>
#include <test_support/Files.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace {

using vendrill::Mesh;

/// The animated-face resources, served for one test.
class Texturing : public testing::Test {
protected:
    static std::string templateFile(const std::string& name)
    {
        return pathJoin("templates/vendrill/legacy_styled", name);
    }

    /// The full template with its texture points in pixels of a texture of `textureSize`.
    Mesh templateMesh(cv::Size textureSize) const
    {
        Mesh mesh;
        const auto full = manager->getResource(templateFile(filenames::templateFullFilename));
        quillet::loadModelFromBinPLY(full->getStream(), &mesh.vertices, nullptr, &mesh.faces,
                                     &mesh.parametrization.uvMapping, nullptr, nullptr, nullptr, &mesh.verticesWeights);
        vendrill::denormalizeMapping(mesh.parametrization.uvMapping, textureSize);
        return mesh;
    }

    std::vector<cv::Point3f> nicpVertices() const
    {
        std::vector<cv::Point3f> vertices;
        const auto nicp = manager->getResource(templateFile(filenames::templateNicpFilename));
        quillet::loadModelFromBinPLY(nicp->getStream(), &vertices, nullptr, nullptr, nullptr, nullptr, nullptr);
        return vertices;
    }

    const vendrill::InstalledResources manager = vendrill::InstalledResources::enciphered(ANIMATED_FACE_RESOURCES);
    test_support::TemporaryDirectory folder;
};

/// A smooth pattern that differs along both texture axes, so that a mirrored or shifted lookup shows.
cv::Mat knownTexture(cv::Size size)
{
    cv::Mat texture(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
            texture.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(60 + 150.0 * x / size.width),
                                                    cv::saturate_cast<uchar>(60 + 150.0 * y / size.height),
                                                    cv::saturate_cast<uchar>(128 + 60 * std::sin(x / 90.0)));
    return texture;
}

/// A camera 60 cm in front of the face, looking at it, its image upright.
struct Shot {
    PinholeCamera camera{30.f, cv::Size(960, 1280)};
    PoseRT pose;
    Shot()
    {
        pose.setRvec(cv::Mat(cv::Vec3d(CV_PI, 0, 0)));
        pose.setTvec(cv::Mat(cv::Vec3d(0, -0.01, 0.6)));
    }
};

cv::Mat renderPhoto(const Mesh& mesh, const Shot& shot)
{
    cv::Rect rect;
    cv::Mat mask, image;
    renderMesh(mesh, shot.camera, shot.pose, rect, &mask, nullptr, nullptr, &image);
    cv::Mat photo(shot.camera.imageSize, CV_8UC3, cv::Scalar(90, 110, 100));
    image.copyTo(photo(rect), mask);
    return photo;
}

std::vector<cv::Point2f> findLandmarks(const cv::Mat& photo)
{
    vendrill::FaceDetectorCNN detector(true);
    vendrill::DANV2Inference network(true);
    std::vector<cv::Point2f> landmarks;
    vendrill::rawImage2landmarksForAvatar(photo, detector, network, landmarks, nullptr, nullptr, 1.0f);
    return landmarks;
}

/// An avatar's texture made from the portrait on the mean face.
cv::Mat portraitTexture(const std::vector<cv::Point3f>& nicp)
{
    cv::Mat photo = cv::imread(test_support::astronautPortrait);
    cv::resize(photo, photo, cv::Size(960, 960), 0, 0, cv::INTER_CUBIC);
    const std::vector<cv::Point2f> landmarks = findLandmarks(photo);
    EXPECT_EQ(landmarks.size(), 68u);
    const PinholeCamera camera(30.f, photo.size());
    AnimatedFacePipelineParameters parameters;
    parameters.subtype = AnimatedFacePipelineSubtype::vendrillLegacyStyled;
    parameters.saveFiles = false;
    cv::Mat photoMask(photo.size(), CV_8UC1, cv::Scalar(255));
    std::vector<cv::Point3f> fitted = nicp;
    Mesh avatar;
    Json::Value info(Json::objectValue);
    image2avatar(photo, photoMask, landmarks, camera, fitted, "", avatar, info, parameters, [](float) {});
    return avatar.parametrization.texture;
}

/// Mean absolute difference per channel over the mask.
double meanDifference(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask)
{
    cv::Mat difference;
    cv::absdiff(a, b, difference);
    const cv::Scalar mean = cv::mean(difference, mask);
    return (mean[0] + mean[1] + mean[2]) / 3.0;
}

TEST_F(Texturing, aKnownTexturedHeadGivesItsTextureBack)
{
    const cv::Size textureSize(2048, 2048);
    // A face the detector finds, laid over a pattern that differs along both texture axes.
    cv::Mat known;
    cv::addWeighted(portraitTexture(nicpVertices()), 0.75, knownTexture(textureSize), 0.25, 0, known);
    Mesh head = templateMesh(textureSize);
    head.parametrization.texture = known;
    const Shot shot;
    const cv::Mat photo = renderPhoto(head, shot);
    const std::vector<cv::Point2f> landmarks = findLandmarks(photo);
    ASSERT_EQ(landmarks.size(), 68u) << "no face found on the rendering";

    AnimatedFacePipelineParameters parameters;
    parameters.subtype = AnimatedFacePipelineSubtype::vendrillLegacyStyled;
    parameters.saveFiles = false;
    cv::Mat photoMask(photo.size(), CV_8UC1, cv::Scalar(255));
    std::vector<cv::Point3f> fitted = nicpVertices();
    Mesh avatar;
    Json::Value info(Json::objectValue);
    std::vector<float> progress;
    image2avatar(photo, photoMask, landmarks, shot.camera, fitted, "", avatar, info, parameters,
                 [&](float p) { progress.push_back(p); });
    EXPECT_EQ(progress.size(), 11u);
    ASSERT_EQ(avatar.parametrization.texture.size(), textureSize);

    // Texels of faces that look at the camera: there the avatar's texture is the known one.
    cv::Mat facing = cv::Mat::zeros(textureSize, CV_8UC1);
    const cv::Mat mask =
        vendrill::resourceToImage(*manager->getResource(templateFile(filenames::templateMaskFilename)), -1);
    for (size_t f = 0; f < head.faces.size(); ++f) {
        const auto& face = head.faces[f];
        const cv::Point3f a = head.vertices[face[0]], b = head.vertices[face[1]], c = head.vertices[face[2]];
        const cv::Point3f normal = (b - a).cross(c - a);
        if (!(normal.z > 0.8 * cv::norm(normal)))
            continue;
        std::vector<cv::Point> corners;
        for (const cv::Point2d& uv : head.parametrization.uvMapping[f])
            corners.emplace_back(cvRound(uv.x - 0.5), cvRound(uv.y - 0.5));
        cv::fillConvexPoly(facing, corners, cv::Scalar(255));
    }
    cv::erode(facing, facing, cv::Mat::ones(9, 9, CV_8UC1));
    facing &= mask == 255;
    ASSERT_GT(cv::countNonZero(facing), 10000);
    const double error = meanDifference(avatar.parametrization.texture, known, facing);
    EXPECT_LT(error, 8.0);

    // The same comparison tells a mirrored texture and one looked up through the back faces apart.
    cv::Mat mirrored;
    cv::flip(known, mirrored, 1);
    EXPECT_GT(meanDifference(avatar.parametrization.texture, mirrored, facing), 4 * error);
    cv::Mat upsideDown;
    cv::flip(known, upsideDown, 0);
    EXPECT_GT(meanDifference(avatar.parametrization.texture, upsideDown, facing), 4 * error);
    cv::imwrite(test_support::buildPath("core/sandbox/deep_learning/animated_face/known_texture_back.png"),
                avatar.parametrization.texture(cv::Rect(0, 0, 1536, 1536)));
}

/// The area and centroid of a polygon.
std::pair<double, cv::Point2d> polygonCentroid(const std::vector<cv::Point2f>& corners)
{
    double area = 0, x = 0, y = 0;
    for (size_t i = 0; i < corners.size(); ++i) {
        const cv::Point2d a = corners[i], b = corners[(i + 1) % corners.size()];
        const double cross = a.x * b.y - b.x * a.y;
        area += cross / 2;
        x += (a.x + b.x) * cross / 6;
        y += (a.y + b.y) * cross / 6;
    }
    return {std::abs(area), cv::Point2d(x / area, y / area)};
}

// The rendering that visibility is judged on draws the face where the photo's camera puts it: a tilted card's
// covered pixels, taken as pixel indices as the camera's points are, centre on its projection, and the pixel at
// each half's projected centroid shows that half. Cast through the camera as given, the coverage lay half a pixel
// up and left of the projection (0.50 across and down); through the moved camera, within 0.002.
TEST(PhotoView, coversThePixelsWhereTheCameraProjectsTheMesh)
{
    Mesh card;
    card.vertices = {{-0.05f, -0.04f, 0}, {0.05f, -0.04f, 0}, {0.05f, 0.06f, 0}, {-0.05f, 0.06f, 0}};
    card.faces = {{0, 1, 2}, {0, 2, 3}};
    PoseRT pose;
    pose.setRvec(0.3, -0.4, 0.2);
    pose.setTvec(0.01, -0.02, 0.6);
    for (const cv::Size size : {cv::Size(960, 1280), cv::Size(961, 719)}) {
        const PinholeCamera camera(30.f, size);
        std::vector<cv::Point2f> corners;
        camera.projectPoints(card.vertices, pose, corners);
        const auto [area, centroid] = polygonCentroid(corners);

        cv::Rect rect;
        cv::Mat mask, faceIds, depth;
        renderPhotoView(card, camera, pose, rect, mask, faceIds, depth);
        ASSERT_FALSE(rect.empty());
        ASSERT_EQ(mask.size(), rect.size());
        std::vector<cv::Point> covered;
        cv::findNonZero(mask, covered);
        cv::Point2d mean(0, 0);
        for (const cv::Point& p : covered)
            mean += cv::Point2d(p + rect.tl()) / double(covered.size());
        EXPECT_NEAR(double(covered.size()), area, 0.01 * area) << size;
        EXPECT_NEAR(mean.x, centroid.x, 0.02) << size;
        EXPECT_NEAR(mean.y, centroid.y, 0.02) << size;

        for (int f = 0; f < 2; ++f) {
            const cv::Point2f middle =
                (corners[card.faces[f][0]] + corners[card.faces[f][1]] + corners[card.faces[f][2]]) / 3;
            const cv::Point pixel(cvRound(middle.x) - rect.x, cvRound(middle.y) - rect.y);
            ASSERT_TRUE(cv::Rect(cv::Point(), rect.size()).contains(pixel)) << size;
            EXPECT_EQ(faceIds.at<int>(pixel), f) << size;
            EXPECT_TRUE(std::isfinite(depth.at<float>(pixel))) << size;
        }
    }
}

/// Requested lips and teeth colours go into the texture; the information holds the colours measured on the photo
/// and the avatar's landmarks.
TEST_F(Texturing, requestedColoursAndTheAvatarInformation)
{
    cv::Mat photo = cv::imread(test_support::astronautPortrait);
    cv::resize(photo, photo, cv::Size(960, 960), 0, 0, cv::INTER_CUBIC);
    const std::vector<cv::Point2f> landmarks = findLandmarks(photo);
    ASSERT_EQ(landmarks.size(), 68u);
    AnimatedFacePipelineParameters parameters;
    parameters.subtype = AnimatedFacePipelineSubtype::vendrillLegacyStyled;
    parameters.lipsColor = cv::Scalar(200, 60, 40, 0);
    parameters.teethColor = cv::Scalar(30, 200, 60, 0);
    parameters.withLipsMask = true;
    parameters.saveIrisColor = parameters.saveScleraColor = parameters.saveSkinColor = true;
    parameters.saveLandmarks = true;
    cv::Mat photoMask(photo.size(), CV_8UC1, cv::Scalar(255));
    std::vector<cv::Point3f> fitted = nicpVertices();
    Mesh avatar;
    Json::Value info(Json::objectValue);
    image2avatar(photo, photoMask, landmarks, PinholeCamera(30.f, photo.size()), fitted, folder.path(), avatar, info,
                 parameters, [](float) {});
    const cv::Mat& texture = avatar.parametrization.texture;

    // The lips, where they carry the photo, take the requested blue-red; "lips_color" stays the red measured on the
    // photo.
    const cv::Mat lipsMask = cv::imread(folder / "lips_mask.png", cv::IMREAD_UNCHANGED);
    ASSERT_EQ(lipsMask.size(), texture.size());
    // The inner lips lie in a chart of their own, far from the face's: the mask keeps to the two.
    EXPECT_LT(cv::countNonZero(lipsMask), int(texture.total() / 100));
    const cv::Mat photoTexels =
        vendrill::resourceToImage(*manager->getResource(templateFile(filenames::templateMaskFilename)), -1) == 255;
    const cv::Scalar lips = cv::mean(texture, (lipsMask > 200) & photoTexels);
    const int measuredBlue = info["lips_color"]["blue"].asInt(), measuredRed = info["lips_color"]["red"].asInt();
    EXPECT_GT(measuredRed, measuredBlue + 20);
    EXPECT_GT(lips[0] - lips[2], measuredBlue - measuredRed + 50) << lips << measuredBlue << " " << measuredRed;
    // The teeth are painted green, under the ambient occlusion.
    const cv::Mat teethMask =
        vendrill::resourceToImage(*manager->getResource(templateFile(filenames::templateTeethMask)), -1);
    ASSERT_GT(cv::countNonZero(teethMask), 100);
    const cv::Scalar teeth = cv::mean(texture, teethMask);
    EXPECT_GT(teeth[1], teeth[0] + 80) << teeth;
    EXPECT_GT(teeth[1], teeth[2] + 80) << teeth;

    for (const char* key : {"eye_iris_color", "eye_sclera_color", "skin_color", "lips_color"})
        EXPECT_EQ(info[key].getMemberNames(), (std::vector<std::string>{"blue", "green", "red"})) << key;
    // A light sclera, a darker iris, and a skin lighter than the iris.
    EXPECT_GT(info["eye_sclera_color"]["green"].asInt(), info["eye_iris_color"]["green"].asInt() + 30);
    EXPECT_GT(info["skin_color"]["red"].asInt(), info["eye_iris_color"]["red"].asInt());
    // The landmarks lie on the avatar: the chin below the nose tip, the eyes level and apart.
    const Json::Value& points = info["facial_landmarks_68"];
    ASSERT_EQ(points.size(), 204u);
    const auto point = [&](int i) {
        return cv::Point3d(points[3 * i].asDouble(), points[3 * i + 1].asDouble(), points[3 * i + 2].asDouble());
    };
    EXPECT_LT(point(8).y, point(30).y - 0.03);
    EXPECT_NEAR(point(36).y, point(45).y, 0.01);
    EXPECT_GT(cv::norm(point(36) - point(45)), 0.07);

    // A shape modification of the resources lengthens the nose and leaves the eyes where they were.
    parameters.shapeModifications = {{"nose_longer", 1.f}};
    parameters.saveFiles = false;
    cv::Mat secondMask(photo.size(), CV_8UC1, cv::Scalar(255));
    fitted = nicpVertices();
    Mesh modified;
    Json::Value modifiedInfo(Json::objectValue);
    image2avatar(photo, secondMask, landmarks, PinholeCamera(30.f, photo.size()), fitted, "", modified, modifiedInfo,
                 parameters, [](float) {});
    const Json::Value& moved = modifiedInfo["facial_landmarks_68"];
    ASSERT_EQ(moved.size(), 204u);
    const auto movedPoint = [&](int i) {
        return cv::Point3d(moved[3 * i].asDouble(), moved[3 * i + 1].asDouble(), moved[3 * i + 2].asDouble());
    };
    EXPECT_GT(cv::norm(movedPoint(27) - movedPoint(33)), cv::norm(point(27) - point(33)) + 0.001);
    EXPECT_LT(cv::norm(movedPoint(36) - point(36)), 0.001);
    EXPECT_LT(cv::norm(movedPoint(45) - point(45)), 0.001);
}

TEST_F(Texturing, aFailureInEachWorkerEndsTheRunWithEveryWorkerJoined)
{
    const cv::Size textureSize(2048, 2048);
    Mesh head = templateMesh(textureSize);
    head.parametrization.texture = portraitTexture(nicpVertices());
    const Shot shot;
    const cv::Mat photo = renderPhoto(head, shot);
    const std::vector<cv::Point2f> landmarks = findLandmarks(photo);
    ASSERT_EQ(landmarks.size(), 68u);

    struct Case {
        const char* worker;
        std::function<void(std::vector<cv::Point3f>&, std::vector<cv::Point2f>&, std::string&)> spoil;
        MeshFormat format = MeshFormat::ply;
    };
    const std::vector<Case> cases = {
        // The template transfer meets a fitted face of another size.
        {"template transfer", [](auto& fitted, auto&, auto&) { fitted.pop_back(); }},
        // The photo pose has no landmark to go by.
        {"photo pose",
         [](auto&, auto& points, auto&) { points.assign(68, cv::Point2f(std::nanf(""), std::nanf(""))); }},
        // The final transfer cannot write the mesh: a folder stands where it goes.
        {"final transfer",
         [this](auto&, auto&, auto& output) {
             output = folder / "blocked";
             std::filesystem::create_directories(output + "/model.ply");
         }},
        // The final transfer is asked for a mesh format that cannot be written.
        {"final transfer, FBX",
         [this](auto&, auto&, auto& output) {
             output = folder / "fbx";
             std::filesystem::create_directories(output);
         },
         MeshFormat::fbx},
    };
    for (const Case& c : cases) {
        std::vector<cv::Point3f> fitted = nicpVertices();
        std::vector<cv::Point2f> points = landmarks;
        std::string output;
        c.spoil(fitted, points, output);
        AnimatedFacePipelineParameters parameters;
        parameters.subtype = AnimatedFacePipelineSubtype::vendrillLegacyStyled;
        parameters.saveFiles = !output.empty();
        parameters.outputMeshFormat = c.format;
        cv::Mat photoMask(photo.size(), CV_8UC1, cv::Scalar(255));
        Mesh avatar;
        Json::Value info(Json::objectValue);
        EXPECT_ANY_THROW(
            image2avatar(photo, photoMask, points, shot.camera, fitted, output, avatar, info, parameters, [](float) {}))
            << c.worker;
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "fbx/model.fbx"));
}

} // namespace

namespace {

/// Never asked: the run ends before the geometry network.
class UnusedNetworks : public vendrill::DnnManager {
public:
    void dnnPredict(const std::vector<cv::Mat>&, const vendrill::DnnConfig&, std::map<std::string, cv::Mat>&) override
    {
        ADD_FAILURE() << "the geometry network was asked";
    }
};

} // namespace

// A photo without a face ends the run with the no-face code, and the library's last error says which photo it was
// and what to do.
TEST_F(Texturing, aPhotoWithoutAFaceSaysSoInTheLastError)
{
    cv::Mat landscape(1200, 1600, CV_8UC3, cv::Scalar(235, 180, 120));
    landscape.rowRange(700, 1200).setTo(cv::Scalar(40, 160, 60));
    UnusedNetworks networks;
    vendrill::setLibraryError("");
    AnimatedFacePipelineParameters parameters;
    parameters.subtype = AnimatedFacePipelineSubtype::vendrillLegacyStyled;
    EXPECT_EQ(vendrill::runAnimatedFacePipelineApp(
                  networks, landscape, cv::ICC_COLOR_SPACE_NONE, parameters, "", "", [](float) {}, [](Mesh&) {}),
              vendrill::animatedFaceNoFace);
    EXPECT_EQ(vendrill::getLibraryError(),
              "No human face was found in this photo. Please choose a photo that shows your face from the front.");
}
