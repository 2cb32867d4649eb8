#include "face_analysis/Relighting.h"

#include "base/Check.h"
#include "base/Filenames.h"
#include "base/Strings.h"
#include "engine/ImageNetworks.h"
#include "rgbd_utils/SingleThread.h"
#include "utils/utils2d.h"

#include <opencv2/imgproc.hpp>

namespace vendrill {

void relightPortrait(cv::Mat& image)
{
    CHECK_EQ(image.type(), CV_8UC3);
    const cv::Size networkSize(256, 256);
    cv::Mat small;
    resizeImagePyramidalIfNecessary(image, small, networkSize);
    cv::Mat relit;
    {
        // The network's kernels split their own work; its loops stay on this thread.
        const SerialLoopsScope serialLoops;
        mxnet_relight_portrait(pathJoin(filenames::relightingFolder, filenames::relightingSmallNetFilename),
                               small.isContinuous() ? small : small.clone(), relit, nullptr);
    }
    CHECK(relit.size() == networkSize && relit.type() == CV_8UC3) << "the relighting network gave no picture";
    // Only the change the network made is carried over, so the picture keeps its own detail.
    cv::Mat relitValues, smallValues, change;
    relit.convertTo(relitValues, CV_32FC3);
    small.convertTo(smallValues, CV_32FC3);
    cv::subtract(relitValues, smallValues, change);
    cv::Mat enlarged;
    resizeImagePyramidalIfNecessary(change, enlarged, image.size());
    cv::Mat values;
    image.convertTo(values, CV_32FC3);
    values += enlarged;
    // Rounded to nearest, halves to even, and clamped to the 8-bit range.
    values.convertTo(image, CV_8UC3);
}

} // namespace vendrill
