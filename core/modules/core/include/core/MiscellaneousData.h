#pragma once

#include "utils/PoseRT.h"

#include <opencv2/core/types.hpp>

namespace vendrill {

/// Extra values of one scan. The first three are stored in the dataset's "miscellaneous_data.json" under their
/// field names; the point and the pose are not stored.
struct MiscellaneousData {
    MiscellaneousData(bool useBaseFace, float modelHeight, float colorTemperatureScale, cv::Point3f extraPoint)
        : useBaseFace(useBaseFace), modelHeight(modelHeight), colorTemperatureScale(colorTemperatureScale),
          extraPoint(extraPoint)
    {}

    bool useBaseFace;
    float modelHeight;
    float colorTemperatureScale;
    cv::Point3f extraPoint;
    PoseRT extraPose; ///< the identity
};

} // namespace vendrill
