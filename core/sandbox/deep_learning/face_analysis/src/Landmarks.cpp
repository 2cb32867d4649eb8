/*
 * Finds 68 face landmarks with two networks run in turn, and builds on them a face mesh, a face
 * filter, aligned crops, mirroring and drawing. infer averages or pads as asked and ends in
 * inferROI, where the first stage gives a coarse shape and the second refines it on an aligned
 * crop with a heatmap. Points then travel back from network pixels to crop pixels to image pixels.
 * Loading has to come before inference and may leave the second stage unusable, while first-stage
 * inference still works. Inference sets inputs on the member networks, so calls on one instance
 * must not overlap.
 */
#include "face_analysis/Landmarks.h"

#include "NetworkResources.h"
#include "base/Check.h"
#include "base/Filenames.h"
#include "base/Strings.h"
#include "io/TextData.h"
#include "resource_system/ResourceManager.h"
#include "rgbd_utils/SingleThread.h"
#include "utils/geometry.h"
#include "utils/utils2d.h"

#include <json/reader.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace vendrill {
namespace {

// cv::Size takes the width first, so this means 68 rows of x and y.
const cv::Size landmarksSize(2, 68);
constexpr int landmarkCount = 68;
// The number of entries in the offsets table of averageLandmarksOverBoxes. Raising it without
// adding entries there would fill up with zero offsets, which repeat the base box and pull the
// spread down.
constexpr int averagingBoxes = 6;
const cv::Scalar padGrey(127, 127, 127, 127);

int loadResolutionFromConfigStream(std::istream& in)
{
    Json::Value root;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = true;
    std::string errors;
    CHECK(Json::parseFromStream(builder, in, &root, &errors)) << errors;
    // A missing field becomes -1 and so fails the same check as a zero or negative resolution.
    const int resolution = root.isObject() && root.isMember("resolution") ? root["resolution"].asInt() : -1;
    CHECK(resolution > 0);
    return resolution;
}

int loadResolutionFromConfig(const std::string& path)
{
    std::ifstream fin(path);
    CHECK(fin.is_open()) << path;
    return loadResolutionFromConfigStream(fin);
}

cv::Mat readMeanShape(std::istream& stream)
{
    return loadFloatMatFromStream(stream, landmarkCount, 2);
}

// The networks give offsets from the mean shape, so adding it yields a 68 x 2 matrix in the pixels
// of that stage's input. The mean shape has to belong to the stage that gave the output.
cv::Mat landmarksFromOutput(const cv::Mat& output, const cv::Mat& meanShape)
{
    CHECK_EQ(output.total(), static_cast<size_t>(2 * landmarkCount)) << "landmark networks give 136 values";
    return output.reshape(1, meanShape.rows) + meanShape;
}

} // namespace

// With load false nothing is read; both load overloads start from such an instance and fill it.
DANV2Inference::DANV2Inference(bool load)
{
    if (load)
        loadResources();
}

// The six strings are resource names when fromResources is set and file paths otherwise. Resources
// end in the stream overload of load, with the networks passed as bytes in memory.
DANV2Inference::DANV2Inference(const std::string& stage0, const std::string& meanShape0, const std::string& config0,
                               const std::string& stage1, const std::string& meanShape1, const std::string& config1,
                               bool fromResources)
{
    interpolation = 1;
    if (!fromResources) {
        load(stage0, meanShape0, config0, stage1, meanShape1, config1);
        return;
    }
    auto manager = ResourceManager::getInstance();
    auto net0Resource = manager->getResource(stage0);
    auto mean0Resource = manager->getResource(meanShape0);
    auto config0Resource = manager->getResource(config0);
    auto net1Resource = manager->getResource(stage1);
    auto mean1Resource = manager->getResource(meanShape1);
    auto config1Resource = manager->getResource(config1);
    // A resource that cannot be delivered stops here; only content that is there but unreadable is let pass for
    // the second stage.
    const std::string bytes0 = net0Resource->extractData();
    const std::string bytes1 = net1Resource->extractData();
    // The streams are references obtained from the resource objects, so the handles above have to
    // stay in scope until load returns.
    std::istream& mean0 = mean0Resource->getStream();
    std::istream& conf0 = config0Resource->getStream();
    std::istream& mean1 = mean1Resource->getStream();
    std::istream& conf1 = config1Resource->getStream();
    load(bytes0, mean0, conf0, bytes1, mean1, conf1);
}

// Builds a complete second instance and swaps it in at the end, so an exception on the way leaves
// the present networks in place.
void DANV2Inference::loadResources()
{
    const auto name = [](const std::string& file) { return pathJoin(filenames::faceAnalysisResourcesFolder, file); };
    DANV2Inference loaded(name(filenames::danv2Stage0), name(filenames::danv2MeanShape0), name(filenames::danv2Config0),
                          name(filenames::danv2Stage1), name(filenames::danv2MeanShape1), name(filenames::danv2Config1),
                          true);
    swap(loaded);
}

// The loading methods hand over their finished instance through this swap. A field added to the
// class has to be added here too, or a reload would drop its new value.
void DANV2Inference::swap(DANV2Inference& other) noexcept
{
    std::swap(interpolation, other.interpolation);
    std::swap(net0, other.net0);
    std::swap(net1, other.net1);
    std::swap(meanShape0, other.meanShape0);
    std::swap(meanShape1, other.meanShape1);
    std::swap(resolution0, other.resolution0);
    std::swap(resolution1, other.resolution1);
}

// The first stage is required: a failure in its network, mean shape or resolution ends the load.
// The second is optional, and its failures are logged and leave an instance that can still infer
// with firstStageOnly.
void DANV2Inference::load(const std::string& stageContent0, std::istream& meanShapeStream0, std::istream& config0,
                          const std::string& stageContent1, std::istream& meanShapeStream1, std::istream& config1)
{
    // Built aside, so that a failure leaves this instance as it was.
    DANV2Inference loaded(false);
    CHECK(loaded.net0.read(stageContent0.c_str(), stageContent0.size())) << "the first landmark stage";
    loaded.meanShape0 = readMeanShape(meanShapeStream0);
    loaded.resolution0 = loadResolutionFromConfigStream(config0);
    // Stays at -1 if the second config cannot be read, which inferROI and inferMeshPoints take as
    // an unusable second stage.
    loaded.resolution1 = -1;
    // Network, mean shape and resolution of the second stage are tried separately, so one failure
    // does not keep the others from being read.
    try {
        CHECK(loaded.net1.read(stageContent1.c_str(), stageContent1.size()));
    } catch (const std::exception&) {
        // Drops whatever the failed read left behind, since later code asks net1.empty() to learn
        // whether there is a second stage.
        loaded.net1 = Net();
        LOG(WARNING) << "The second stage could not be read.";
    }
    try {
        loaded.meanShape1 = readMeanShape(meanShapeStream1);
    } catch (const std::exception&) {
        LOG(WARNING) << "Mean landmarks of the second stage could not be read.";
    }
    try {
        loaded.resolution1 = loadResolutionFromConfigStream(config1);
    } catch (const std::exception&) {
        LOG(WARNING) << "Resolution of the second stage could not be read.";
    }
    swap(loaded);
}

// Follows the same rules as the stream overload, but opens the files itself: trouble with a
// first-stage file ends the load, while an unreadable second-stage file is logged with its path.
void DANV2Inference::load(const std::string& stagePath0, const std::string& meanShapePath0,
                          const std::string& configPath0, const std::string& stagePath1,
                          const std::string& meanShapePath1, const std::string& configPath1)
{
    DANV2Inference loaded(false);
    CHECK(loaded.net0.read(stagePath0.c_str())) << stagePath0;
    std::ifstream mean0(meanShapePath0);
    CHECK(mean0.is_open()) << meanShapePath0;
    loaded.meanShape0 = readMeanShape(mean0);
    loaded.resolution0 = loadResolutionFromConfig(configPath0);
    loaded.resolution1 = -1;
    if (!loaded.net1.read(stagePath1.c_str())) {
        loaded.net1 = Net();
        LOG(WARNING) << "The second stage could not be read from the file " << stagePath1;
    }
    try {
        std::ifstream mean1(meanShapePath1);
        CHECK(mean1.is_open());
        loaded.meanShape1 = readMeanShape(mean1);
    } catch (const std::exception&) {
        LOG(WARNING) << "Mean landmarks of the second stage could not be read from the file " << meanShapePath1;
    }
    try {
        loaded.resolution1 = loadResolutionFromConfig(configPath1);
    } catch (const std::exception&) {
        LOG(WARNING) << "Resolution of the second stage could not be read from the file " << configPath1;
    }
    swap(loaded);
}

// The result for stage 1 is -1 after a load that could not read the second config, so callers have
// to test it before sizing an image with it.
int DANV2Inference::getResolution(int zeroBasedStageIndex) const
{
    CHECK(zeroBasedStageIndex == 0 || zeroBasedStageIndex == 1) << zeroBasedStageIndex;
    return zeroBasedStageIndex == 0 ? resolution0 : resolution1;
}

// The reference is to a member, so a later load changes what it shows. For stage 1 the matrix can
// be empty if the second mean shape was unreadable.
const cv::Mat& DANV2Inference::getMeanShape(size_t stage) const
{
    CHECK(stage == 0 || stage == 1);
    return stage == 0 ? meanShape0 : meanShape1;
}

// Maps 0 to -1 and 255 to 1. The padding grey 127 becomes about -0.004, so padded areas are close
// to zero for the network.
cv::Mat DANV2Inference::normalizeImage(const cv::Mat& image)
{
    cv::Mat normalised;
    image.convertTo(normalised, CV_MAKETYPE(CV_32F, image.channels()), 1.0 / 127.5, -1.0);
    return normalised;
}

// A pixel holds 1 / (1 + d), where d is its distance to the nearest landmark: 1 on the landmark,
// 0.25 at three pixels. Landmarks are read as floats in x, y order and must be in the heatmap's
// own pixels.
cv::Mat DANV2Inference::calcHeatmap(const cv::Mat& landmarks, const cv::Size& size)
{
    CHECK_EQ(landmarks.total() * landmarks.channels(), static_cast<size_t>(2 * landmarkCount));
    // The loop below indexes the points as one flat array, which needs them without gaps between
    // rows.
    const cv::Mat points = landmarks.isContinuous() ? landmarks : landmarks.clone();
    const float* p = points.ptr<float>();
    cv::Mat heatmap(size, CV_32F);
    for (int r = 0; r < size.height; ++r)
        for (int c = 0; c < size.width; ++c) {
            float nearest = std::numeric_limits<float>::max();
            for (int i = 0; i < landmarkCount; ++i) {
                const float dx = c - p[2 * i], dy = r - p[2 * i + 1];
                // Squared distances are compared, so the root is taken once per pixel and not once
                // per landmark.
                nearest = std::min(nearest, dx * dx + dy * dy);
            }
            heatmap.at<float>(r, c) = 1.f / (1.f + std::sqrt(nearest));
        }
    return heatmap;
}

// Fits the transform that carries the landmarks onto the mean shape, then applies it to both the
// image and the landmarks, so that the heatmap lies exactly over the crop. The transform goes back
// to the caller, who needs its inverse to bring refined points back to the source image.
void DANV2Inference::prepareInputsForStage1(const cv::Mat& image, const cv::Mat& landmarks, const cv::Mat& meanShape,
                                            int resolution, cv::Mat& imageRoi, cv::Mat& heatmap, cv::Mat& transform,
                                            int borderValue)
{
    transform = estimateAffineTransform(landmarks, meanShape, false);
    imageRoi = applySimilarityToImage(image, transform, cv::Size(resolution, resolution),
                                      cv::Scalar(borderValue, 0, 0, 0), cv::INTER_CUBIC);
    heatmap = calcHeatmap(transformLandmarks(landmarks, transform), cv::Size(resolution, resolution));
}

// Runs single on six slightly different boxes around the face and averages the points. How far the
// six answers scatter, relative to the box size, is a measure of how firmly the network sees a
// face. single has to return 68 float points in a frame common to the boxes, or the average means
// nothing.
cv::Mat averageLandmarksOverBoxes(const cv::Rect& face, const std::function<cv::Mat(const cv::Rect&)>& single,
                                  float* medianStdDev)
{
    // The base box is the face grown by a tenth on each side: a 100 x 100 face at (50, 50) gives
    // dx = dy = 10 and a 120 x 120 box at (40, 40).
    const float dx = 0.1f * face.width, dy = 0.1f * face.height;
    const int X = static_cast<int>(face.x - dx), Y = static_cast<int>(face.y - dy);
    const int W = static_cast<int>(face.width + 2 * dx), H = static_cast<int>(face.height + 2 * dy);
    // Offsets to x, y, width and height of the base box. In the example above they give the base
    // box itself, four boxes of side 130 that grow towards one corner each, and one of side 140 at
    // (30, 30). A square face gives square boxes, as inferROI demands.
    const std::array<cv::Vec4f, averagingBoxes> offsets{cv::Vec4f(0, 0, 0, 0),     cv::Vec4f(-dx, -dy, dx, dy),
                                                        cv::Vec4f(0, -dy, dx, dy), cv::Vec4f(0, 0, dx, dy),
                                                        cv::Vec4f(-dx, 0, dx, dy), cv::Vec4f(-dx, -dy, 2 * dx, 2 * dy)};
    // The box centre repeated as x, y for the 68 points, to match the flattened results.
    cv::Mat centre(1, 2 * landmarkCount, CV_32F);
    for (int i = 0; i < landmarkCount; ++i) {
        centre.at<float>(2 * i) = static_cast<float>(X + 0.5 * W);
        centre.at<float>(2 * i + 1) = static_cast<float>(Y + 0.5 * H);
    }
    const auto side = static_cast<float>(std::min(W, H));
    cv::Mat spreadRows(averagingBoxes, 2 * landmarkCount, CV_32F);
    cv::Mat sum = cv::Mat::zeros(1, 2 * landmarkCount, CV_32F);
    for (int k = 0; k < averagingBoxes; ++k) {
        const cv::Vec4f& o = offsets[k];
        const cv::Rect box(static_cast<int>(X + o[0]), static_cast<int>(Y + o[1]), static_cast<int>(W + o[2]),
                           static_cast<int>(H + o[3]));
        const cv::Mat result = single(box);
        CHECK_EQ(result.total() * result.channels(), static_cast<size_t>(2 * landmarkCount))
            << "one box gives 68 landmarks";
        CHECK_EQ(result.depth(), CV_32F);
        // One row of 136 values, the layout of sum and centre.
        const cv::Mat flat = (result.isContinuous() ? result : result.clone()).reshape(1, 1);
        sum += flat;
        // The right side is a matrix expression, so it is evaluated into the row's memory.
        // Assigning a plain cv::Mat would just repoint the temporary row header and leave
        // spreadRows unfilled.
        spreadRows.row(k) = (flat - centre) / side;
    }
    const cv::Mat average = sum * (1.0 / averagingBoxes);
    if (medianStdDev) {
        // Normalised like the rows of spreadRows. The centre cancels in the difference below, and
        // the division by side makes the spread independent of the face's size in pixels.
        const cv::Mat m = (average - centre) / side;
        std::vector<float> variances(2 * landmarkCount);
        for (int c = 0; c < 2 * landmarkCount; ++c) {
            float v = 0;
            for (int k = 0; k < averagingBoxes; ++k) {
                const float d = spreadRows.at<float>(k, c) - m.at<float>(c);
                v += d * d;
            }
            variances[c] = v * (1.f / averagingBoxes);
        }
        // The upper of the two middle values.
        std::nth_element(variances.begin(), variances.begin() + landmarkCount, variances.end());
        *medianStdDev = std::sqrt(variances[landmarkCount]);
    }
    // One row of 68 two-channel points, the same layout that infer builds without averaging.
    return average.reshape(2, 1);
}

// Takes 68 rows of x and y and views them as two-channel points, because cv::transform applies the
// 2 x 3 matrix, shift included, across channels. The result has the shape of the input, which is
// left unchanged.
cv::Mat transformLandmarks(const cv::Mat& landmarks, const cv::Mat& transform)
{
    CHECK(landmarks.size() == landmarksSize);
    cv::Mat moved;
    cv::transform(landmarks.reshape(2, landmarkCount), moved, transform);
    return moved.reshape(landmarks.channels(), landmarks.rows);
}

// Gives the landmarks in the pixels of image. The spread exists just for the averaged path, hence
// the first check. With averaging the boxes reach beyond faceRect, so a face near the edge needs
// padImage to pass the bounds check in inferROI.
void DANV2Inference::infer(const cv::Mat& image, const cv::Rect& faceRect, cv::OutputArray landmarks,
                           bool firstStageOnly, bool padImage, bool useAveraging, bool usePyramidalResize,
                           float* medianStdDev)
{
    CHECK(medianStdDev == nullptr || useAveraging);
    cv::Mat output(1, landmarkCount, CV_32FC2);
    if (!useAveraging) {
        cv::Mat single;
        inferSingle(image, faceRect, single, firstStageOnly, padImage, usePyramidalResize);
        single.reshape(2, 1).copyTo(output);
    } else {
        output = averageLandmarksOverBoxes(
            faceRect,
            [&](const cv::Rect& box) {
                // Declared inside the lambda so that each box gets its own matrix.
                cv::Mat result;
                inferSingle(image, box, result, firstStageOnly, padImage, usePyramidalResize);
                return result;
            },
            medianStdDev);
    }
    // A vector receives a column of 68 points, other destinations a single row of 68; the values
    // are the same.
    if (landmarks.kind() == cv::_InputArray::STD_VECTOR)
        output.reshape(2, landmarkCount).copyTo(landmarks);
    else
        output.copyTo(landmarks);
}

// Without padding the face must lie fully inside the image. With padding the image is enlarged,
// the face is shifted along with it, and the shift is taken off the landmarks afterwards.
void DANV2Inference::inferSingle(const cv::Mat& image, const cv::Rect& faceRect, cv::Mat& landmarks,
                                 bool firstStageOnly, bool padImage, bool usePyramidalResize)
{
    if (!padImage) {
        inferROI(image, faceRect, landmarks, firstStageOnly, usePyramidalResize);
        return;
    }
    // The largest overshoot over the four edges, or 0 for a face inside. In a 640 x 480 image, a
    // 100 x 100 face at (-20, 410) sticks out 20 to the left and 30 below, so b = 30 and the face
    // moves to (10, 440) in a 700 x 540 image.
    const int b = std::max({0, -faceRect.x, -faceRect.y, faceRect.x + faceRect.width - image.cols,
                            faceRect.y + faceRect.height - image.rows});
    cv::Mat padded;
    cv::copyMakeBorder(image, padded, b, b, b, b, cv::BORDER_CONSTANT, padGrey);
    inferROI(padded, faceRect + cv::Point(b, b), landmarks, firstStageOnly, usePyramidalResize);
    // Scalar::all takes b off both x and y, which relies on inferROI returning two-channel points.
    landmarks -= cv::Scalar::all(b);
}

// Runs the networks on a square, non-empty face lying wholly inside an 8-bit three-channel image.
// Landmarks are worked out relative to the crop and moved to image coordinates at the end.
void DANV2Inference::inferROI(const cv::Mat& inputImage, const cv::Rect& faceRect, cv::Mat& landmarks,
                              bool firstStageOnly, bool usePyramidalResize)
{
    CHECK(!inputImage.empty());
    CHECK(inputImage.type() == CV_8UC3);
    CHECK(faceRect.width == faceRect.height) << faceRect.width << ' ' << faceRect.height;
    CHECK(faceRect == (faceRect & cv::Rect(0, 0, inputImage.cols, inputImage.rows))) << faceRect;
    CHECK(usePyramidalResize == true);
    CHECK(faceRect.width > 0) << "the face is empty";
    // A view into the image, not a copy, so its coordinates start at the corner of the face.
    const cv::Mat crop = inputImage(faceRect);
    CHECK(!net0.empty());
    const cv::Mat small = resizeImagePyramidal(crop, cv::Size(resolution0, resolution0), 0, 0, interpolation);
    net0.setInput(cv::dnn::blobFromImage(normalizeImage(small)), "Image");
    // The first stage answers in pixels of its resolution0 input; the factor turns them into crop
    // pixels. With a resolution of 112 and a face 224 wide it is 2.
    cv::Mat landmarksDetected =
        landmarksFromOutput(net0.forward(), meanShape0) * (static_cast<float>(faceRect.width) / resolution0);
    if (!firstStageOnly) {
        CHECK(!net1.empty());
        CHECK(resolution1 > 0);
        cv::Mat imageRoi1, heatmap, transform;
        prepareInputsForStage1(crop, landmarksDetected, meanShape1, resolution1, imageRoi1, heatmap, transform,
                               interpolation);
        CHECK(imageRoi1.cols == resolution1);
        CHECK(imageRoi1.rows == resolution1);
        net1.setInput(cv::dnn::blobFromImage(normalizeImage(imageRoi1)), "Image");
        net1.setInput(cv::dnn::blobFromImage(heatmap), "HeatMap");
        const cv::Mat refined = landmarksFromOutput(net1.forward(), meanShape1);
        cv::Mat inverse;
        // The refined points are in the aligned crop of the second stage, so the inverse transform
        // takes them back to the pixels of the face crop.
        cv::invertAffineTransform(transform, inverse);
        landmarksDetected = transformLandmarks(refined, inverse);
    }
    CHECK(landmarksDetected.type() == CV_32F);
    CHECK(landmarksDetected.size() == landmarksSize);
    // Moves from the crop to the image; the column views write through to landmarksDetected.
    landmarksDetected.col(0) += static_cast<float>(faceRect.x);
    landmarksDetected.col(1) += static_cast<float>(faceRect.y);
    landmarks = landmarksDetected.reshape(2, 1);
}

// Gives the whole face mesh that lies behind the second stage, with x and y in image pixels and z
// in the same scale. The landmarks must be 68 points in image pixels, for instance from infer. It
// throws when the second stage is absent or holds no mesh of the expected size.
std::vector<cv::Point3f> DANV2Inference::inferMeshPoints(const cv::Mat& image,
                                                         const std::vector<cv::Point2f>& landmarks)
{
    CHECK(!image.empty());
    CHECK(image.type() == CV_8UC3);
    CHECK_EQ(landmarks.size(), static_cast<size_t>(landmarkCount));
    if (net1.empty() || resolution1 <= 0)
        throw std::runtime_error("No refining landmark stage to read the face mesh with");
    // The refining stage picks its 68 points from the mesh; the layer it picks them from holds the whole mesh.
    const NetGraph& graph = net1.graph();
    // The mesh is found through the graph and not by a name of its own: it is the sole input of
    // the layer "offsets".
    const auto pick = graph.nameIndex.find("offsets");
    if (pick == graph.nameIndex.end() || graph.layers.at(pick->second).inputs.size() != 1)
        throw std::runtime_error("The refining landmark stage holds no face mesh");
    const LayerPin source = graph.layers.at(pick->second).inputs[0];
    std::string meshName = graph.layers.at(source.first).name;
    // An output other than the first is asked for as the layer name, a dot and its index, such as
    // "name.1".
    if (source.second != 0)
        meshName += "." + std::to_string(source.second);

    // Copies the caller's points, then views them as 68 rows of x and y as transformLandmarks
    // requires.
    cv::Mat points(landmarks, true);
    points = points.reshape(1, landmarkCount);
    cv::Mat roi, heatmap, transform;
    const SingleThreadScope singleThread;
    prepareInputsForStage1(image, points, meanShape1, resolution1, roi, heatmap, transform, interpolation);
    net1.setInput(cv::dnn::blobFromImage(normalizeImage(roi)), "Image");
    net1.setInput(cv::dnn::blobFromImage(heatmap), "HeatMap");
    // Both outputs come from one forward call, so the landmarks and the mesh belong to the same
    // input.
    const std::vector<cv::Mat> outputs = net1.forward(std::vector<std::string>{"offsets", meshName});
    if (outputs[1].total() != static_cast<size_t>(faceMeshPoints) * 3)
        throw std::runtime_error("The refining landmark stage's face mesh has " + std::to_string(outputs[1].total()) +
                                 " values, not " + std::to_string(faceMeshPoints * 3));
    const cv::Mat refined = landmarksFromOutput(outputs[0], meanShape1);
    const cv::Mat mesh = (outputs[1].isContinuous() ? outputs[1] : outputs[1].clone()).reshape(1, faceMeshPoints);
    CHECK_EQ(mesh.type(), CV_32F);

    // The mesh is in the model's own pixels; its 68 points are the stage's landmarks in the crop's.
    double along = 0, squared = 0;
    // Means of the same 68 points in both frames. With them taken off, the fit that follows has
    // just a scale left to find.
    cv::Point2d meshMiddle(0, 0), cropMiddle(0, 0);
    for (int i = 0; i < landmarkCount; ++i) {
        const float* m = mesh.ptr<float>(faceMeshPointOfLandmark[size_t(i)]);
        meshMiddle += cv::Point2d(m[0], m[1]) / landmarkCount;
        cropMiddle += cv::Point2d(refined.at<float>(i, 0), refined.at<float>(i, 1)) / landmarkCount;
    }
    // Sums for the least-squares scale s that brings s * a closest to b, which is sum(a.b) /
    // sum(a.a). Points at -1 and 1 matched to -2 and 2 give 4 / 2 = 2.
    for (int i = 0; i < landmarkCount; ++i) {
        const float* m = mesh.ptr<float>(faceMeshPointOfLandmark[size_t(i)]);
        const cv::Point2d a = cv::Point2d(m[0], m[1]) - meshMiddle;
        const cv::Point2d b = cv::Point2d(refined.at<float>(i, 0), refined.at<float>(i, 1)) - cropMiddle;
        along += a.dot(b);
        squared += a.dot(a);
    }
    // Written as negations so that NaN sums are refused too. A zero squared would divide by zero,
    // and a scale that is not positive would collapse or flip the mesh.
    if (!(squared > 0) || !(along > 0))
        throw std::runtime_error("The face mesh's points do not match the landmarks picked from them");
    const double toCrop = along / squared;
    cv::Mat transform64, inverse;
    transform.convertTo(transform64, CV_64F);
    cv::invertAffineTransform(transform64, inverse);
    // The determinant of the linear part is the square of the similarity's scale: an inverse that
    // enlarges twofold has determinant 4 and gives 2.
    const double toImage = std::sqrt(std::abs(cv::determinant(inverse.colRange(0, 2))));
    std::vector<cv::Point3f> out(faceMeshPoints);
    for (int i = 0; i < faceMeshPoints; ++i) {
        const float* m = mesh.ptr<float>(i);
        const double x = (m[0] - meshMiddle.x) * toCrop + cropMiddle.x;
        const double y = (m[1] - meshMiddle.y) * toCrop + cropMiddle.y;
        // x and y pass through the full inverse, rotation and shift included. Depth has no
        // counterpart in the 2D transform, so it takes just the two scale factors and stays
        // relative to the mesh's own zero.
        out[size_t(i)] = cv::Point3f(
            static_cast<float>(inverse.at<double>(0, 0) * x + inverse.at<double>(0, 1) * y + inverse.at<double>(0, 2)),
            static_cast<float>(inverse.at<double>(1, 0) * x + inverse.at<double>(1, 1) * y + inverse.at<double>(1, 2)),
            static_cast<float>(m[2] * toCrop * toImage));
    }
    return out;
}

// Rescales the confidences by how well the landmarks of the shifted boxes agree and drops faces
// not above the threshold. The faces must be square and non-empty, as infer requires. Kept faces,
// confidences and landmarks stay in step by index.
void filterFacesByLandmarkConsistency(DANV2Inference& network, const cv::Mat& image, std::vector<cv::Rect>& faces,
                                      std::vector<float>& confidences, float threshold, std::vector<cv::Mat>* landmarks)
{
    CHECK_EQ(faces.size(), confidences.size());
    if (landmarks)
        landmarks->clear();
    std::vector<cv::Rect> keptFaces;
    std::vector<float> keptConfidences;
    for (size_t i = 0; i < faces.size(); ++i) {
        cv::Mat points;
        float spread = 0;
        network.infer(image, faces[i], points, true, true, true, true, &spread);
        // A spread of 0.015 leaves the confidence about as it was, 0.03 halves it and 0.0075
        // doubles it, so the result can exceed 1. The small term avoids a division by zero when
        // the boxes agree exactly.
        const float confidence = confidences[i] * 0.015f / (spread + 0.000001f);
        if (confidence > threshold) {
            keptFaces.push_back(faces[i]);
            keptConfidences.push_back(confidence);
            if (landmarks)
                landmarks->push_back(points.reshape(2, landmarkCount));
        }
    }
    // Replaced after the loop, so an exception from infer leaves both input vectors as they were,
    // though landmarks has been cleared by then.
    faces = std::move(keptFaces);
    confidences = std::move(keptConfidences);
}

// canonicalLandmarks are the places the points should take in the crop, in its pixels. The
// returned transform leads from image to crop, so mapping crop points back needs its inverse.
// Areas outside the image turn grey.
void getLandmarksROI(const cv::Mat& image, const cv::Mat& landmarks, const cv::Mat& canonicalLandmarks, int resolution,
                     cv::Mat& crop, cv::Mat& transform, int interpolation)
{
    transform = estimateAffineTransform(landmarks, canonicalLandmarks, false);
    crop = applySimilarityToImage(image, transform, cv::Size(resolution, resolution), cv::Scalar(127, 127, 127, 0),
                                  interpolation);
}

void cropAlongTemplate(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, const cv::Mat& canonicLandmarks,
                       int resolution, cv::Mat& crop, cv::Mat& transform)
{
    CHECK(!canonicLandmarks.empty());
    CHECK(static_cast<int>(landmarks.size()) == canonicLandmarks.rows);
    CHECK(!image.empty());
    CHECK(image.type() == CV_8UC3);
    // Wraps the vector's memory as rows of x and y without copying. The const_cast serves the
    // constructor, which takes a non-const pointer; the matrix is meant for reading and must not
    // outlive landmarks.
    const cv::Mat points(static_cast<int>(landmarks.size()), 2, CV_32F, const_cast<cv::Point2f*>(landmarks.data()));
    getLandmarksROI(image, points, canonicLandmarks, resolution, crop, transform, cv::INTER_CUBIC);
}

// Mirroring swaps left and right, so a point must also take the number of its counterpart. With
// width 100, point 0 at x = 30 is written as point 16 at x = 70, while points 27 to 30 keep their
// numbers.
void mirrorLandmarks(const cv::Mat& landmarks, int width, cv::Mat& mirrored)
{
    static constexpr std::array<unsigned, landmarkCount> indices{
        16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  0,  26, 25, 24, 23, 22, 21,
        20, 19, 18, 17, 27, 28, 29, 30, 35, 34, 33, 32, 31, 45, 44, 43, 42, 47, 46, 39, 38, 37, 36,
        41, 40, 54, 53, 52, 51, 50, 49, 48, 59, 58, 57, 56, 55, 64, 63, 62, 61, 60, 67, 66, 65};
    CHECK(landmarks.size() == landmarksSize);
    CHECK_EQ(landmarks.type(), CV_32FC1);
    // Existing storage of the right size and type is reused, so mirrored must not share memory
    // with landmarks: row 16 would be overwritten before it is read.
    mirrored.create(landmarkCount, 2, landmarks.type());
    for (int i = 0; i < landmarkCount; ++i) {
        mirrored.at<float>(static_cast<int>(indices[i]), 0) = static_cast<float>(width) - landmarks.at<float>(i, 0);
        mirrored.at<float>(static_cast<int>(indices[i]), 1) = landmarks.at<float>(i, 1);
    }
}

// Draws into image itself, with the landmarks in its pixels. The numbers are the zero-based point
// indices.
void drawLandmarks(cv::Mat& image, const cv::Mat& landmarks, const cv::Scalar& colour, bool drawNumbers,
                   double fontScale)
{
    CHECK_EQ(landmarks.depth(), CV_32F);
    // Accepts both 68 rows of x and y and a row of 68 two-channel points, the form infer gives.
    const cv::Mat points = landmarks.reshape(1, landmarkCount);
    for (int i = 0; i < landmarkCount; ++i) {
        const cv::Point p(static_cast<int>(std::nearbyint(points.at<float>(i, 0))),
                          static_cast<int>(std::nearbyint(points.at<float>(i, 1))));
        cv::circle(image, p, 1, colour, 1, cv::LINE_8);
        if (drawNumbers)
            cv::putText(image, std::to_string(i), p, cv::FONT_HERSHEY_SIMPLEX, fontScale, colour, 1, cv::LINE_8);
    }
}

} // namespace vendrill
