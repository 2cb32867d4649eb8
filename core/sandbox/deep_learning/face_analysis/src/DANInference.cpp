/*
 * Finds the 68 landmarks of a face with one network or two in a row. The calls that return a
 * matrix pass through inferSingle to the infer that fills a float array; that one cuts out the
 * face box, makes it a small normalised grey picture, lets _infer run the networks and carries the
 * points back to the caller's picture. The second stage sees the face moved onto the initial
 * landmarks, and the free functions compute, apply and undo that move. The constructor loads the
 * networks and initial landmarks; each call sets the networks' inputs, so one object must not run
 * two inferences at once.
 */
#include "face_analysis/DANInference.h"

#include "base/Check.h"
#include "base/Filenames.h"
#include "base/Strings.h"
#include "face_analysis/Landmarks.h"
#include "io/TextData.h"
#include "resource_system/ResourceManager.h"
#include "rgbd_utils/SingleThread.h"
#include "utils/utils2d.h"

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <limits>

namespace vendrill {
namespace {

constexpr int landmarkCount = 68;
constexpr int landmarkValues = 2 * landmarkCount;
// Together with the offset of -1 this takes grey values from 0 to 255 onto -1 to 1.
constexpr float normalisationScale = 0.007843138f;
constexpr float heatMapMargin = 8.f;
const cv::Scalar padGrey(127, 127, 127, 127);

/// The network of a delivered resource; absent when the name is empty or the resource is not delivered.
bool loadStage(const char* name, Net& net)
{
    if (!name || !*name)
        return false;
    const auto resource = ResourceManager::getInstance()->getResource(name);
    if (!resource->good())
        return false;
    const std::string bytes = resource->extractData();
    // A resource that is delivered but cannot be read as a network is an error here, not an absent
    // stage.
    CHECK(net.read(bytes.data(), bytes.size()) && !net.empty()) << "no network in " << name;
    return true;
}

// The networks give each coordinate as an offset from `base`, not as a position.
void addOffsets(const cv::Mat& output, const std::array<float, 136>& base, float* landmarks)
{
    CHECK_GE(output.total(), static_cast<size_t>(landmarkValues)) << "landmark networks give 136 values";
    const float* offsets = output.ptr<float>();
    for (int k = 0; k < landmarkValues; ++k)
        landmarks[k] = offsets[k] + base[k];
}

// Each pixel gets 1 / (1 + distance to the nearest point): 1 on a point, and 1/6 at 3 across and 4
// down from it. Squared distances are compared so that the root is taken once for each pixel.
void fillHeatmap(cv::Mat& heatmap, const float* points, size_t n)
{
    for (int r = 0; r < heatmap.rows; ++r) {
        float* row = heatmap.ptr<float>(r);
        for (int c = 0; c < heatmap.cols; ++c) {
            float nearest = std::numeric_limits<float>::max();
            for (size_t i = 0; i < n; ++i) {
                const float dx = c - points[2 * i], dy = r - points[2 * i + 1];
                nearest = std::min(nearest, dx * dx + dy * dy);
            }
            row[c] = 1.f / (1.f + std::sqrt(nearest));
        }
    }
}

// Keeps x and y alike between 8 and rows - 9, which is 8 to 103 for 112 rows. Only the rows are
// asked, so the map is taken to be square.
void clampToHeatmap(float* points, size_t n, int rows)
{
    const float upper = static_cast<float>(rows) - 9.f;
    for (size_t k = 0; k < 2 * n; ++k)
        points[k] = std::min(std::max(points[k], heatMapMargin), upper);
}

} // namespace

DANInference::DANInference()
    : DANInference(pathJoin(filenames::faceAnalysisResourcesFolder, filenames::lmStage1).c_str(),
                   pathJoin(filenames::faceAnalysisResourcesFolder, filenames::lmStage2).c_str(),
                   pathJoin(filenames::faceAnalysisResourcesFolder, filenames::lmLandmarksInit).c_str(),
                   cv::Size(112, 112))
{}

DANInference::DANInference(const char* stage1, const char* stage2, const char* initialLandmarks, cv::Size size)
    : inputSize(size)
{
    const SingleThreadScope singleThread;
    // An absent stage does not fail the construction. _infer refuses to run without the first and
    // falls back to its points without the second.
    withStage1 = loadStage(stage1, stage1Net);
    withStage2 = loadStage(stage2, stage2Net);
    const auto resource = ResourceManager::getInstance()->getResource(initialLandmarks);
    const cv::Mat initial = loadFloatMatFromStream(resource->getStream(), landmarkCount, 2);
    std::copy_n(initial.ptr<float>(), landmarkValues, initLandmarks.begin());
}

void DANInference::infer(const cv::Mat& image, const cv::Rect& face, float* landmarks, bool usePyramidalResize,
                         bool firstStageOnly)
{
    const SingleThreadScope singleThread;
    CHECK(face.width > 0 && face.height > 0) << "the face box is empty";
    cv::Mat canvas = image;
    cv::Rect box = face;
    // The canvas covers the picture and the box together, black where the picture ends. A picture
    // of 100 x 80 with a box of 50 x 90 at (-10, 5) needs 110 x 95; the picture then goes to (10,
    // 0) and the box to (0, 5). An empty picture gives a black canvas.
    const int ox = std::min(face.x, 0), oy = std::min(face.y, 0);
    const cv::Size size(std::max(face.x + face.width, image.cols) - ox,
                        std::max(face.y + face.height, image.rows) - oy);
    if (size != image.size() || ox != 0 || oy != 0) {
        canvas = cv::Mat(size, image.empty() ? CV_8UC1 : image.type(), cv::Scalar::all(0));
        if (!image.empty())
            image.copyTo(canvas(cv::Rect(-ox, -oy, image.cols, image.rows)));
        box -= cv::Point(ox, oy);
    }
    cv::Mat crop = canvas(box).clone();
    // The normalisation below counts on grey values from 0 to 255.
    CHECK_EQ(crop.depth(), CV_8U);
    if (crop.channels() == 3)
        cv::cvtColor(crop, crop, cv::COLOR_BGR2GRAY);
    else if (crop.channels() == 4)
        cv::cvtColor(crop, crop, cv::COLOR_BGRA2GRAY);
    const float sx = static_cast<float>(crop.cols) / inputSize.width;
    const float sy = static_cast<float>(crop.rows) / inputSize.height;
    cv::Mat small;
    if (usePyramidalResize)
        small = resizeImagePyramidal(crop, inputSize, 0, 0, cv::INTER_CUBIC);
    else
        cv::resize(crop, small, inputSize, 0, 0, cv::INTER_LINEAR);
    cv::Mat normalised;
    small.convertTo(normalised, CV_32F, normalisationScale, -1.0);
    _infer(normalised, landmarks, firstStageOnly);
    // The resize stretches the box's extent onto the input's, so with pixel j's centre at j + 0.5 on both sides
    // positions scale with it.
    for (int i = 0; i < landmarkCount; ++i) {
        // The corner added is that of `face`, not of `box`, because the caller's coordinates know
        // nothing of the enlarged canvas. With a box 224 wide and an input of 112, an x of 56
        // becomes 112 plus face.x.
        landmarks[2 * i] = landmarks[2 * i] * sx + static_cast<float>(face.x);
        landmarks[2 * i + 1] = landmarks[2 * i + 1] * sy + static_cast<float>(face.y);
    }
}

// Leaves the points in pixels of `input`. The first stage's points are written to `landmarks`
// straight away, so they stand as the result when the second stage is not wanted or not loaded.
void DANInference::_infer(cv::Mat& input, float* landmarks, bool firstStageOnly)
{
    CHECK(withStage1) << "Stage 1 don't loaded!";
    CHECK_EQ(input.type(), CV_32FC1);
    stage1Net.setInput(cv::dnn::blobFromImage(input), "Placeholder");
    addOffsets(stage1Net.forward(), initLandmarks, landmarks);
    if (firstStageOnly)
        return;
    if (!withStage2) {
        LOG(WARNING) << "Stage 2 don't loaded!";
        return;
    }
    const int H = input.rows, W = input.cols;
    CHECK_EQ(H, W) << "the second stage needs a square input";
    float T[6], Tinv[6];
    std::array<float, landmarkValues> moved;
    // T takes the first stage's points as closely as it can onto the initial ones, so the second
    // network meets each face at about the same place, size and roll.
    get_affine_trans(T, landmarks, initLandmarks.data(), landmarkCount);
    transform_landmarks(T, landmarks, moved.data(), landmarkCount);
    clampToHeatmap(moved.data(), landmarkCount, H);
    cv::Mat heatmap(H, W, CV_32F);
    fillHeatmap(heatmap, moved.data(), landmarkCount);
    trans_inv(T, Tinv);
    // The points put pixel centres at j + 0.5, the warp at j: it samples aligned pixel j where Tinv takes j + 0.5.
    float sampling[6];
    std::copy_n(Tinv, 6, sampling);
    // Put j + 0.5 and i + 0.5 into Tinv and the halves add 0.5 * (Tinv[0] + Tinv[1]) to x; the
    // last 0.5 goes from a position back to a pixel index. An identity gives no correction; a pure
    // scale of 2 gives 0.5, so aligned pixel 0 is read midway between source pixels 0 and 1.
    sampling[4] += 0.5f * (Tinv[0] + Tinv[1]) - 0.5f;
    sampling[5] += 0.5f * (Tinv[2] + Tinv[3]) - 0.5f;
    cv::Mat aligned(H, H, CV_32F);
    warp_affine(input, aligned.ptr<float>(), H, sampling);
    // 1 x 2 x H x W: the module's blob maker takes one, three or four channels only.
    cv::Mat blob(std::vector<int>{1, 2, H, W}, CV_32F);
    // The header wraps the blob's own memory with the size and type of the source, so the copy
    // lands in the blob. The picture is channel 0 and the heat map channel 1.
    aligned.copyTo(cv::Mat(H, W, CV_32F, blob.ptr<float>(0, 0)));
    heatmap.copyTo(cv::Mat(H, W, CV_32F, blob.ptr<float>(0, 1)));
    stage2Net.setInput(blob, "Placeholder");
    std::array<float, landmarkValues> refined;
    // These offsets count from the initial landmarks too, in the aligned frame, so Tinv has to
    // bring the sum back to the input's frame.
    addOffsets(stage2Net.forward(), initLandmarks, refined.data());
    transform_landmarks(Tinv, refined.data(), landmarks, landmarkCount);
}

void DANInference::inferSingle(const cv::Mat& image, const cv::Rect& face, cv::OutputArray landmarks, bool padImage,
                               bool usePyramidalResize)
{
    cv::Mat output(1, landmarkCount, CV_32FC2);
    if (!padImage) {
        infer(image, face, output.ptr<float>(), usePyramidalResize, false);
    } else {
        // The widest overhang of the box goes on all sides, so the box lies inside the padded
        // picture and infer adds no black of its own. The grey normalises to nearly 0, where black
        // would give -1. The same b is taken off both coordinates afterwards.
        const int b =
            std::max({0, -face.x, -face.y, face.x + face.width - image.cols, face.y + face.height - image.rows});
        cv::Mat padded;
        cv::copyMakeBorder(image, padded, b, b, b, b, cv::BORDER_CONSTANT, padGrey);
        infer(padded, face + cv::Point(b, b), output.ptr<float>(), usePyramidalResize, false);
        output -= cv::Scalar::all(b);
    }
    output.copyTo(landmarks);
}

void DANInference::infer(const cv::Mat& image, const cv::Rect& face, cv::OutputArray landmarks, bool padImage,
                         bool useAveraging, bool usePyramidalResize, float* medianStdDev)
{
    // The deviation comes from comparing several boxes, so a single run has none to report.
    CHECK(medianStdDev == nullptr || useAveraging);
    if (!useAveraging) {
        inferSingle(image, face, landmarks, padImage, usePyramidalResize);
        return;
    }
    const cv::Mat average = averageLandmarksOverBoxes(
        face,
        [&](const cv::Rect& box) {
            // Declared inside the lambda, so each box's landmarks have their own memory.
            cv::Mat result;
            inferSingle(image, box, result, padImage, usePyramidalResize);
            return result;
        },
        medianStdDev);
    average.copyTo(landmarks);
}

// Least-squares fit of a turn, one scale and a shift, without mirroring, stored as {a, -b, b, a,
// tx, ty}. From (0, 0), (2, 0) to (1, 1), (1, 5) the sums are s0 = 2, s1 = 0, s2 = 4, so a = 0, b
// = 2 and the shift is (1, 1): a quarter turn at double size that takes (2, 0) to (1, 5).
void get_affine_trans(float* transform, const float* from, const float* to, size_t n)
{
    CHECK_GE(n, 1u);
    float mfx = 0, mfy = 0, mtx = 0, mty = 0;
    for (size_t i = 0; i < n; ++i) {
        mfx += from[2 * i];
        mfy += from[2 * i + 1];
        mtx += to[2 * i];
        mty += to[2 * i + 1];
    }
    const float inverseCount = 1.f / static_cast<float>(n);
    mfx *= inverseCount;
    mfy *= inverseCount;
    mtx *= inverseCount;
    mty *= inverseCount;
    double s0 = 0, s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        const float fx = from[2 * i] - mfx, fy = from[2 * i + 1] - mfy;
        const float tx = to[2 * i] - mtx, ty = to[2 * i + 1] - mty;
        s0 += fx * fx + fy * fy;
        s1 += fx * tx + fy * ty;
        s2 += fx * ty - fy * tx;
    }
    // A single point always ends here, so at least two different points are needed.
    CHECK(s0 > 0) << "the points coincide";
    const double a = s1 / s0, b = s2 / s0;
    const double tx = mtx - (a * mfx - b * mfy), ty = mty - (a * mfy + b * mfx);
    const double values[6] = {a, -b, b, a, tx, ty};
    for (int k = 0; k < 6; ++k)
        transform[k] = static_cast<float>(values[k]);
}

void transform_landmarks(const float* t, const float* from, float* to, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        // Both coordinates are read before either is written, so `from` and `to` may be the same
        // array.
        const float x = from[2 * i], y = from[2 * i + 1];
        to[2 * i] = t[0] * x + t[1] * y + t[4];
        to[2 * i + 1] = t[2] * x + t[3] * y + t[5];
    }
}

// Reads only t[0] and t[1] of the linear part and relies on the layout {a, -b, b, a}; a general
// affine transform would be inverted wrongly. Doubling with a shift of (10, 4) gives {0.5, 0, 0,
// 0.5, -5, -2}. A scale of zero has no inverse and gives six zeros.
void trans_inv(float* t, float* inverse)
{
    const float d = t[0] * t[0] + t[1] * t[1];
    if (d == 0) {
        std::fill_n(inverse, 6, 0.f);
        return;
    }
    const float p = t[0] / d, q = t[1] / d;
    const float values[6] = {p, -q, q, p, -(t[4] * p - t[5] * q), -(t[5] * p + t[4] * q)};
    std::copy_n(values, 6, inverse);
}

// `t` leads from target pixels to source pixels, the reverse of the direction in which the picture
// moves. `target` must hold n * n floats without gaps between rows.
void warp_affine(const cv::Mat& source, float* target, int n, const float* t)
{
    CHECK_EQ(source.type(), CV_32FC1);
    CHECK(source.rows >= 2 && source.cols >= 2);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            float x = t[0] * j + t[1] * i + t[4];
            float y = t[2] * j + t[3] * i + t[5];
            // Places outside the source are pulled to its edge. The cap of cols - 2 keeps x0 + 1
            // inside the row, and the check for two rows and columns keeps the cap from being
            // negative.
            x = x < 0 ? 0.f : std::min(x, static_cast<float>(source.cols - 2));
            y = y < 0 ? 0.f : std::min(y, static_cast<float>(source.rows - 2));
            const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
            const double fx = x - x0, fy = y - y0;
            const float* top = source.ptr<float>(y0);
            const float* bottom = source.ptr<float>(y0 + 1);
            target[i * n + j] = static_cast<float>((top[x0] * (1 - fx) + top[x0 + 1] * fx) * (1 - fy) +
                                                   (bottom[x0] * (1 - fx) + bottom[x0 + 1] * fx) * fy);
        }
}

// Clamps a copy, so the caller's points stay as they are.
void get_heatmap(const cv::Mat& heatmap, float* points, size_t n)
{
    CHECK_EQ(heatmap.type(), CV_32FC1);
    std::vector<float> clamped(points, points + 2 * n);
    clampToHeatmap(clamped.data(), n, heatmap.rows);
    // A second header on the same pixels: the caller's matrix is filled although it is passed as
    // const.
    cv::Mat target = heatmap;
    fillHeatmap(target, clamped.data(), n);
}

} // namespace vendrill
