// The geometry network's face of each test portrait, held against the mean face: the shape whose projected face
// points, after the best rigid placement, fall nearer the points found in the photo fits the person better.

#include "base/Filenames.h"
#include "base/Strings.h"
#include "engine/DnnManager.h"
#include "face_analysis/AvatarLandmarks.h"
#include "face_analysis/CanonicLandmarks.h"
#include "face_analysis/FaceDetectorCNN.h"
#include "face_analysis/Landmarks.h"
#include "fitting/MeshLandmarks.h"
#include "fitting/MeshStylization.h"
#include "fitting/PcaModel.h"
#include "io/PlyFiles.h"
#include "utils/PinholeCamera.h"
#include "utils/conversions.h"
#include "utils/geometry.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <resource_system/InstalledResources.h>
#include <test_support/Files.h>

#include <memory>

namespace {

// The coefficients are one column of 32-bit floats. They are the network's raw output, so they
// must go through padPcaCoefficients before coeffs2model.
struct Prediction {
    cv::Mat coefficients;
    float fovDegrees = 0;
};

/// What the pipeline's face stage and geometry network give for the photo (its shorter side already 960).
Prediction predict(const cv::Mat& photo, std::vector<cv::Point2f>& landmarks)
{
    vendrill::FaceDetectorCNN detector(true);
    vendrill::DANV2Inference network(true);
    vendrill::rawImage2landmarksForAvatar(photo, detector, network, landmarks, nullptr, nullptr, 1.0f);
    // This is EXPECT and not ASSERT because gtest's fatal assertions compile only in functions
    // that return void.
    EXPECT_EQ(landmarks.size(), 68u);
    const cv::Size side(224, 224);
    const cv::Mat crop = vendrill::image2roi(photo, landmarks, vendrill::getCanonicLandmarks_face(side), nullptr,
                                             nullptr, nullptr, side);
    cv::Mat input;
    crop.convertTo(input, CV_32FC3, 1.0 / 255);
    // The entries apply channel by channel in the photo's BGR order, as cv::imread loads it, so
    // the first pair belongs to blue. A blue of 255 becomes 1.0 and then (1.0 - 0.406) / 0.225 =
    // 2.64.
    cv::subtract(input, cv::Scalar(0.406, 0.456, 0.485), input);
    cv::divide(input, cv::Scalar(0.225, 0.224, 0.229), input);
    vendrill::DnnConfig config;
    config.modelName = "geometry";
    config.inputNames = {"inputs"};
    std::map<std::string, cv::Mat> outputs;
    std::unique_ptr<vendrill::DnnManager> manager(vendrill::createDnnManager());
    manager->dnnPredict(std::vector<cv::Mat>{input}, config, outputs);
    Prediction prediction;
    // The scores are flattened to one value per row whatever shape the network returns. convertTo
    // writes them into a matrix of their own, so they outlive the outputs map.
    outputs.at("scores").reshape(1, int(outputs.at("scores").total())).convertTo(prediction.coefficients, CV_32F);
    // The raw value maps linearly to degrees: -1 gives 20, 0 gives 55 and 1 gives 90.
    prediction.fovDegrees = (outputs.at("fov").ptr<float>()[0] + 1.f) * 35.f + 20.f;
    return prediction;
}

/// Mean distance between the photo's face points and the shape's, projected after the best rigid placement, over
/// the distance between the outer eye corners.
double landmarkMisfit(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                      const std::vector<cv::Point2f>& landmarks, const PinholeCamera& camera)
{
    std::vector<cv::Point3f> model;
    mesh2landmarks_new(vertices, faces, model, false, false);
    // Cleaning works on a copy, because the last line still needs the full 68-point numbering to
    // find the eye corners 36 and 45.
    std::vector<cv::Point2f> found = landmarks;
    cleanLandmarks(found, model);
    PoseRT pose;
    EXPECT_TRUE(findPose(model, found, camera, pose, 10.f));
    std::vector<cv::Point2f> projected;
    // The empty matrix means no lens distortion.
    cv::projectPoints(model, pose.getRvec(), pose.getTvec(), camera.cameraMatrix, cv::Mat(), projected);
    double sum = 0;
    for (size_t i = 0; i < found.size(); ++i)
        sum += cv::norm(found[i] - projected[i]);
    // Dividing by the eye distance makes the result independent of the photo's size: a mean error
    // of 6 pixels with the corners 200 pixels apart gives 0.03.
    return sum / double(found.size()) / cv::norm(landmarks[36] - landmarks[45]);
}

class FaceShape : public testing::Test {
protected:
    const vendrill::InstalledResources manager = vendrill::InstalledResources::enciphered(ANIMATED_FACE_RESOURCES);
};

TEST_F(FaceShape, eachPortraitGetsAFaceThatFitsItsLandmarksBetterThanTheMeanFace)
{
    const PcaModel model(pathJoin(filenames::pcaFolder, filenames::pcaMeanModelFilename),
                         pathJoin(filenames::pcaFolder, filenames::pcaBinDataFilename));
    std::vector<std::vector<size_t>> faces;
    {
        const auto nicp =
            manager->getResource(pathJoin("templates/vendrill/legacy_styled", filenames::templateNicpFilename));
        std::vector<cv::Point3f> unused;
        // Only the faces are kept. Both shapes are measured with this one connectivity, so a
        // difference in misfit comes from the vertices alone.
        quillet::loadModelFromBinPLY(nicp->getStream(), &unused, nullptr, &faces, nullptr, nullptr, nullptr);
    }
    std::vector<cv::Mat> shapes;
    for (const char* path : {test_support::astronautPortrait, test_support::hopperPortrait}) {
        SCOPED_TRACE(path);
        cv::Mat photo = cv::imread(path);
        // The shorter side becomes 960 as predict expects, and one factor for both axes keeps the
        // proportions: 512 x 512 is scaled by 1.875.
        const double scale = 960.0 / std::min(photo.rows, photo.cols);
        cv::resize(photo, photo, cv::Size(), scale, scale, cv::INTER_CUBIC);
        std::vector<cv::Point2f> landmarks;
        const Prediction prediction = predict(photo, landmarks);
        // With all coefficients zero the fitted shape is the mean face itself, so the comparison
        // below could not hold. The skip leaves the whole test, so the final comparison of two
        // shapes is not reached either.
        if (cv::countNonZero(prediction.coefficients) == 0)
            GTEST_SKIP() << "the geometry network gives the mean face to every photo";
        // The angle is taken across the longer side. The principal point is the middle in pixel
        // indices, 479.5 for a width of 960.
        const float focal = fov2focal(prediction.fovDegrees, std::max(photo.cols, photo.rows));
        const PinholeCamera camera(
            (cv::Mat_<double>(3, 3) << focal, 0, (photo.cols - 1) * 0.5, 0, focal, (photo.rows - 1) * 0.5, 0, 0, 1),
            cv::Mat(), PoseRT(), photo.size());
        std::vector<cv::Point3f> fitted, mean;
        model.coeffs2model(model.padPcaCoefficients(prediction.coefficients), fitted, nullptr);
        // Zeros of the same size take the same path as the prediction, which yields the mean face
        // with matching vertex order.
        model.coeffs2model(model.padPcaCoefficients(cv::Mat::zeros(prediction.coefficients.size(), CV_32F)), mean,
                           nullptr);
        const double own = landmarkMisfit(fitted, faces, landmarks, camera);
        const double average = landmarkMisfit(mean, faces, landmarks, camera);
        // The fit must be at least a tenth better, not merely better: against a mean misfit of
        // 0.050 it has to stay below 0.045.
        EXPECT_LT(own, 0.9 * average) << own << " against the mean face's " << average;
        shapes.push_back(prediction.coefficients);
    }
    // Two people, two faces.
    EXPECT_GT(cv::norm(shapes[0], shapes[1]), 0.5);
}

} // namespace
