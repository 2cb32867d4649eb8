#pragma once

// dlib's face detector and 68-point predictor: the reference our landmarks are measured against.

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv/cv_image.h>
#include <opencv2/core.hpp>

#include <vector>

namespace vendrill {

using Points = std::vector<cv::Point2f>;

/// The landmarks of the largest face dlib finds; none when it finds no face.
inline Points referenceLandmarks(const cv::Mat& image)
{
    static dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    static dlib::shape_predictor predictor = [] {
        dlib::shape_predictor loaded;
        dlib::deserialize(DLIB_SHAPE_PREDICTOR) >> loaded;
        return loaded;
    }();
    const dlib::cv_image<dlib::bgr_pixel> view(cvIplImage(image));
    const std::vector<dlib::rectangle> faces = detector(view);
    if (faces.empty())
        return {};
    const auto largest =
        std::max_element(faces.begin(), faces.end(), [](const auto& a, const auto& b) { return a.area() < b.area(); });
    const dlib::full_object_detection shape = predictor(view, *largest);
    Points points;
    for (unsigned i = 0; i < shape.num_parts(); ++i)
        points.emplace_back(static_cast<float>(shape.part(i).x()), static_cast<float>(shape.part(i).y()));
    return points;
}

inline /// Mean distance over the inner 51 points (brows, nose, eyes, mouth), in outer-eye distances of `reference`.
    double
    innerError(const Points& ours, const Points& reference)
{
    double sum = 0;
    for (int i = 17; i < 68; ++i)
        sum += cv::norm(ours[i] - reference[i]);
    return sum / 51 / cv::norm(reference[36] - reference[45]);
}

} // namespace vendrill
