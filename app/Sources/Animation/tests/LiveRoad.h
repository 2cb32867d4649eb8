#pragma once

// What a live road with no camera needs: a movie of a turning portrait, a voice with a pause, the face-capture
// resources, a private assistant and a small avatar that records what it shows.

#include "AssistantProcess.h"
#include "IdleStream.h"
#include "SyntheticHead.h"
#include "animation/AnimationManager.h"
#include "devices/Devices.h"
#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"
#include "scene/Deformers.h"
#include "scene/Geometry.h"
#include "scene/Light.h"
#include "tarnwick/facial_capture.h"
#include "test_support/Commands.h"
#include "test_support/Files.h"
#include "test_support/Portraits.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <stdexcept>
#include <thread>

namespace plumora::animation::live_road {

using test_support::TemporaryDirectory;
using Assistant = plumora::testing::AssistantProcess;
inline constexpr double degree = std::numbers::pi / 180;

inline void run(const std::vector<std::string>& arguments)
{
    auto result = test_support::run(arguments);
    if (result.exitCode != 0)
        throw std::runtime_error(arguments[0] + " failed: " + result.output);
}

/// Grace Hopper's portrait with the mouth opened by `open` (0 to 1): below the line where her lips meet, the lower
/// lip and the chin drop by up to 10 pixels, and the gap they leave is the dark of an open mouth.
inline cv::Mat openMouth(const cv::Mat& portrait, double open)
{
    const cv::Point2f lipsMeet(265, 279);
    const float halfWidth = 36, reach = 70, drop = float(10 * open);
    cv::Mat mapX(portrait.size(), CV_32F), mapY(portrait.size(), CV_32F);
    cv::Mat gap(portrait.size(), CV_8U, cv::Scalar(0));
    for (int y = 0; y < portrait.rows; ++y)
        for (int x = 0; x < portrait.cols; ++x) {
            const float u = (float(x) - lipsMeet.x) / halfWidth, v = (float(y) - lipsMeet.y) / reach;
            float dy = 0;
            if (std::abs(u) < 1 && v >= 0 && v < 1)
                dy = drop * std::pow(std::cos(u * std::numbers::pi_v<float> / 2), 2.0f) * (1 - v * v);
            mapX.at<float>(y, x) = float(x);
            mapY.at<float>(y, x) = float(y) - dy;
            if (dy > 0 && float(y) - dy < lipsMeet.y)
                gap.at<std::uint8_t>(y, x) = 255;
        }
    cv::Mat opened;
    cv::remap(portrait, opened, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    opened.setTo(cv::Scalar(40, 25, 45), gap);
    return opened;
}

/// The portrait in a 640 x 480 frame, its mouth opened by `mouthOpen`, turned by `rollDegrees` about the frame centre.
inline cv::Mat portraitFrame(double rollDegrees, double mouthOpen = 0)
{
    return test_support::portraitFrame(rollDegrees, openMouth(cv::imread(test_support::hopperPortrait), mouthOpen));
}

inline constexpr double moviePeriod = 3.0; // the head rolls to one side and the other in 3 s
inline constexpr double talkPeriod = 0.5;  // and the mouth opens and shuts twice a second, as in speech
inline double movieRoll(double t, double period = moviePeriod)
{
    return 14.0 * std::sin(2 * std::numbers::pi * t / period);
}

/// One turn of the head in `period` seconds, looped, at 30 frames a second, or fewer for a slow turn (never under
/// 10, which still shows every opening of the mouth).
inline void writeMovie(const TemporaryDirectory& folder, double period = moviePeriod)
{
    const int rate = std::max(10, std::min(30, int(std::lround(90 / period))));
    const int frames = int(std::lround(period * rate));
    for (int i = 0; i < frames; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "frame%03d.png", i);
        const double t = double(i) / rate;
        cv::imwrite(folder / name,
                    portraitFrame(movieRoll(t, period), 0.5 - 0.5 * std::cos(2 * std::numbers::pi * t / talkPeriod)));
    }
    run({"ffmpeg", "-loglevel", "error", "-y", "-framerate", std::to_string(rate), "-i", folder / "frame%03d.png",
         "-pix_fmt", "yuv420p", folder / "head.mp4"});
}

/// Seconds the face tracker takes for one frame of the portrait on one thread, in this build on this machine as it
/// is now: the fastest of eight frames after the first.
inline double trackerSecondsPerFrame(const std::string& resources, const std::string& motionCaptureFolder)
{
    if (initializeFacialCaptureLib(resources.c_str()) != 0)
        throw std::runtime_error("the face-capture resources do not load");
    FaceTracker* tracker = createMotionTrackerFromFolder(motionCaptureFolder.c_str());
    if (!tracker || initializeMotionTracker(tracker, 640, 480, false, nullptr) != 0) {
        deleteMotionTracker(tracker);
        deinitializeFacialCaptureLib();
        throw std::runtime_error("the face tracker does not start");
    }
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    cv::Mat frame; // in the camera's byte order, as the live road gives it
    cv::cvtColor(portraitFrame(0), frame, cv::COLOR_BGR2BGRA);
    const MotionTrackerImage image{frame.data, frame.cols, frame.rows, MOTION_TRACKER_BGRA, 0, 0, 0, {}};
    double fastest = 1e9;
    for (int i = 0; i < 9; ++i) {
        const auto start = std::chrono::steady_clock::now();
        motionTrackerProcessFrame(tracker, false, image);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (i > 0)
            fastest = std::min(fastest, seconds);
    }
    deleteMotionTracker(tracker);
    deinitializeFacialCaptureLib();
    cv::setNumThreads(threads);
    return fastest;
}

/// The period of a movie whose turn the live road can follow: 3 s, or longer where tracking is slow (under a thread
/// checker, or on a loaded machine). The mixer's filters step once a tracked frame, so a turn lasts at least 60 frames
/// of the tracker's pace alone.
inline double followablePeriod(const std::string& resources, const std::string& motionCaptureFolder)
{
    const double frame = trackerSecondsPerFrame(resources, motionCaptureFolder);
    const double period = std::max(moviePeriod, 60 * frame);
    std::printf("the tracker takes %.0f ms a frame: the movie turns in %.1f s\n", frame * 1000, period);
    return period;
}

/// Speech, a pause of `pauseSeconds`, speech: 16-bit stereo at 48 kHz. Gives the pause's start and end in seconds.
inline std::pair<double, double> writeVoice(const TemporaryDirectory& folder, double pauseSeconds = 1.5)
{
    run({"espeak-ng", "-v", "en-us+f3", "-w", folder / "said.wav", "Hello everybody, can you hear me well?"});
    run({"ffmpeg", "-loglevel", "error", "-y", "-i", folder / "said.wav", "-ar", "48000", "-ac", "1", "-f", "s16le",
         folder / "said.raw"});
    std::string said = test_support::readFile(folder / "said.raw");
    std::vector<std::int16_t> mono(said.size() / 2);
    std::memcpy(mono.data(), said.data(), mono.size() * 2);
    const auto pause = size_t(std::lround(48000 * pauseSeconds));
    std::vector<std::int16_t> all(mono);
    all.insert(all.end(), pause, 0);
    all.insert(all.end(), mono.begin(), mono.end());
    all.insert(all.end(), pause, 0);
    std::string wav;
    auto put32 = [&](std::uint32_t v) { wav.append(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](std::uint16_t v) { wav.append(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t data = std::uint32_t(all.size() * 4);
    wav += "RIFF";
    put32(36 + data);
    wav += "WAVEfmt ";
    put32(16), put16(1), put16(2), put32(48000), put32(48000 * 4), put16(4), put16(16);
    wav += "data";
    put32(data);
    for (std::int16_t s : all)
        put16(std::uint16_t(s)), put16(std::uint16_t(s));
    test_support::writeFile(folder / "voice.wav", wav);
    return {double(mono.size()) / 48000, double(mono.size() + pause) / 48000};
}

/// The face-capture resources: the built face networks, the blendshape list and a still idle animation.
inline void writeFaceCaptureResources(const TemporaryDirectory& folder, const std::string& shapeNames)
{
    for (const auto& entry : std::filesystem::directory_iterator(FACE_RESOURCES))
        std::filesystem::copy(entry.path(), folder / entry.path().filename().string(),
                              std::filesystem::copy_options::recursive);
    TemporaryDirectory plain;
    test_support::writeFile(plain / "list.txt", shapeNames);
    test_support::writeFile(plain / "idle.bin", idleStream(30, {}, {{0, 0, 0}}, {{}}));
    vendrill::ResourceManagerFilesystem store(
        folder.path(),
        std::make_unique<vendrill::ResourcePolicyEncrypted>(true, std::make_unique<vendrill::ResourceEncryptor>()));
    store.putResource("motion_capture/list.txt", plain / "list.txt");
    store.putResource("motion_capture/idle.bin", plain / "idle.bin");
}

/// The synthetic head's tracker folder, with its submesh as the avatar's model, and the face-capture resources that
/// name its shapes.
inline void writeHeadFolders(const SyntheticHead& head, const TemporaryDirectory& motionCapture,
                             const TemporaryDirectory& resources)
{
    const std::string names = writeMotionCaptureFolder(head, motionCapture);
    std::filesystem::copy_file(motionCapture / "motion_capture_submesh.ply", motionCapture / "model.ply");
    writeFaceCaptureResources(resources, names);
}

/// The folders of one drive of the avatar: the synthetic head's tracker and face-capture folders, written, and the
/// folders of the media to play and of the clips recorded, empty.
struct LiveFolders {
    LiveFolders() { writeHeadFolders(head, motionCapture, resources); }
    /// The manager's options on these folders, with the viseme library at `lipSync`.
    AnimationManager::Options
    managerOptions(std::string lipSync = test_support::buildPath("bin/libOVRLipSync.so")) const
    {
        return {.faceTracking = {.faceCaptureResources = resources.path(), .lipSyncLibrary = std::move(lipSync)},
                .clipFolder = clips.path()};
    }
    TemporaryDirectory media, resources, motionCapture, clips;
    SyntheticHead head;
};

/// The file-backed camera and microphone play the movie and the voice written into `media`.
inline void playMedia(const TemporaryDirectory& media)
{
    ::setenv(devices::cameraFileVariable, (media / "head.mp4").c_str(), 1);
    ::setenv(devices::microphoneFileVariable, (media / "voice.wav").c_str(), 1);
}

/// The synthetic head as an avatar: 51 blendshapes and 15 viseme shapes that open the jaw by their own amount.
class DemoAvatar final : public AnimatedAvatarNode, public AnimationViewer {
public:
    DemoAvatar(const SyntheticHead& head, std::string motionCaptureFolder) : folder_(std::move(motionCaptureFolder))
    {
        auto geometry = std::make_shared<scene::Geometry>();
        for (const auto& v : head.vertices)
            geometry->positions.push_back({v.x, v.y, v.z});
        scene::GeometryElement element;
        for (const auto& face : head.faces)
            for (size_t i : face)
                element.indices.push_back(std::uint32_t(i));
        geometry->elements.push_back(std::move(element));
        geometry->firstMaterial()->diffuse.setColor({0.8f, 0.55f, 0.45f, 1});
        std::vector<std::vector<scene::Vec3>> targets;
        for (const auto& shape : head.blendshapes) {
            targets.emplace_back();
            for (const auto& o : shape)
                targets.back().push_back({o.x, o.y, o.z});
        }
        const float openness[15] = {0,     0.15f, 0.3f, 0.3f,  0.35f, 0.3f, 0.15f, 0.3f,
                                    0.35f, 1,     0.6f, 0.45f, 0.8f,  0.4f, 0};
        for (float amount : openness) {
            targets.emplace_back();
            for (const auto& o : head.blendshapes[SyntheticHead::jawOpen])
                targets.back().push_back({o.x * amount, o.y * amount, o.z * amount});
        }
        node_ = scene::Node::make("head");
        node_->geometry = geometry;
        node_->morpher = std::make_shared<scene::Morpher>();
        node_->morpher->setTargets(std::move(targets));

        view_.scene = std::make_shared<scene::Scene>();
        auto& root = *view_.scene->rootNode();
        root.addChild(node_);
        auto light = scene::Node::make();
        light->light = std::make_shared<scene::Light>();
        light->setEulerAngles({-0.3f, 0.3f, 0});
        root.addChild(light);
        auto ambient = scene::Node::make();
        ambient->light = std::make_shared<scene::Light>();
        ambient->light->type = scene::LightType::ambient;
        ambient->light->intensity = 200;
        root.addChild(ambient);
        view_.scene->background.color = {0.2f, 0.3f, 0.4f, 1};
        view_.pointOfView = scene::Node::make("camera");
        view_.pointOfView->camera = std::make_shared<scene::Camera>();
        view_.pointOfView->camera->zNear = 0.01f;
        view_.pointOfView->camera->zFar = 10;
        view_.pointOfView->camera->fieldOfView = 30;
        view_.pointOfView->setPosition({0, 0, 0.5f});
        root.addChild(view_.pointOfView);
        started_ = std::chrono::steady_clock::now();
    }

    void setBlendshapes(const AvatarBlendshapes& blendshapes, const std::array<SceneMatrix, 5>& transforms) override
    {
        const auto& w = blendshapes.appleBlendshapes();
        node_->morpher->setWeights(std::vector<float>(w.begin(), w.end()));
        node_->setTransform(transforms[0].toScene());
        Sample sample;
        sample.time = now();
        sample.roll = std::atan2(transforms[0](0, 1), transforms[0](0, 0));
        for (size_t i = 51; i < 65 && i < w.size(); ++i)
            sample.mouth += w[i];
        samples.push_back(sample);
    }
    std::string motionCaptureFolder() const override { return folder_; }
    /// The movie and the voice start playing now.
    void restartClock() { started_ = std::chrono::steady_clock::now(); }
    /// Seconds since the movie and the voice started.
    double now() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count(); }

    void setAvatarBlendshapes(const AvatarBlendshapes&, const SceneMatrix&) override {}
    AnimatedAvatarNode* avatarNode() override { return this; }
    SceneView* sceneView() override { return &view_; }

    struct Sample {
        double time = 0;
        double roll = 0;  ///< of the head, radians
        double mouth = 0; ///< sum of the speaking visemes
    };
    std::vector<Sample> samples;

private:
    std::string folder_;
    std::shared_ptr<scene::Node> node_;
    SceneView view_;
    std::chrono::steady_clock::time_point started_;
};

inline double correlation(const std::vector<double>& a, const std::vector<double>& b)
{
    double ma = 0, mb = 0;
    for (size_t i = 0; i < a.size(); ++i)
        ma += a[i], mb += b[i];
    ma /= double(a.size()), mb /= double(b.size());
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        ab += (a[i] - ma) * (b[i] - mb);
        aa += (a[i] - ma) * (a[i] - ma);
        bb += (b[i] - mb) * (b[i] - mb);
    }
    return ab / std::sqrt(aa * bb + 1e-30);
}

} // namespace plumora::animation::live_road
