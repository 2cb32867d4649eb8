/*
 * Runs a neural network over a colour image and turns its output rows into pixel boxes, dropping
 * those that are too weak, too small or too far outside. The single-face methods build on detect:
 * one takes the highest confidence, the other the box that best continues an earlier face. The
 * network must be loaded, by a constructor or by loadResources, before any of them is called.
 */
#include "face_analysis/FaceDetectorCNN.h"

#include "NetworkResources.h"
#include "base/Check.h"
#include "base/Filenames.h"
#include "base/Strings.h"
#include "faces/TrackFace.h"
#include "utils/utils2d.h"

#include <opencv2/dnn.hpp>

namespace vendrill {
namespace {

constexpr int detectorSide = 300;
const cv::Scalar detectorMean(104, 177, 123, 0);
// Values 3 to 6 of a row are the left, top, right and bottom edges as fractions of the image size;
// value 2 is the confidence.
constexpr int valuesPerDetection = 7;

} // namespace

// With load false the network stays empty, and detect fails its check until loadResources has run.
FaceDetectorCNN::FaceDetectorCNN(bool load)
{
    if (load)
        loadResources();
}

FaceDetectorCNN::FaceDetectorCNN(const std::string& resourceName)
    : net(face_analysis::readNetworkResource(resourceName))
{}

void FaceDetectorCNN::loadResources()
{
    net = FaceDetectorCNN(pathJoin(filenames::faceAnalysisResourcesFolder, filenames::fdModelBinary)).net;
}

void FaceDetectorCNN::detect(const cv::Mat& image, std::vector<cv::Rect>& faces, std::vector<float>* confidences,
                             const FaceDetectorCNNParams& params)
{
    faces.clear();
    if (confidences)
        confidences->clear();
    CHECK(!net.empty()) << "The face detector is not loaded";
    CHECK_EQ(image.type(), CV_8UC3);
    // The image is stretched to the square input without cropping, so its proportions may change.
    // Scaling the fractions by width and height separately undoes this. The channels are not
    // swapped, so the means apply in the image's own channel order.
    const cv::Mat blob =
        cv::dnn::blobFromImage(image, 1.0, cv::Size(detectorSide, detectorSide), detectorMean, false, false);
    net.setInput(blob, "data");
    const cv::Mat detectionMat = net.forward("detection_out");
    CHECK_EQ(detectionMat.dims, 4);
    CHECK_EQ(detectionMat.type(), CV_32FC1);
    CHECK_EQ(detectionMat.size[3], valuesPerDetection) << "detections must have seven values";
    const auto W = static_cast<float>(image.cols), H = static_cast<float>(image.rows);
    const float* rows = detectionMat.ptr<float>();
    for (int g = 0; g < detectionMat.size[2]; ++g) {
        const float* v = rows + static_cast<size_t>(g) * valuesPerDetection;
        const float confidence = v[2];
        if (params.confidenceThreshold > confidence)
            continue;
        const int x1 = static_cast<int>(v[3] * W), y1 = static_cast<int>(v[4] * H);
        const int x2 = static_cast<int>(v[5] * W), y2 = static_cast<int>(v[6] * H);
        const int width = x2 - x1, height = y2 - y1;
        if (!(x1 < W && y1 < H))
            continue;
        // A positive minRelativeSize also drops boxes of zero or negative width or height, before
        // the division by their area below.
        if (params.minRelativeSize > height / H || params.minRelativeSize > width / W)
            continue;
        // Cut only at the right and bottom: a box that starts outside on the left or top counts that part as inside.
        const int inside = (std::min(image.cols, x2) - x1) * (std::min(image.rows, y2) - y1);
        // In an image 100 wide and high, a box from x 80 to 120 and y 10 to 50 has 20 * 40 = 800
        // of its 1600 pixels inside, a fraction of 0.5.
        if (params.minInsideFraction > static_cast<float>(inside) / static_cast<float>(width * height))
            continue;
        faces.emplace_back(x1, y1, width, height);
        if (confidences)
            confidences->push_back(confidence);
    }
    // Squaring comes after the filters, which thus judge the network's own box, and replaces boxes
    // in place, so faces and confidences still match by index.
    if (params.squareRects)
        for (auto& face : faces)
            face = rect2square(face);
}

bool FaceDetectorCNN::detectConfidentFace(const cv::Mat& image, cv::Rect& face, float* confidence,
                                          const FaceDetectorCNNParams& params)
{
    std::vector<cv::Rect> faces;
    std::vector<float> confidences;
    detect(image, faces, &confidences, params);
    if (faces.empty()) {
        face = cv::Rect();
        return false;
    }
    // The rows are not assumed to be sorted, hence the search for the maximum; of equal
    // confidences the first wins.
    const size_t best = std::max_element(confidences.begin(), confidences.end()) - confidences.begin();
    face = faces[best];
    if (confidence)
        *confidence = confidences[best];
    return true;
}

bool FaceDetectorCNN::trackFace(const cv::Mat& image, const cv::Rect& previousFace, cv::Rect& face, float* confidence,
                                const FaceDetectorCNNParams& params)
{
    std::vector<cv::Rect> faces;
    std::vector<float> confidences;
    detect(image, faces, &confidences, params);
    return vendrill::trackFace(previousFace, faces, face, &confidences, confidence, params.minTrackOverlap);
}

} // namespace vendrill
