#pragma once

// The 68 landmarks of a face rectangle by a cascade of regression-tree forests. Landmarks are whole pixels of the
// image passed in, in the common 68-point order (0-16 jaw, 17-26 brows, 27-35 nose, 36-47 eyes, 48-67 mouth). A face
// rectangle (x, y, w, h) spans the pixels x to x + w and y to y + h, both ends included.

#include "base/Types.h"

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vendrill {
namespace cascade {
class shape_predictor;
}

/// The built-in 68-landmark model, embedded in the library.
const unsigned char* get_file_shape_predictor_68_face_landmarks_dat(unsigned int& size);

/// One thread at a time: detection keeps a grey copy of the last image and the predictor's tracking memory.
class FaceAligner {
public:
    /// The built-in model.
    FaceAligner();
    /// A model file. Throws `cascade::serialization_error` when it cannot be opened or read.
    explicit FaceAligner(const std::string& path);
    /// A model in memory (copied). Throws `cascade::serialization_error` when it does not hold a model.
    FaceAligner(const void* data, int size);
    /// Borrows the predictor of another aligner (`getShapePredictor`), which must outlive this one; the two share
    /// its tracking memory.
    explicit FaceAligner(void* predictor);
    ~FaceAligner();
    FaceAligner(const FaceAligner&) = delete;
    FaceAligner& operator=(const FaceAligner&) = delete;

    const void* getShapePredictor() const;

    /// `pixels` are 8-bit BGR rows of exactly 3 x `width` bytes. `tracking` starts from the shape found for the
    /// previous rectangle; `rectangles` of 2 to 16 averages that many predictions on the rectangle with its edges
    /// moved out by 12 pixels in every combination, below 2 makes one prediction. Throws on more than 16 rectangles,
    /// an empty rectangle or a null image.
    void detectLandmarks(const unsigned char* pixels, int width, int height, int x, int y, int w, int h,
                         std::vector<std::pair<float, float>>& landmarks, bool tracking, int rectangles) const;
    /// The same on an 8-bit BGR image (any row step); throws on another type.
    void detectLandmarks(const cv::Mat& image, const cv::Rect& face, std::vector<cv::Point2f>& landmarks, bool tracking,
                         int rectangles) const;
    /// For an image as the camera held in `orientation` took it: the face is searched upright, without tracking,
    /// and the landmarks are given back in pixels of `image`.
    void detectLandmarks(const cv::Mat& image, const cv::Rect& face, const DeviceOrientation& orientation,
                         std::vector<cv::Point>& landmarks) const;

private:
    void detect(const unsigned char* pixels, size_t step, int width, int height, const cv::Rect& face,
                std::vector<std::pair<float, float>>& landmarks, bool tracking, int rectangles) const;

    std::unique_ptr<cascade::shape_predictor> owned_;
    cascade::shape_predictor* predictor_ = nullptr;
    std::unique_ptr<cv::Mat> greyImage_;
};

} // namespace vendrill
