// The tracker's preview: drawing jobs for an animated renderer, on a lock-free stack.

#include "facial_motion_capture/FaceTracker.h"

#include "base/Check.h"
#include "facial_motion_capture/HeadFit.h"
#include "graphics/AnimatedModelViewerRenderer.h"
#include "resource_system/ResourceManager.h"
#include "utils/PinholeCamera.h"

#include <opencv2/imgproc.hpp>

#include <atomic>
#include <sstream>

namespace {

constexpr std::uint64_t kAddressBits = 52;
constexpr std::uint64_t kAddressMask = (std::uint64_t(1) << kAddressBits) - 1;
/// Jobs that wait beyond this are dropped, oldest first in bulk: nothing in the library draws them, and a host that
/// does wants only the newest.
constexpr size_t kMaxPendingFrames = 8;
const cv::Scalar kBlue(255, 0, 0);
const cv::Scalar kRed(0, 0, 255);
constexpr int kThickness = 2;

/// One queued preview job.
struct frame_data {
    frame_data* next = nullptr;
    cv::Mat debugImage;      ///< 8-bit BGR, the frame with the overlay
    cv::Mat backgroundImage; ///< 8-bit RGB, the frame without it
    PinholeCamera camera;    ///< rescaled to `debugImage`
    cv::Mat poseMatrix;      ///< 4 x 4 floats, model to camera
    cv::Mat weights;         ///< 1 x B floats
    int tag = 0;
};

frame_data* addressOf(std::uint64_t head)
{
    return reinterpret_cast<frame_data*>(head & kAddressMask);
}

/// The eye weights as the preview shows them: unchanged below 0.4, 1.2 times above 0.7, rising linearly between.
float boostEye(float x)
{
    if (x < 0.4f)
        return x;
    if (x > 0.7f)
        return static_cast<float>(x * double(1.2f));
    const double factor = 1 + (double(x) - double(0.4f)) * double(0.2f) / double(0.3f);
    return static_cast<float>(x * factor);
}

} // namespace

/// Destroys and frees a chain of jobs linked by their first member.
void free_list(void* first)
{
    auto* entry = static_cast<frame_data*>(first);
    while (entry != nullptr) {
        frame_data* next = entry->next;
        delete entry;
        entry = next;
    }
}

struct FaceTracker::draw_data {
    ~draw_data()
    {
        renderer.reset();
        delete currentFrame;
        free_list(drawnFrames);
        free_list(addressOf(pendingFrames.load()));
    }

    void push(frame_data* frame)
    {
        std::uint64_t head = pendingFrames.load(std::memory_order_acquire);
        std::uint64_t next = 0;
        do {
            frame->next = addressOf(head);
            next = (reinterpret_cast<std::uint64_t>(frame) & kAddressMask) |
                   (((head >> kAddressBits) + 1) << kAddressBits);
        } while (!pendingFrames.compare_exchange_weak(head, next, std::memory_order_acq_rel));
        pendingCount.fetch_add(1);
    }

    /// Takes every waiting job off the stack at once.
    frame_data* takeAll()
    {
        std::uint64_t head = pendingFrames.load(std::memory_order_acquire);
        while (!pendingFrames.compare_exchange_weak(head, head & ~kAddressMask, std::memory_order_acq_rel)) {
        }
        pendingCount.store(0);
        return addressOf(head);
    }

    std::atomic<std::uint64_t> pendingFrames{0};
    std::atomic<size_t> pendingCount{0};
    frame_data* drawnFrames = nullptr;
    FaceTracker* tracker = nullptr;
    vendrill::AnimationState* state = nullptr;
    std::unique_ptr<vendrill::AnimatedModelViewerRenderer> renderer;
    frame_data* currentFrame = nullptr;
    int modelId = 0;
};

void FaceTracker::DrawDataDeleter::operator()(draw_data* data) const
{
    delete data;
}

void FaceTracker::initializeDrawing()
{
    std::unique_ptr<draw_data, DrawDataDeleter> data(new draw_data());
    data->renderer = std::make_unique<vendrill::AnimatedModelViewerRenderer>();
    data->renderer->setBackgroundColor(0, 0, 0, 0);
    const size_t dot = renderModelPath.rfind('.');
    const std::string texturePath =
        (dot == std::string::npos ? renderModelPath : renderModelPath.substr(0, dot)) + ".jpg";
    auto list = vendrill::ResourceManager::getInstance()->getResource("motion_capture/list.txt");
    CHECK(list != nullptr && list->good()) << "the motion-capture list is missing";
    std::istringstream names(list->extractData());
    data->modelId = data->renderer->loadNewModelWithBlendshapes(renderModelPath.c_str(), texturePath.c_str(), false,
                                                                renderBlendshapesDir, names);
    CHECK_NE(data->modelId, 0) << "the preview model " << renderModelPath << " did not load";
    data->tracker = this;
    data->state = state.get();
    drawData = std::move(data);
    drawingInitialized = true;
}

bool FaceTracker::check_draw_queue() const
{
    CHECK(drawData != nullptr) << "Drawing wasn't initialized!";
    if ((drawData->pendingFrames.load() & kAddressMask) != 0)
        return false;
    return drawData->drawnFrames == nullptr;
}

size_t FaceTracker::queuedDrawJobs() const
{
    return drawData ? drawData->pendingCount.load() : 0;
}

vendrill::AnimatedModelViewerRenderer* FaceTracker::previewRenderer() const
{
    return drawData ? drawData->renderer.get() : nullptr;
}

vendrill::AnimationState& FaceTracker::drawingState()
{
    CHECK(state != nullptr) << "the tracker is not initialised";
    state->camera = frameCamera();
    // The points and the silhouette are drawn where the fit put them.
    state->headPose = fittedPose;
    state->blendshapeWeights = weights;
    state->detectedLandmarks = detectedLandmarks;
    return *state;
}

void FaceTracker::drawFittedLandmarks(cv::Mat& image, const vendrill::FrameOrientation& orientation)
{
    drawingState().drawProjectedLandmarks(image, orientation);
}

namespace {

/// The tracker's debug overlay: the face box, the network's and the fitted model's landmarks, and the model's
/// silhouette at the fitted pose, its edges as lines and its thinned contour points as rings.
void drawDebugOverlay(cv::Mat& frame, const cv::Rect& faceBox, vendrill::AnimationState& state)
{
    const bool opaque = frame.channels() == 4;
    const cv::Scalar blue = opaque ? cv::Scalar(255, 0, 0, 255) : kBlue;
    const cv::Scalar red = opaque ? cv::Scalar(0, 0, 255, 255) : kRed;
    cv::rectangle(frame, faceBox, blue, kThickness, cv::LINE_8);
    state.drawLandmarks(frame);

    std::vector<int> edges, contour;
    std::vector<cv::Point3f> points;
    const std::vector<double> weights(state.blendshapeWeights.begin(), state.blendshapeWeights.end());
    state.findMeshEdges(edges, contour, points, vendrill::camPosFromPose(state.headPose), weights.data());
    const auto pixel = [&](int v) {
        const cv::Point2f p = state.camera.projectPoints(points[static_cast<size_t>(v)], state.headPose);
        return cv::Point(cvRound(p.x), cvRound(p.y));
    };
    for (size_t i = 0; i + 1 < edges.size(); i += 2)
        cv::line(frame, pixel(edges[i]), pixel(edges[i + 1]), blue, kThickness, cv::LINE_8);
    for (const int v : contour)
        cv::circle(frame, pixel(v), 2, red, kThickness, cv::LINE_8);
}

} // namespace

void FaceTracker::drawFrame(cv::Mat& frame, bool drawDebug, int tag)
{
    if (!drawingInitialized) {
        LOG(ERROR) << "Drawing wasn't initialized!";
        return;
    }
    CHECK(!frame.empty() && frame.depth() == CV_8U && (frame.channels() == 3 || frame.channels() == 4))
        << "a preview frame is 8-bit with 3 or 4 channels";
    const cv::Size size(frameWidth, frameHeight);
    cv::Mat resized, background;
    cv::resize(frame, resized, size, 0, 0, cv::INTER_LINEAR);
    cv::cvtColor(resized, background, frame.channels() == 4 ? cv::COLOR_BGRA2RGB : cv::COLOR_BGR2RGB);

    vendrill::AnimationState& shown = drawingState();
    if (drawDebug)
        drawDebugOverlay(frame, faceBox, shown);
    cv::Mat overlay;
    cv::resize(frame, overlay, size, 0, 0, cv::INTER_LINEAR);
    if (overlay.channels() == 4)
        cv::cvtColor(overlay, overlay, cv::COLOR_BGRA2BGR);

    auto job = std::make_unique<frame_data>();
    job->tag = tag;
    job->debugImage = overlay;
    job->backgroundImage = background;
    // The job gets its own boosted copy; the tracker's weights stay as fitted.
    job->weights = cv::Mat(1, static_cast<int>(weights.size()), CV_32F);
    for (size_t i = 0; i < weights.size(); ++i)
        job->weights.at<float>(static_cast<int>(i)) = (i == 8 || i == 9) ? boostEye(weights[i]) : weights[i];
    // The preview's head turns as the head pose reported.
    pose.getProjectiveMatrix(CV_32F).copyTo(job->poseMatrix);
    job->camera = shown.camera;
    job->camera.resize(overlay.size());

    if (drawData->pendingCount.load() >= kMaxPendingFrames)
        free_list(drawData->takeAll());
    drawData->push(job.release());
}
