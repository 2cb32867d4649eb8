#include "graphics/AnimatedModelViewerRenderer.h"
#include "graphics/ModelViewerRenderer.h"
#include "graphics/PlyModel.h"

#include "GlFixture.h"
#include "io/BlendshapeFiles.h"
#include "io/ModelFormats.h"
#include "test_support/Files.h"
#include "utils/PinholeCamera.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>

namespace vendrill {
namespace {

using test_support::TemporaryDirectory;

/// A unit square in the z = 0 plane facing +z, two triangles, textured left half red and right half green.
struct SquareModel {
    explicit SquareModel(const TemporaryDirectory& folder, float size = 1.f)
        : mesh(folder / "square.ply"), texture(folder / "square.png")
    {
        const float h = size / 2;
        const std::vector<cv::Point3f> vertices = {{-h, -h, 0}, {h, -h, 0}, {h, h, 0}, {-h, h, 0}};
        const quillet::Faces faces = {{0, 1, 2}, {0, 2, 3}};
        // Texture points in memory: v grows downwards like image rows.
        const quillet::UvMapping uv = {{{0, 1}, {1, 1}, {1, 0}}, {{0, 1}, {1, 0}, {0, 0}}};
        cv::Mat image(32, 32, CV_8UC3, cv::Scalar(0, 0, 255));
        image(cv::Rect(16, 0, 16, 32)).setTo(cv::Scalar(0, 255, 0));
        EXPECT_TRUE(cv::imwrite(texture, image));
        EXPECT_TRUE(quillet::saveModel(mesh, &vertices, nullptr, &faces, &uv, "", nullptr, nullptr, nullptr,
                                       PhysicalUnits::meters, false));
    }
    std::string mesh, texture;
};

/// A renderer drawing into a 160 x 120 off-screen target, set up as a view sets it up and torn down at the end.
template <typename Renderer>
struct OffscreenRenderer {
    OffscreenRenderer()
    {
        renderer.initializeOpenGL();
        renderer.resizeOpenGL(160, 120);
    }
    ~OffscreenRenderer() { renderer.deinitializeOpenGL(); }
    OffscreenRenderer(const OffscreenRenderer&) = delete;
    OffscreenRenderer& operator=(const OffscreenRenderer&) = delete;

    testing::OffscreenTarget target{160, 120};
    Renderer renderer;
};

TEST(PlyModel, ReadsByEndingAndWeighsNormalsByArea)
{
    TemporaryDirectory folder;
    const SquareModel square(folder);
    PlyModel model;
    ASSERT_TRUE(model.loadFromFile(square.mesh));
    EXPECT_FLOAT_EQ(model.minimum[0], -0.5f);
    EXPECT_FLOAT_EQ(model.centre[1], 0.f);
    EXPECT_FLOAT_EQ(model.getModelWidth(), 1.f);
    EXPECT_FALSE(PlyModel().loadFromFile(folder / "head.Gltf"));
    EXPECT_FALSE(PlyModel().loadFromFile(folder / "missing.ply"));

    // Two triangles sharing the edge 0-1: areas 2 (normal +z) and 0.5 (normal -y).
    PlyModel pair;
    pair.vertices = {0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, -0.5f};
    pair.faces = {{0, 1, 2}, {0, 3, 1}};
    computeNormals(pair, true);
    EXPECT_NEAR(pair.normals[2] / pair.normals[1], -4, 1e-5);
    computeNormals(pair, false);
    EXPECT_NEAR(pair.normals[2] / pair.normals[1], -1, 1e-5);
    const std::vector<float> once = pair.normals;
    computeNormals(pair, false);
    EXPECT_EQ(pair.normals, once) << "normals are computed afresh, not added onto the old ones";

    PlyModel degenerate;
    degenerate.vertices = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    degenerate.faces = {{0, 1, 2}};
    computeNormals(degenerate, true);
    EXPECT_EQ(degenerate.normals, std::vector<float>(9, 0.f));
}

TEST(ModelViewerRenderer, FitsTheCameraToTheModels)
{
    TemporaryDirectory folder;
    const SquareModel square(folder, 2.f);
    ModelViewerRenderer renderer;
    EXPECT_EQ(renderer.loadNewModel(square.mesh.c_str(), square.texture.c_str(), false), 1);
    // A flat square has no depth: visible = tan(25 degrees) x 1.5 x 2, over a side of 2.
    const float visible = static_cast<float>(std::tan(25 * M_PI / 180) * 1.5 * 2);
    EXPECT_NEAR(renderer.fitScaleMatrix()(0, 0), visible / 2, 1e-5);
    EXPECT_NEAR(renderer.areaZoomMatrix()(0, 0), 0.9, 1e-5);
    EXPECT_NEAR(renderer.viewMatrix()(2, 3), -1.5, 1e-5) << "the eye stands 1.5 in front of the model";
    EXPECT_EQ(renderer.loadNewModel(square.mesh.c_str(), square.texture.c_str(), false), 2);
    EXPECT_EQ(renderer.loadNewModel((folder / "missing.ply").c_str(), "", false), 0);
    EXPECT_EQ(renderer.modelCount(), 2u);
    EXPECT_NE(renderer.GetModel(), nullptr);

    renderer.onFling(3.5e7f, 0);
    EXPECT_TRUE(renderer.inertiaActive());
    renderer.onZoom(2);
    EXPECT_FALSE(renderer.inertiaActive()) << "a gesture stops the fling";
    EXPECT_NEAR(renderer.fitScaleMatrix()(1, 1), visible, 1e-5);
    renderer.setRenderingArea(0.5f, 0.5f, 0, 1);
    renderer.onHoldEnded();
    EXPECT_NEAR(renderer.fitScaleMatrix()(0, 0), visible / 2, 1e-5);
}

TEST(ModelViewerRenderer, AnEmptyViewportKeepsTheLastProjection)
{
    TemporaryDirectory folder;
    const SquareModel square(folder);
    OffscreenRenderer<ModelViewerRenderer> drawing;
    auto& [target, renderer] = drawing;
    ASSERT_EQ(renderer.loadNewModel(square.mesh.c_str(), square.texture.c_str(), false), 1);
    const cv::Matx44f projection = renderer.projectionMatrix();
    const auto finite = [](const cv::Matx44f& m) {
        return std::all_of(std::begin(m.val), std::end(m.val), [](float v) { return std::isfinite(v); });
    };
    for (const cv::Size empty : {cv::Size(0, 120), cv::Size(160, 0)}) {
        renderer.resizeOpenGL(empty.width, empty.height);
        // Everything that rebuilds or pans the projection, and the video area that divides by the viewport.
        renderer.onHoldEnded();
        renderer.onMove(10, 5);
        renderer.setVideoCapturingArea(0, 0, 80, 60);
        renderer.setRenderingArea(0.5f, 0.5f, 0.5f, 0.5f);
        EXPECT_EQ(renderer.projectionMatrix(), projection);
        renderer.draw();
        EXPECT_TRUE(finite(renderer.mvpMatrix()));
    }
}

TEST(ModelViewerRenderer, DestroyedWithoutTeardownLeavesAnotherContextsObjectsAlone)
{
    testing::OffscreenTarget own(32, 32);
    auto renderer = std::make_unique<ModelViewerRenderer>();
    renderer->initializeOpenGL();
    renderer->resizeOpenGL(32, 32);
    const std::vector<unsigned char> grey(4 * 4 * 3, 128);
    renderer->setBackgroundImage(grey.data(), 4, 4, 3);
    renderer->setVideoCapturingArea(0, 0, 32, 32);
    renderer->draw(); // the background's texture and buffers exist now

    // Another thread's context holds objects under the same small names; the renderer goes there, never torn down.
    std::thread([&renderer] {
        testing::OffscreenTarget other(8, 8);
        GLuint buffers[16], textures[16];
        glGenBuffers(16, buffers);
        glGenTextures(16, textures);
        for (int i = 0; i < 16; ++i) {
            glBindBuffer(GL_ARRAY_BUFFER, buffers[i]);
            glBindTexture(GL_TEXTURE_2D, textures[i]);
        }
        renderer.reset();
        for (int i = 0; i < 16; ++i) {
            EXPECT_TRUE(glIsBuffer(buffers[i])) << buffers[i];
            EXPECT_TRUE(glIsTexture(textures[i])) << textures[i];
        }
        glDeleteBuffers(16, buffers);
        glDeleteTextures(16, textures);
    }).join();
}

TEST(ModelViewerRenderer, DrawsTheTextureUnmirroredOverTheClearColour)
{
    TemporaryDirectory folder;
    const SquareModel square(folder);
    OffscreenRenderer<ModelViewerRenderer> drawing;
    auto& [target, renderer] = drawing;
    renderer.setBackgroundColor(0, 0, 1, 1);
    ASSERT_EQ(renderer.loadNewModel(square.mesh.c_str(), square.texture.c_str(), false), 1);
    renderer.draw();
    const cv::Mat picture = target.read();
    const cv::Vec4b centreLeft = picture.at<cv::Vec4b>(60, 65), centreRight = picture.at<cv::Vec4b>(60, 95);
    const cv::Vec4b corner = picture.at<cv::Vec4b>(2, 2);
    EXPECT_GT(centreLeft[0], 200) << "the red half shows red on the left";
    EXPECT_LT(centreLeft[1], 50);
    EXPECT_GT(centreRight[1], 200) << "the green half shows green on the right";
    EXPECT_LT(centreRight[0], 50);
    EXPECT_EQ(corner, cv::Vec4b(0, 0, 255, 255));

    // Removing the current model hands the place to the next one; with none the picture is the clear colour.
    renderer.removeModel(1);
    EXPECT_EQ(renderer.GetModel(), nullptr);
    renderer.draw();
    EXPECT_EQ(target.read().at<cv::Vec4b>(60, 65), cv::Vec4b(0, 0, 255, 255));
}

TEST(ModelViewerRenderer, DrawsACallersTextureOnlyOnceItsAreaIsSet)
{
    OffscreenRenderer<ModelViewerRenderer> drawing;
    auto& [target, renderer] = drawing;
    // Texture rows in upload order: the first two red, the last two green.
    cv::Mat rows(4, 4, CV_8UC4, cv::Scalar(255, 0, 0, 255));
    rows(cv::Rect(0, 2, 4, 2)).setTo(cv::Scalar(0, 255, 0, 255));
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, rows.data);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);

    const cv::Vec4b black(0, 0, 0, 255), red(255, 0, 0, 255), green(0, 255, 0, 255);
    renderer.drawVideoTexture(texture);
    EXPECT_EQ(target.read().at<cv::Vec4b>(60, 80), black) << "without a capturing area it only clears";
    renderer.drawRotatedTexture(texture);
    EXPECT_EQ(target.read().at<cv::Vec4b>(60, 80), black);

    // The area is the whole viewport: the texture fills it, its first row at the bottom.
    renderer.setVideoCapturingArea(0, 0, 160, 120);
    renderer.drawVideoTexture(texture);
    cv::Mat picture = target.read();
    EXPECT_EQ(picture.at<cv::Vec4b>(110, 80), red);
    EXPECT_EQ(picture.at<cv::Vec4b>(10, 80), green);

    // The rotated form draws over the background's quad, which exists once a background has been drawn.
    const std::vector<unsigned char> grey(4 * 4 * 3, 128);
    renderer.setBackgroundImage(grey.data(), 4, 4, 3);
    renderer.draw();
    renderer.drawRotatedTexture(texture);
    picture = target.read();
    EXPECT_EQ(picture.at<cv::Vec4b>(110, 80), red);
    EXPECT_EQ(picture.at<cv::Vec4b>(10, 80), green);
    glDeleteTextures(1, &texture);
}

/// Where a model point lands in the picture, by the renderer's own matrix, in pixels (top row 0).
cv::Point2f project(const cv::Matx44f& mvp, cv::Vec3f point, cv::Size size)
{
    const cv::Vec4f clip = mvp * cv::Vec4f(point[0], point[1], point[2], 1);
    return {(clip[0] / clip[3] + 1) / 2 * size.width, (1 - clip[1] / clip[3]) / 2 * size.height};
}

/// The leftmost column in a row that is not the clear colour.
int leftEdge(const cv::Mat& picture, int row)
{
    for (int x = 0; x < picture.cols; ++x)
        if (picture.at<cv::Vec4b>(row, x)[2] < 128)
            return x;
    return -1;
}

/// The rightmost column in a row that is not the clear colour.
int rightEdge(const cv::Mat& picture, int row)
{
    for (int x = picture.cols - 1; x >= 0; --x)
        if (picture.at<cv::Vec4b>(row, x)[2] < 128)
            return x;
    return -1;
}

/// The square with one shape, "widen", that moves its two left corners 0.25 to the left.
struct WidenedSquare : SquareModel {
    explicit WidenedSquare(const TemporaryDirectory& folder) : SquareModel(folder), shapes(folder / "shapes")
    {
        const std::vector<std::vector<cv::Point3f>> offsets = {{{-0.25f, 0, 0}, {0, 0, 0}, {0, 0, 0}, {-0.25f, 0, 0}}};
        saveBinBlendshapes(shapes, {"widen"}, offsets, 0.f);
    }
    /// Loads the square and its shape; returns the model's id.
    int loadInto(AnimatedModelViewerRenderer& renderer) const
    {
        return renderer.loadNewModelWithBlendshapes(mesh.c_str(), texture.c_str(), false, shapes,
                                                    std::vector<std::string>{"widen"});
    }
    std::string shapes;
};

TEST(AnimatedModelViewerRenderer, MovesPixelsWhereTheBlendshapeSends)
{
    TemporaryDirectory folder;
    const WidenedSquare square(folder);
    OffscreenRenderer<AnimatedModelViewerRenderer> drawing;
    auto& [target, renderer] = drawing;
    renderer.setBackgroundColor(0, 0, 1, 1);
    const int id = square.loadInto(renderer);
    ASSERT_EQ(id, 1);

    renderer.draw();
    const cv::Size size(160, 120);
    const int restEdge = leftEdge(target.read(), 60);
    EXPECT_NEAR(restEdge, project(renderer.mvpMatrix(), {-0.5f, 0, 0}, size).x, 1.5);

    renderer.setLiveAnimation(id, cv::Mat(1, 1, CV_32F, cv::Scalar(1)), nullptr);
    renderer.draw();
    const int movedEdge = leftEdge(target.read(), 60);
    EXPECT_NEAR(movedEdge, project(renderer.mvpMatrix(), {-0.75f, 0, 0}, size).x, 1.5);
    EXPECT_LT(movedEdge, restEdge - 5);
    EXPECT_EQ(renderer.getBlendshapesCount(id), 1);

    // A live camera frame: the pose puts the square 2 m in front of a 60-degree camera.
    PinholeCamera camera(60.f, size);
    cv::Mat pose = cv::Mat::eye(4, 4, CV_32F);
    pose.at<float>(2, 3) = 2;
    renderer.setBlendshapesAndPosition(id, cv::Mat(1, 1, CV_32F, cv::Scalar(0.5f)), camera, pose);
    renderer.draw();
    EXPECT_NEAR(leftEdge(target.read(), 60), project(renderer.mvpMatrix(), {-0.625f, 0, 0}, size).x, 1.5);
}

TEST(AnimatedModelViewerRenderer, DropsBlendshapesThatNoLongerFitAReloadedMesh)
{
    TemporaryDirectory folder;
    const WidenedSquare square(folder);
    // The same square in six vertices, split down the middle, its first and fourth vertex now on the right.
    const std::vector<cv::Point3f> vertices = {{0.5f, -0.5f, 0}, {-0.5f, -0.5f, 0}, {-0.5f, 0.5f, 0},
                                               {0.5f, 0.5f, 0},  {0, -0.5f, 0},     {0, 0.5f, 0}};
    const quillet::Faces faces = {{1, 4, 5}, {1, 5, 2}, {4, 0, 3}, {4, 3, 5}};
    quillet::UvMapping uv;
    for (const auto& face : faces) {
        uv.emplace_back();
        for (const size_t v : face)
            uv.back().emplace_back(vertices[v].x + 0.5, 0.5 - vertices[v].y);
    }
    const std::string split = folder / "split.ply";
    ASSERT_TRUE(quillet::saveModel(split, &vertices, nullptr, &faces, &uv, "", nullptr, nullptr, nullptr,
                                   PhysicalUnits::meters, false));

    OffscreenRenderer<AnimatedModelViewerRenderer> drawing;
    auto& [target, renderer] = drawing;
    renderer.setBackgroundColor(0, 0, 1, 1);
    const int id = square.loadInto(renderer);
    ASSERT_EQ(id, 1);
    renderer.setLiveAnimation(id, cv::Mat(1, 1, CV_32F, cv::Scalar(1)), nullptr);
    renderer.draw();
    ASSERT_EQ(renderer.getBlendshapesCount(id), 1);

    renderer.reloadExistedModel(id, split.c_str(), square.texture.c_str(), false);
    renderer.draw();
    EXPECT_EQ(renderer.getBlendshapesCount(id), 0);
    EXPECT_TRUE(renderer.lastAppliedWeights().empty());
    // Drawn at rest: the old shape neither pulls the new right corners left nor reaches the new vertices.
    const cv::Mat picture = target.read();
    const cv::Size size(160, 120);
    EXPECT_NEAR(leftEdge(picture, 60), project(renderer.mvpMatrix(), {-0.5f, 0, 0}, size).x, 1.5);
    EXPECT_NEAR(rightEdge(picture, 60), project(renderer.mvpMatrix(), {0.5f, 0, 0}, size).x, 1.5);
}

TEST(AnimatedModelViewerRenderer, ShadesALiveFrameByTheTurnedHeadsNormals)
{
    // A steep ridge along y, each side with its own vertices and so its own normal, facing +z.
    TemporaryDirectory folder;
    const std::vector<cv::Point3f> vertices = {{-0.3f, -0.5f, 0}, {0, -0.5f, 0.8f}, {0, 0.5f, 0.8f}, {-0.3f, 0.5f, 0},
                                               {0, -0.5f, 0.8f},  {0.3f, -0.5f, 0}, {0.3f, 0.5f, 0}, {0, 0.5f, 0.8f}};
    const quillet::Faces faces = {{0, 1, 2}, {0, 2, 3}, {4, 5, 6}, {4, 6, 7}};
    const std::string mesh = folder / "ridge.ply";
    ASSERT_TRUE(quillet::saveModel(mesh, &vertices, nullptr, &faces, nullptr, "", nullptr, nullptr, nullptr,
                                   PhysicalUnits::meters, false));
    OffscreenRenderer<AnimatedModelViewerRenderer> drawing;
    auto& [target, renderer] = drawing;
    renderer.setBackgroundColor(0, 0, 1, 1);
    const int id = renderer.loadNewModel(mesh.c_str(), "", false);
    ASSERT_EQ(id, 1);
    renderer.changeRenderingMode(true);

    // Facing the camera: the model's y up is the camera's y down, its +z the camera's -z. Where the head stands
    // in the picture does not change how it is lit.
    const cv::Size size(160, 120);
    PinholeCamera camera(60.f, size);
    for (const cv::Vec3f& t : {cv::Vec3f(0, 0, 1), cv::Vec3f(0, 0.2f, 1.4f)}) {
        SCOPED_TRACE(::testing::Message() << t);
        const cv::Mat pose = (cv::Mat_<float>(4, 4) << 1, 0, 0, t[0], 0, -1, 0, t[1], 0, 0, -1, t[2], 0, 0, 0, 1);
        renderer.setBlendshapesAndPosition(id, cv::Mat(), camera, pose);
        renderer.draw();
        const cv::Mat picture = target.read();
        const auto shade = [&](float x) {
            const cv::Point2f p = project(renderer.mvpMatrix(), {x, 0, 0.4f}, size); // on the surface
            return static_cast<int>(picture.at<cv::Vec4b>(cvRound(p.y), cvRound(p.x))[0]);
        };
        // The first light stands to the left, in front: the side turned to it is bright, the other in shadow.
        EXPECT_GT(shade(-0.15f), 230);
        EXPECT_NEAR(shade(0.15f), 77, 3) << "0.3 of white, the surface's ambient part";
    }
}

TEST(AnimatedModelViewerRenderer, PlaysAFileAnimationByTheClockAndReportsItsEnd)
{
    TemporaryDirectory folder;
    const SquareModel square(folder);
    saveBinBlendshapes(folder / "shapes", {"a"}, {{{0.1f, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}}, 0.f);
    cv::Mat frames(90, 1, CV_32F);
    for (int i = 0; i < 90; ++i)
        frames.at<float>(i) = static_cast<float>(i) / 100;
    {
        cv::FileStorage storage(folder / "animation.yml", cv::FileStorage::WRITE);
        storage << "Animation" << frames;
    }
    testing::OffscreenTarget target(32, 32);
    AnimatedModelViewerRenderer renderer;
    auto now = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
    renderer.clock = [&now] { return now; };
    renderer.initializeOpenGL();
    renderer.resizeOpenGL(32, 32);
    const int id = renderer.loadNewModelWithBlendshapes(square.mesh.c_str(), square.texture.c_str(), false,
                                                        folder / "shapes", std::vector<std::string>{"a"});
    int ended = 0;
    renderer.subscribeToAnimationEndedEvent([&ended] { ++ended; });
    renderer.draw(); // starts the clock and makes the blendshape texture
    now += std::chrono::seconds(1);
    renderer.loadAnimation(id, (folder / "animation.yml").c_str());
    EXPECT_EQ(renderer.getAnimationFramesCount(id), 90);

    const auto drawAt = [&](double seconds) {
        now = std::chrono::steady_clock::time_point(std::chrono::seconds(101)) +
              std::chrono::microseconds(static_cast<long>(std::llround(seconds * 1e6)));
        renderer.draw();
    };
    drawAt(0); // the animation starts at its first draw
    EXPECT_EQ(renderer.currentFrame(), 0);
    drawAt(1.0);
    EXPECT_EQ(renderer.currentFrame(), 29);
    drawAt(3.0);
    EXPECT_EQ(renderer.currentFrame(), 89) << "3.0 / 0.033333335 is just below 90";
    EXPECT_EQ(ended, 0);
    drawAt(3.1);
    EXPECT_EQ(ended, 1);
    drawAt(3.2);
    EXPECT_EQ(ended, 1) << "a stopped animation ends once";
    EXPECT_TRUE(renderer.lastAppliedWeights().empty());

    renderer.setRepeatAnimation(true);
    renderer.loadAnimation(id, (folder / "animation.yml").c_str());
    drawAt(4.0);
    drawAt(4.0 + 3.51);
    EXPECT_EQ(renderer.currentFrame(), 15) << "105 modulo 90";

    // A frame picked from outside beyond the weights reads the last row, never past the matrix.
    renderer.setCurrentAnimationFrame(id, 500);
    renderer.draw();
    ASSERT_EQ(renderer.lastAppliedWeights().size(), 1u);
    EXPECT_FLOAT_EQ(renderer.lastAppliedWeights()[0], 0.89f);
    renderer.deinitializeOpenGL();
}

TEST(AnimatedModelViewerRenderer, WritesThePinholeProjection)
{
    PinholeCamera camera(60.f, cv::Size(640, 480));
    double fx, fy, cx, cy;
    camera.getIntrinsicParameters(&fx, &fy, &cx, &cy);
    float p[16];
    get_gl_proj_mat(p, camera, false);
    EXPECT_FLOAT_EQ(p[0], static_cast<float>(2 * fx / 640));
    EXPECT_FLOAT_EQ(p[5], static_cast<float>(-2 * fy / 480));
    EXPECT_FLOAT_EQ(p[10], 1.0002f);
    EXPECT_FLOAT_EQ(p[11], -0.020002f);
    EXPECT_FLOAT_EQ(p[14], 1);
    get_gl_proj_mat(p, camera, true);
    EXPECT_FLOAT_EQ(p[5], static_cast<float>(2 * fy / 480));
    EXPECT_FLOAT_EQ(p[10], 0);
}

} // namespace
} // namespace vendrill
