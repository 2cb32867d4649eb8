#include "diagnostic_windows/windows.h"

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace {

constexpr int restartKey = 'r';
constexpr float largestShownSide = 800;

struct TracingState {
    bool drawing = false;
    std::vector<cv::Point>* contour;
    cv::Mat canvas;
    std::string windowName;
};

void record(TracingState& state, int x, int y)
{
    state.contour->emplace_back(x, y);
    cv::circle(state.canvas, {x, y}, 1, cv::Scalar(255, 0, 0), cv::FILLED, cv::LINE_8);
    cv::imshow(state.windowName, state.canvas);
}

void onMouse(int event, int x, int y, int, void* userData)
{
    TracingState& state = *static_cast<TracingState*>(userData);
    if (event == cv::EVENT_LBUTTONDOWN) {
        state.drawing = true;
        record(state, x, y);
    } else if (event == cv::EVENT_LBUTTONUP) {
        state.drawing = false;
    } else if (state.drawing) {
        record(state, x, y);
    }
}

} // namespace

void markContourByUser(const cv::Mat& image, std::vector<cv::Point>& contour, const std::string& windowName)
{
    contour.clear();
    TracingState state{false, &contour, image.clone(), windowName};
    cv::namedWindow(windowName, cv::WINDOW_NORMAL);
    cv::setMouseCallback(windowName, onMouse, &state);
    cv::imshow(windowName, state.canvas);
    while (cv::waitKey(0) == restartKey) {
        state.canvas = image.clone();
        contour.clear();
    }
    cv::destroyWindow(windowName);
    CV_Assert(!contour.empty());
}

void imshowScaled(const std::string& windowName, const cv::Mat& image)
{
    const float factor = largestShownSide / static_cast<float>(std::max(image.rows, image.cols));
    cv::Mat shown = image;
    if (factor < 1)
        cv::resize(image, shown, cv::Size(), factor, factor, cv::INTER_LINEAR);
    cv::imshow(windowName, shown);
}
