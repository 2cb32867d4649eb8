#include "facial_motion_capture/FrameOrientation.h"

#include <gmock/gmock.h>

namespace {

using vendrill::FrameOrientation;

/// A 6 x 4 frame (width x height) whose every pixel holds its own index, so any turn or mirror shows.
cv::Mat numberedFrame()
{
    cv::Mat frame(4, 6, CV_8UC3);
    for (int y = 0; y < frame.rows; ++y)
        for (int x = 0; x < frame.cols; ++x)
            frame.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(y * frame.cols + x), 0, 0);
    return frame;
}

TEST(FrameOrientation, TurnsAndMirrorsTrulyAndMapsPointsBack)
{
    struct Case {
        FrameOrientation orientation;
        cv::Size upright;
        // Where the original top-left pixel ends up.
        cv::Point topLeftGoesTo;
    };
    const std::vector<Case> cases = {
        {{0, false, false}, {6, 4}, {0, 0}},   {{45, false, false}, {6, 4}, {0, 0}},
        {{90, false, false}, {4, 6}, {3, 0}},  {{180, false, false}, {6, 4}, {5, 3}},
        {{270, false, false}, {4, 6}, {0, 5}}, {{0, true, false}, {6, 4}, {5, 0}},
        {{0, false, true}, {6, 4}, {0, 3}},    {{90, true, true}, {4, 6}, {0, 5}},
    };
    const cv::Mat frame = numberedFrame();
    const cv::Mat before = frame.clone();
    for (const Case& c : cases) {
        const cv::Mat upright = vendrill::orientFrame(frame, c.orientation);
        ASSERT_EQ(upright.size(), c.upright) << c.orientation.rotationAngle;
        EXPECT_EQ(upright.at<cv::Vec3b>(c.topLeftGoesTo)[0], 0) << c.orientation.rotationAngle;
        // Every upright pixel maps back to the original pixel it came from.
        for (int y = 0; y < upright.rows; ++y)
            for (int x = 0; x < upright.cols; ++x) {
                const cv::Point2f back =
                    vendrill::toOriginalFrame(cv::Point2f(float(x), float(y)), frame.size(), c.orientation);
                ASSERT_EQ(upright.at<cv::Vec3b>(y, x), frame.at<cv::Vec3b>(cv::Point(back)))
                    << c.orientation.rotationAngle << " " << c.orientation.horizontalMirror << " at " << x << ", " << y;
            }
    }
    EXPECT_EQ(cv::norm(frame, before, cv::NORM_INF), 0) << "the caller's pixels stay as they were";

    // Turning by 90 and by 270 give different frames, and 180 is no mirror.
    EXPECT_GT(cv::norm(vendrill::orientFrame(frame, {90}), vendrill::orientFrame(frame, {270}), cv::NORM_INF), 0);
    EXPECT_GT(cv::norm(vendrill::orientFrame(frame, {180}), vendrill::orientFrame(frame, {0, true}), cv::NORM_INF), 0);
}

TEST(FrameOrientation, UprightFramesShareThePixels)
{
    const cv::Mat frame = numberedFrame();
    EXPECT_EQ(vendrill::orientFrame(frame, {}).data, frame.data);
    EXPECT_NE(vendrill::orientFrame(frame, {0, true}).data, frame.data);
}

} // namespace
