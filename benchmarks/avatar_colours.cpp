// How true the call frame's default light keeps the skin: avatars made from portraits (each as it is and darkened in
// linear light to a deep skin tone) are framed as the call frames them, on a picture background and on a plain
// colour, and each cheek's mean CIE L*a*b* colour in the lit frame is compared with the same pixels of a frame that
// shows the texture unlit (every material drawn at its own colour, no saturation). Prints the CIE 1976 colour
// difference of both cheeks and the lightness step, and keeps the frames with the cheeks marked in
// build/benchmarks/avatar_colours/.

#include "viewer/SceneViewer.h"

#include "defaults/UserDefaults.h"
#include "kit/Kit.h"
#include "kit/Queues.h"
#include "kit/Storage.h"
#include "kit/TarnwickWrapper.h"
#include "scene/Geometry.h"
#include "scene/Light.h"
#include "scene/Material.h"

#include <test_support/ColourDifference.h>
#include <test_support/Files.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>

using namespace plumora;

namespace {

// `name` is the key of the avatar cache and part of the benchmark and file names, so it must be
// unique in the table.
struct Portrait {
    const char* name;
    const char* path;
    double linearScale; ///< 1 keeps the photo; below 1 darkens it in linear light.
};

// The same photo appears twice, as it is and at 0.22 of its light. An sRGB value of 128 is about
// 0.216 in linear light, times 0.22 is 0.047, which encodes to about 62.
const Portrait portraits[] = {
    {"astronaut", test_support::astronautPortrait, 1},
    {"astronaut_dark", test_support::astronautPortrait, 0.22},
    {"hopper", test_support::hopperPortrait, 1},
    {"hopper_dark", test_support::hopperPortrait, 0.22},
};

cv::Mat darkened(const cv::Mat& photo, double scale)
{
    // Returns the photo itself, which shares its pixels with the caller's.
    if (scale == 1)
        return photo;
    cv::Mat linear;
    photo.convertTo(linear, CV_32F, 1 / 255.0);
    cv::Mat result(photo.size(), CV_8UC3);
    // forEach may call this from several threads. Each call writes only the output pixel at its
    // own row and column, so no lock is needed.
    linear.forEach<cv::Vec3f>([&](cv::Vec3f& pixel, const int* at) {
        cv::Vec3b& out = result.at<cv::Vec3b>(at[0], at[1]);
        for (int c = 0; c < 3; ++c) {
            const float v = pixel[c];
            // The sRGB curve is undone before scaling, because a factor applied to encoded values
            // would not match less light. Near black the curve is a straight line, hence the two
            // cases here and in the encoding below.
            const float l = v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
            const float d = static_cast<float>(l * scale);
            const float e = d <= 0.0031308f ? d * 12.92f : 1.055f * std::pow(d, 1 / 2.4f) - 0.055f;
            out[c] = cv::saturate_cast<std::uint8_t>(e * 255);
        }
    });
    return result;
}

std::shared_ptr<kit::AvatarModel> generate(const cv::Mat& photo)
{
    // Turns a task's callback into a return value by running the main queue until the result is
    // there. Reaching the limit and a failed result both throw.
    const auto wait = [](const std::shared_ptr<kit::AvatarTask>& task) {
        std::optional<kit::Result<std::shared_ptr<kit::AvatarModel>>> result;
        task->completion([&result](const auto& done) { result = done; });
        kit::MainQueue::runUntil([&result] { return result.has_value(); }, 600);
        if (!result || !result->isSuccess())
            throw std::runtime_error("The avatar could not be generated");
        return result->value();
    };
    const auto frame = std::make_shared<kit::ImageFrame>(photo);
    const auto created =
        wait(kit::AvatarManager::createAvatar(frame, "Default", "{}", {{"head_1.2", "base/mobile"}, nullptr}));
    // Creating and downloading are two tasks, and the second needs the model the first one gave.
    return wait(kit::AvatarManager::downloadAvatar(created));
}

/// The frame as the call renders it.
scene::Image callFrame(SCN3DAvatarViewer& viewer, SCNAvatarRenderer& renderer)
{
    viewer.beginOffscreenFrame();
    std::optional<scene::Image> frame = renderer.snapshot(&viewer.sceneView, 0, false);
    // Ends the offscreen frame before the result is checked, so a missing frame does not leave the
    // viewer in that mode when this throws.
    viewer.endOffscreenFrame();
    if (!frame)
        throw std::runtime_error("No frame");
    return *frame;
}

/// The same frame with every surface at its texture's own colour.
scene::Image unlitFrame(SCN3DAvatarViewer& viewer, SCNAvatarRenderer& renderer)
{
    // Keyed by material, so one shared by several nodes is saved once, and its own lighting model
    // can be put back after the frame.
    std::map<scene::Material*, scene::LightingModel> models;
    viewer.sceneView.scene->rootNode()->forEach([&models](scene::Node& node) {
        if (node.geometry)
            for (const auto& material : node.geometry->materials)
                if (material)
                    models.emplace(material.get(), material->lightingModel);
    });
    for (auto& [material, model] : models)
        material->lightingModel = scene::LightingModel::constant;
    const float saturation = viewer.cameraNode->camera->saturation;
    // 1 leaves colours as they are. The camera's own value is put back below, or the next lit
    // frame would be drawn without it.
    viewer.cameraNode->camera->saturation = 1;
    scene::Image frame = callFrame(viewer, renderer);
    viewer.cameraNode->camera->saturation = saturation;
    for (auto& [material, model] : models)
        material->lightingModel = model;
    return frame;
}

cv::Mat labOf(const scene::Image& image)
{
    // Wraps the image's pixels without copying them; the cast is harmless because the conversion
    // only reads them.
    const cv::Mat rgba(image.height, image.width, CV_8UC4, const_cast<std::uint8_t*>(image.rgba.data()));
    cv::Mat rgb, lab;
    cv::cvtColor(rgba, rgb, cv::COLOR_RGBA2RGB);
    // From floats between 0 and 1 OpenCV gives L from 0 to 100 and unscaled a and b, the units the
    // colour differences need. From bytes it would scale them to fit 0 to 255.
    rgb.convertTo(rgb, CV_32F, 1 / 255.0);
    cv::cvtColor(rgb, lab, cv::COLOR_RGB2Lab);
    return lab;
}

/// The cheeks: two boxes of the head's box in the frame (where the avatar differs from the empty background), a
/// tenth of its width wide, a quarter of its width in from either side, between 52% and 64% of its height from the
/// top.
std::array<cv::Rect, 2> cheeks(const scene::Image& withAvatar, const scene::Image& empty)
{
    // The bounds start inside out, so the first differing pixel sets all four; if none differs,
    // right stays -1 and the check below throws.
    int left = withAvatar.width, right = -1, top = withAvatar.height, bottom = -1;
    for (int y = 0; y < withAvatar.height; ++y)
        for (int x = 0; x < withAvatar.width; ++x) {
            const size_t at = static_cast<size_t>((y * withAvatar.width + x) * 4);
            int difference = 0;
            for (size_t c = 0; c < 3; ++c)
                difference += std::abs(withAvatar.rgba[at + c] - empty.rgba[at + c]);
            // The three channels are summed: 10 in each gives 30 and does not count, 11 in each
            // gives 33 and does. Small rendering differences thus do not widen the box.
            if (difference > 30)
                left = std::min(left, x), right = std::max(right, x), top = std::min(top, y),
                bottom = std::max(bottom, y);
        }
    if (right < left)
        throw std::runtime_error("No head in the frame");
    // For a head from x 260 to 460 and y 100 to 400, w is 200 and h is 300. The boxes are 20 wide
    // and 36 high, start at y 256 and at x 310 and 390, and so lie 50 in from either side.
    const int w = right - left, h = bottom - top;
    const int boxWidth = w / 10, boxTop = top + h * 52 / 100, boxHeight = h * 12 / 100;
    return {cv::Rect(left + w / 4, boxTop, boxWidth, boxHeight),
            cv::Rect(left + w * 3 / 4 - boxWidth, boxTop, boxWidth, boxHeight)};
}

void markAndKeep(const scene::Image& frame, const std::array<cv::Rect, 2>& boxes, const std::string& path)
{
    cv::Mat rgba(frame.height, frame.width, CV_8UC4, const_cast<std::uint8_t*>(frame.rgba.data()));
    cv::Mat bgr;
    // The conversion makes a copy in the channel order imwrite expects, so the boxes are drawn
    // there and the frame stays unmarked.
    cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
    for (const cv::Rect& box : boxes)
        cv::rectangle(bgr, box, cv::Scalar(0, 255, 0), 1);
    cv::imwrite(path, bgr);
}

void cheekColour(benchmark::State& state, const Portrait& portrait, bool pictureBackground)
{
    // Static, so the folder lasts for all benchmarks of the run, as the cached avatars do.
    static test_support::TemporaryDirectory root;
    setenv("XDG_DOCUMENTS_DIR", (root / "Documents").c_str(), 1);
    kit::Storage::setUserDefaults(std::make_shared<defaults::UserDefaults>("standard", root / "settings"));
    kit::setBundleResourcesFolder(test_support::buildPath("share/plumora"));
    static std::map<std::string, std::shared_ptr<kit::AvatarModel>> made;
    // A reference into the map, so the assignment below fills the cache. Only the first benchmark
    // of a portrait generates its avatar, and that happens before the timed loop.
    std::shared_ptr<kit::AvatarModel>& model = made[portrait.name];
    if (!model)
        model = generate(darkened(cv::imread(portrait.path), portrait.linearScale));

    const std::shared_ptr<AvatarNode> avatar = AvatarModelLoader::avatarNode(model);
    const auto viewer = SCN3DAvatarViewer::make({0, 0, 720, 480});
    viewer->setAvatarNode(avatar);
    viewer->setContentAreaField({0, 0, 720, 480});
    // Has to be read before the background is set, as the wait below ends when the lighting image
    // is no longer this one.
    const auto before = viewer->sceneView.scene->lightingEnvironment.image;
    if (pictureBackground)
        viewer->setAvatarBackgroundId("bg5");
    else
        viewer->setAvatarBackgroundColor(scene::Vec4{0.35f, 0.4f, 0.45f, 1});
    kit::MainQueue::runUntil([&] { return viewer->sceneView.scene->lightingEnvironment.image != before; }, 10);
    SCNAvatarRenderer renderer;

    double difference = 0, lightness = 0;
    for (auto _ : state) {
        const scene::Image lit = callFrame(*viewer, renderer);
        const scene::Image unlit = unlitFrame(*viewer, renderer);
        // Hiding the avatar gives the bare background to compare with. It must be shown again, or
        // the next iteration would find no head.
        avatar->node()->hidden = true;
        const scene::Image empty = callFrame(*viewer, renderer);
        avatar->node()->hidden = false;
        // The boxes come from the unlit frame and are used on both, so the same pixels are
        // compared whatever the light does to the head's outline.
        const std::array<cv::Rect, 2> boxes = cheeks(unlit, empty);
        const cv::Mat litLab = labOf(lit), unlitLab = labOf(unlit);
        // Reset in each iteration, so the counters set after the loop hold the last one instead of
        // a sum.
        difference = lightness = 0;
        double difference2000 = 0;
        for (const cv::Rect& box : boxes) {
            const cv::Scalar a = cv::mean(litLab(box)), b = cv::mean(unlitLab(box));
            // The distance in L, a and b, of which the worse cheek counts: steps of 3, 4 and 0
            // give 5.
            difference = std::max(difference, std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                                                        (a[2] - b[2]) * (a[2] - b[2])));
            // Half from each cheek makes the mean, and the sign is kept: +4 and -2 give 1, with
            // positive meaning that the lit frame is lighter than the texture.
            lightness += (a[0] - b[0]) / 2;
            difference2000 = std::max(difference2000, test_support::ciede2000({a[0], a[1], a[2]}, {b[0], b[1], b[2]}));
            // The address tells the first cheek from the second, so that each gets its own
            // counter.
            state.counters[&box == &boxes[0] ? "texture_L" : "texture_L2"] = b[0];
        }
        state.counters["dE2000_worst_cheek"] = difference2000;
        const std::string folder = test_support::buildPath("benchmarks/avatar_colours");
        std::filesystem::create_directories(folder);
        const std::string stem = folder + "/" + portrait.name + (pictureBackground ? "_picture" : "_colour");
        scene::savePng(lit, stem + "_frame.png");
        markAndKeep(lit, boxes, stem + "_lit.png");
        markAndKeep(unlit, boxes, stem + "_texture.png");
    }
    state.counters["dE76_worst_cheek"] = difference;
    state.counters["dL_mean"] = lightness;
}

void registerAll()
{
    // Four portraits on two backgrounds give eight benchmarks. The lambda may hold `portrait` by
    // reference because the table is static, but has to copy `picture`, which ends with its loop.
    for (const Portrait& portrait : portraits)
        for (const bool picture : {true, false})
            benchmark::RegisterBenchmark(
                (std::string("cheekColour/") + portrait.name + (picture ? "/picture" : "/colour")).c_str(),
                [&portrait, picture](benchmark::State& state) { cheekColour(state, portrait, picture); })
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
}

// The comma expression runs registerAll while static objects are initialised, after the portrait
// table, which stands earlier in the file.
const bool registered = (registerAll(), true);

} // namespace
