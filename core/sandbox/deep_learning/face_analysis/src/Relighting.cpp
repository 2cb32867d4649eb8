#include "face_analysis/Relighting.h"

#include "base/Check.h"
#include "base/Filenames.h"
#include "base/Strings.h"
#include "engine/ImageNetworks.h"
#include "rgbd_utils/SingleThread.h"

#include <opencv2/imgproc.hpp>

namespace vendrill {

void relightPortrait(cv::Mat& image)
{
    CHECK_EQ(image.type(), CV_8UC3);
    const cv::Size networkSize(256, 256);
    cv::Mat small;
    if (image.size() == networkSize)
        small = image.clone();
    else
        cv::resize(image, small, networkSize, 0, 0, cv::INTER_AREA);
    cv::Mat relit;
    {
        // One network pass on this thread alone; other threads keep their parallel loops.
        const SingleThreadScope singleThread;
        mxnet_relight_portrait(pathJoin(filenames::relightingFolder, filenames::relightingSmallNetFilename), small,
                               relit, nullptr);
    }
    CHECK(relit.size() == networkSize && relit.type() == CV_8UC3) << "the relighting network gave no picture";
    if (image.size() == networkSize) {
        image = relit;
        return;
    }
    cv::Mat change;
    cv::subtract(relit, small, change, cv::noArray(), CV_16SC3);
    cv::resize(change, change, image.size(), 0, 0, cv::INTER_LINEAR);
    cv::add(image, change, image, cv::noArray(), CV_8UC3);
}

} // namespace vendrill
