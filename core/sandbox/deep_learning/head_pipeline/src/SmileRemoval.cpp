/*
 * Decides from 68 landmarks whether a face smiles, has a network repaint it without the smile, and
 * can paint over teeth left between the lips. Decision and repainting share a square frame into
 * which one transform brings the face, so the network sees the face placed as it was scored. The
 * result is blended there and warped back into the caller's image. The teeth step is independent
 * of the network: it compares colours inside the lips with those around them and fills what it
 * finds from its surroundings. Landmarks are expected in the pixels of the image passed with them.
 */
#include "head_pipeline/SmileRemoval.h"

#include "head_pipeline/CachedResources.h"

#include "base/Check.h"
#include "engine/ImageNetworks.h"
#include "face_analysis/CanonicLandmarks.h"
#include "texture_tools/TextureBlending.h"
#include "utils/geometry.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace vendrill {

namespace {

// Side of the square frame in pixels. The weights below multiply coordinates in this frame, so
// another side would change the scores along with the network's input size.
constexpr int frameSide = 512;

// One landmark's share of the linear smile score: its index among the 68 points and the factors
// for its x and y.
struct SmileWeight {
    int landmark;
    float x;
    float y;
};

constexpr float smileBias = 3.91809e-06f;
// With y growing downwards, mouth corners that move apart or up raise the score. Corner 54 moving
// 10 pixels right and 10 up adds 0.1635 + 0.2447, about 0.41.
constexpr std::array<SmileWeight, 30> smileWeights = {{
    {0, 0.00350761f, 0.00619413f},    {36, 0.0150702f, 0.00288968f},   {39, 0.00505614f, 0.0076622f},
    {27, 8.08374e-04f, 0.0139511f},   {42, -0.00634983f, 0.0112759f},  {45, -0.015689f, 0.00871692f},
    {16, 8.30632e-04f, 0.00289843f},  {31, 0.00274232f, 0.00786749f},  {35, -0.00255815f, 0.00868294f},
    {8, 0.00212107f, 0.00461419f},    {48, -0.0158954f, -0.0268984f},  {49, -0.00779138f, -0.00730228f},
    {50, -0.00208337f, 0.0018334f},   {51, 2.87794e-05f, 0.00139388f}, {52, 0.00256056f, 0.0022287f},
    {53, 0.00781253f, -0.00664495f},  {54, 0.0163502f, -0.0244691f},   {55, 0.0110223f, -0.00169213f},
    {56, 0.00441743f, 0.00710875f},   {57, 0.00113966f, 0.00829258f},  {58, -0.00215259f, 0.00619277f},
    {59, -0.00906683f, -0.0048478f},  {60, -0.0174811f, -0.0215343f},  {61, -0.00211841f, -0.00958141f},
    {62, 2.07518e-04f, -0.00793759f}, {63, 0.00247675f, -0.00909706f}, {64, 0.0182148f, -0.0199399f},
    {65, 0.00404646f, 0.0137368f},    {66, 6.87747e-04f, 0.0145362f},  {67, -0.00269699f, 0.0128999f},
}};

/// A teeth pixel is this much lighter than the lips and the skin around them (L*), and not much more coloured: teeth
/// in a warm light are as yellow as the skin, lips redder and darker.
constexpr float teethLighter = 14.f, teethChromaShare = 1.4f;
/// The lips' outline, the outer one of the 68 points.
constexpr int lipsFrom = 48, lipsTo = 59;
/// The fill from around: pixels beside the lips' box that it reads, and its rounds.
constexpr int fillMargin = 4, fillRounds = 120;

} // namespace

// Changes the image in place and returns the number of pixels painted. It returns 0, with the
// image untouched, when a lip point is not finite, the mouth is too small, too little surrounds it
// or no pixel looks like teeth.
int removeTeethBetweenLips(cv::Mat& image, cv::InputArray landmarks)
{
    CHECK_EQ(image.type(), CV_8UC3);
    const cv::Mat points = landmarks.getMat();
    CHECK_EQ(points.total(), 68u);
    CHECK_EQ(points.type(), CV_32FC2);
    std::vector<cv::Point> outline;
    for (int i = lipsFrom; i <= lipsTo; ++i) {
        const cv::Point2f& p = points.at<cv::Point2f>(i);
        if (!std::isfinite(p.x) || !std::isfinite(p.y))
            return 0;
        outline.emplace_back(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
    }
    const cv::Rect box = cv::boundingRect(outline) & cv::Rect(0, 0, image.cols, image.rows);
    if (box.width < 4 || box.height < 2)
        return 0;
    cv::Mat inside = cv::Mat::zeros(image.size(), CV_8UC1);
    cv::fillPoly(inside, std::vector<std::vector<cv::Point>>{outline}, cv::Scalar(255));
    // What the teeth are told from: the lips' edge and the skin just around the outline, a ring some tenth of the
    // mouth's width wide. Inside, a wide smile may show little of its lips but the teeth.
    const int reach = std::max(2, box.width / 10);
    cv::Mat ring;
    cv::dilate(inside, ring, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * reach + 1, 2 * reach + 1)));
    // Taking a pixel off the inside leaves the lips' own edge to the ring once the inside is
    // subtracted from it.
    cv::erode(inside, inside, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3)));
    ring &= ~inside;
    const cv::Rect around = cv::Rect(box.x - reach, box.y - reach, box.width + 2 * reach, box.height + 2 * reach) &
                            cv::Rect(0, 0, image.cols, image.rows);
    cv::Mat lab;
    // For float images cv::cvtColor expects channels from 0 to 1 and gives L* from 0 to 100, the
    // scale that teethLighter is set in.
    image(around).convertTo(lab, CV_32FC3, 1.0 / 255);
    cv::cvtColor(lab, lab, cv::COLOR_BGR2Lab);
    std::vector<float> lightness, chroma;
    for (int y = 0; y < around.height; ++y)
        for (int x = 0; x < around.width; ++x)
            if (ring.at<uchar>(around.y + y, around.x + x)) {
                const cv::Vec3f& c = lab.at<cv::Vec3f>(y, x);
                lightness.push_back(c[0]);
                chroma.push_back(std::hypot(c[1], c[2]));
            }
    if (lightness.size() < 16)
        return 0;
    // Reorders the vector it is given, which is not needed in order afterwards; for an even count
    // it takes the upper of the two middle values.
    const auto median = [](std::vector<float>& values) {
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
    };
    const float lipsLightness = median(lightness), lipsChroma = median(chroma);

    cv::Mat teeth = cv::Mat::zeros(image.size(), CV_8UC1);
    for (int y = 0; y < around.height; ++y)
        for (int x = 0; x < around.width; ++x) {
            const cv::Vec3f& c = lab.at<cv::Vec3f>(y, x);
            // With surroundings of lightness 55 and chroma 20, a pixel counts as teeth above
            // lightness 69 and below chroma 28.
            if (inside.at<uchar>(around.y + y, around.x + x) && c[0] > lipsLightness + teethLighter &&
                std::hypot(c[1], c[2]) < teethChromaShare * lipsChroma)
                teeth.at<uchar>(around.y + y, around.x + x) = 255;
        }
    const int found = cv::countNonZero(teeth);
    if (found == 0)
        return 0;
    // Widens the found area by a pixel, so that edge pixels in which teeth and lips mix are
    // replaced too and do not tint the fill.
    cv::dilate(teeth, teeth, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3)));
    // Filled from around, by smoothing over and over what they hold while the rest stays.
    const cv::Rect filled =
        cv::Rect(box.x - fillMargin, box.y - fillMargin, box.width + 2 * fillMargin, box.height + 2 * fillMargin) &
        cv::Rect(0, 0, image.cols, image.rows);
    const cv::Mat holes = teeth(filled);
    cv::Mat work, smooth;
    image(filled).convertTo(work, CV_32FC3);
    // Hole pixels start at zero colour and zero weight, so the teeth's own colour never enters the
    // sums below.
    work.setTo(cv::Scalar::all(0), holes);
    cv::Mat known;
    cv::bitwise_not(holes, known);
    known.convertTo(known, CV_32FC1, 1.0 / 255);
    // Colour advances one pixel a round from each edge of a hole; the rounds after the holes have
    // met in the middle smooth the fill.
    for (int round = 0; round < fillRounds; ++round) {
        // A weighted mean of the neighbours that hold a colour; the holes fill from their edges inwards.
        cv::Mat weight, colour;
        // Not normalised: the filter gives the sum of the weights in the 3 x 3 window, and the
        // same sum over the weighted colours below is divided by it.
        cv::boxFilter(known, weight, -1, cv::Size(3, 3), cv::Point(-1, -1), false);
        cv::Mat weighted;
        cv::cvtColor(known, weighted, cv::COLOR_GRAY2BGR);
        cv::boxFilter(work.mul(weighted), colour, -1, cv::Size(3, 3), cv::Point(-1, -1), false);
        for (int y = 0; y < work.rows; ++y)
            for (int x = 0; x < work.cols; ++x) {
                if (!holes.at<uchar>(y, x))
                    continue;
                const float w = weight.at<float>(y, x);
                if (w > 0) {
                    work.at<cv::Vec3f>(y, x) = colour.at<cv::Vec3f>(y, x) / w;
                    // A filled pixel counts in proportion to its support: one known neighbour
                    // gives w = 1 and a weight of 1/3, three or more give 1. The weight never
                    // falls from one round to the next.
                    known.at<float>(y, x) = std::max(known.at<float>(y, x), std::min(1.f, w / 3));
                }
            }
    }
    cv::Mat painted;
    work.convertTo(painted, CV_8UC3);
    painted.copyTo(image(filled), holes);
    return cv::countNonZero(teeth);
}

// The landmarks must already lie in the smile frame; scores of points in other pixels would mean
// nothing against the threshold.
bool checkSmileByLandmarks(const cv::Mat& landmarks, float threshold)
{
    CHECK_EQ(landmarks.type(), CV_32FC2);
    CHECK_EQ(landmarks.total(), 68u);
    const cv::Mat points = landmarks.reshape(2, 68);
    float value = smileBias;
    for (const SmileWeight& weight : smileWeights) {
        const cv::Point2f& p = points.at<cv::Point2f>(weight.landmark);
        value += weight.x * p.x + weight.y * p.y;
    }
    LOG(INFO) << "Smile value : " << value;
    return value > threshold;
}

// Gives the transform from image pixels to the smile frame. The standard landmarks are enlarged
// about the frame's centre and moved down, so the point (300, 300) becomes (335.2, 445.2).
cv::Mat smileFrameTransform(cv::InputArray landmarks)
{
    constexpr float enlargement = 1.8f;
    constexpr float shiftDown = 110;
    constexpr float centre = frameSide / 2;
    cv::Mat frame = getCanonicLandmarks_head(cv::Size(frameSide, frameSide)).clone();
    for (int i = 0; i < frame.rows; ++i) {
        frame.at<float>(i, 0) = (frame.at<float>(i, 0) - centre) * enlargement + centre;
        frame.at<float>(i, 1) = (frame.at<float>(i, 1) - centre) * enlargement + centre + shiftDown;
    }
    return estimateAffineTransform(landmarks.getMat().reshape(2, 68), frame.reshape(2, 68), false);
}

// The weight depends on the distance d to the nearest frame edge: 1 up to d = 8, 0.5 at d = 12,
// and the floor of 0.001 from d = 16 inwards. The floor keeps each weight above zero.
cv::Mat smileBlendingWeights()
{
    cv::Mat weights(frameSide, frameSide, CV_32FC1);
    for (int row = 0; row < frameSide; ++row)
        for (int column = 0; column < frameSide; ++column) {
            const int d = std::min({row, frameSide - 1 - row, column, frameSide - 1 - column});
            const float w = std::min(1.f - (static_cast<float>(d) - 8) / 8, 1.f);
            weights.at<float>(row, column) = w > 0.001f ? w : 0.001f;
        }
    return weights;
}

bool cropFaceSmiles(cv::InputArray landmarks)
{
    const cv::Mat transform = smileFrameTransform(landmarks);
    cv::Mat frameLandmarks;
    cv::transform(landmarks.getMat().reshape(2, 68), frameLandmarks, transform);
    frameLandmarks.convertTo(frameLandmarks, CV_32FC2);
    return checkSmileByLandmarks(frameLandmarks, 1.0f);
}

// Uses the transform of cropFaceSmiles again, so the landmarks must be the same. The blended face
// is left in face, which is what gets warped back.
void repaintSmile(cv::Mat& image, cv::InputArray landmarks, const fvec<net_layer>& network)
{
    const cv::Mat transform = smileFrameTransform(landmarks);
    cv::Mat face;
    cv::warpAffine(image, face, transform, cv::Size(frameSide, frameSide), cv::INTER_CUBIC, cv::BORDER_CONSTANT,
                   cv::Scalar::all(127));
    cv::Mat repainted;
    mxnet_predict_smile_removal(network, face, repainted, nullptr);
    CHECK(repainted.size() == face.size() && repainted.type() == CV_8UC3) << "smile removal gave no face";

    blendTextures(face, repainted, smileBlendingWeights(), cv::Size(128, 128), 1.0f, 0.0f, false, false, nullptr);
    cv::Mat inverse;
    cv::invertAffineTransform(transform, inverse);
    // The transparent border leaves image pixels outside the frame as they are; any other border
    // mode would overwrite them.
    cv::warpAffine(face, image, inverse, image.size(), cv::INTER_CUBIC, cv::BORDER_TRANSPARENT);
}

// Returns false and leaves the image alone when there is no smile; the network is waited for only
// after one has been found.
bool imageSmileRemove(cv::Mat& image, cv::InputArray landmarks, CachedResources& cache)
{
    if (!cropFaceSmiles(landmarks))
        return false;

    LOG(INFO) << "Smile was detected!";
    LOG(INFO) << "Waiting smile removal network...";
    cache.smileRemoval.wait();
    LOG(INFO) << "done";
    repaintSmile(image, landmarks, cache.smileRemovalNet);
    cache.smileRemovalNet.release();
    LOG(INFO) << "Smile was removed!";
    return true;
}

} // namespace vendrill
