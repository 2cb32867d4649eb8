#include "head_pipeline/HeadCrop.h"

#include "HeadRun.h"

#include "head_pipeline/SmileRemoval.h"

#include "face_analysis/CanonicLandmarks.h"
#include "utils/geometry.h"

#include <cmath>

namespace vendrill {

HeadCrop cutHeadCrop(const cv::Mat& photo, const std::vector<cv::Point2f>& landmarks, bool relit,
                     const fvec<net_layer>* smileRemoval)
{
    // The smile is removed here with the caller's network, which the run's own cache would load and drop per crop.
    HeadPipelineParameters parameters;
    parameters.removeSmile = false;
    parameters.removeLighting = relit;
    HeadRun run(parameters, "", "", nullptr);
    run.photo = photo;
    run.detectedLandmarks2d = landmarks;
    cutFaceCrop(run);

    // The places follow the crop's own alignment and rows.
    const cv::Size size = parameters.cylinderParams.roiSize;
    const cv::Mat canonic = getCanonicLandmarks_head(size);
    const cv::Mat similarity = estimateAffineTransform(landmarks, canonic, false);
    cv::Mat aligned;
    cv::transform(cv::Mat(landmarks).reshape(2), aligned, similarity);
    aligned.convertTo(aligned, CV_32FC2);
    const FaceRows rows = registeredFaceRows(aligned, canonic, size.height);
    if (smileRemoval) {
        cv::Mat cropLandmarks = aligned.clone();
        for (int k = 0; k < cropLandmarks.rows; ++k) {
            float& y = cropLandmarks.at<cv::Vec2f>(k)[1];
            y = rows.fromAligned(y);
        }
        if (cropFaceSmiles(cropLandmarks))
            repaintSmile(run.faceCrop, cropLandmarks, *smileRemoval);
    }
    removeCropLighting(run);
    const cv::Matx23d m(similarity);
    HeadCrop crop;
    crop.image = run.faceCrop;
    crop.scale = std::hypot(m(0, 0), m(1, 0));
    crop.place = [m, rows](cv::Point2f p) {
        const double x = m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2), y = m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2);
        return cv::Point2f(static_cast<float>(x), rows.fromAligned(static_cast<float>(y)));
    };
    return crop;
}

} // namespace vendrill
