#include "head_pipeline/HeadCrop.h"

#include "HeadRun.h"

#include "head_pipeline/SmileRemoval.h"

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
    const FaceCropAlignment alignment = alignFaceCrop(landmarks, parameters.cylinderParams.roiSize);
    if (smileRemoval) {
        const cv::Mat cropLandmarks = alignment.cropLandmarks();
        if (cropFaceSmiles(cropLandmarks)) {
            repaintSmile(run.faceCrop, cropLandmarks, *smileRemoval);
            removeTeethBetweenLips(run.faceCrop, cropLandmarks);
        }
    }
    removeCropLighting(run);
    const cv::Matx23d m(alignment.similarity);
    HeadCrop crop;
    crop.image = run.faceCrop;
    crop.scale = std::hypot(m(0, 0), m(1, 0));
    crop.place = [m, rows = alignment.rows](cv::Point2f p) {
        const double x = m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2), y = m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2);
        return cv::Point2f(static_cast<float>(x), rows.fromAligned(static_cast<float>(y)));
    };
    return crop;
}

} // namespace vendrill
