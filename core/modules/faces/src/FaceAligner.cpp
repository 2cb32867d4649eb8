/*
 * Finds face landmarks by turning a BGR picture into grey and running a cascade predictor on the
 * face rectangle. A predictor is either read from a stream (built-in bytes, a file or memory) and
 * owned, or borrowed from another aligner. The public overloads for raw pixels and for matrices
 * meet in `detect`, which checks the input, refreshes the grey copy and picks a single or an
 * averaged prediction. The overload with an orientation turns picture and rectangle upright, goes
 * through the matrix overload and maps the points back.
 */
#include "faces/FaceAligner.h"

#include "faces/ShapePredictor.h"

#include "base/Check.h"
#include "utils/utils2d.h"

#include <cmath>
#include <fstream>
#include <streambuf>

namespace vendrill {
namespace {

/// A read-only stream buffer over a block of memory, so the built-in model is read without a copy.
class membuf : public std::streambuf {
public:
    // The bytes must outlive the buffer. The cast only satisfies the pointer type of `setg`: no
    // put area is set, so nothing is written through it. Reading past the end reports end of file,
    // and seeking is not supported.
    membuf(const unsigned char* data, size_t size)
    {
        char* begin = const_cast<char*>(reinterpret_cast<const char*>(data));
        setg(begin, begin, begin + size);
    }
};

std::unique_ptr<cascade::shape_predictor> readPredictor(std::istream& in)
{
    auto predictor = std::make_unique<cascade::shape_predictor>();
    // Found through the namespace of its argument. If it throws, the half-made predictor is freed
    // on the way out.
    deserialize(*predictor, in);
    return predictor;
}

std::unique_ptr<cascade::shape_predictor> builtInPredictor()
{
    unsigned int size = 0;
    const unsigned char* data = get_file_shape_predictor_68_face_landmarks_dat(size);
    // Declared before the stream, which keeps a pointer to it, so that it is destroyed after the
    // stream.
    membuf buffer(data, size);
    std::istream in(&buffer);
    return readPredictor(in);
}

std::unique_ptr<cascade::shape_predictor> filePredictor(const std::string& path)
{
    // Binary mode keeps the platform from translating line ends inside the model bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw cascade::serialization_error("Unable to open " + path + " for reading.");
    return readPredictor(in);
}

std::unique_ptr<cascade::shape_predictor> memoryPredictor(const void* data, int size)
{
    // A negative size would turn into a huge `size_t` below. Size 0 passes and is left to the
    // reader to refuse as a cut-off stream.
    if (data == nullptr || size < 0)
        throw cascade::serialization_error("no model bytes");
    auto predictor = std::make_unique<cascade::shape_predictor>();
    cascade::memory_deserialize(std::string(static_cast<const char*>(data), static_cast<size_t>(size))) >> *predictor;
    return predictor;
}

/// Each grey value is the truncated mean of the pixel's three bytes.
void toGrey(const unsigned char* pixels, size_t step, int width, int height, cv::Mat& grey)
{
    if (grey.rows != height || grey.cols != width || grey.type() != CV_8UC1)
        grey.create(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y) {
        // `step` may be larger than 3 * width, so each row is found from the start of the image
        // and any padding is skipped.
        const unsigned char* in = pixels + step * static_cast<size_t>(y);
        auto* out = grey.ptr<unsigned char>(y);
        // The sum is an int of at most 765, so it cannot overflow and the result stays within 255.
        // Bytes 10, 20 and 31 give 61 / 3 = 20.
        for (int x = 0; x < width; ++x, in += 3)
            out[x] = static_cast<unsigned char>((in[0] + in[1] + in[2]) / 3);
    }
}

} // namespace

// `owned_` is declared before `predictor_` and so is already filled when its pointer is taken;
// swapping the members would break this.
FaceAligner::FaceAligner() : owned_(builtInPredictor()), predictor_(owned_.get()), greyImage_(new cv::Mat) {}

FaceAligner::FaceAligner(const std::string& path)
    : owned_(filePredictor(path)), predictor_(owned_.get()), greyImage_(new cv::Mat)
{}

FaceAligner::FaceAligner(const void* data, int size)
    : owned_(memoryPredictor(data, size)), predictor_(owned_.get()), greyImage_(new cv::Mat)
{}

// `owned_` stays null, so the destructor leaves the borrowed predictor alone. The cast cannot
// check the type: the pointer must really be a `shape_predictor`.
FaceAligner::FaceAligner(void* predictor)
    : predictor_(static_cast<cascade::shape_predictor*>(predictor)), greyImage_(new cv::Mat)
{
    CHECK(predictor_ != nullptr) << "an aligner needs a predictor to borrow";
}

// Defined here because the header only declares `shape_predictor`, and deleting it needs the full
// type.
FaceAligner::~FaceAligner() = default;

const void* FaceAligner::getShapePredictor() const
{
    return predictor_;
}

void FaceAligner::detect(const unsigned char* pixels, size_t step, int width, int height, const cv::Rect& face,
                         std::vector<std::pair<float, float>>& landmarks, bool tracking, int rectangles) const
{
    CHECK(pixels != nullptr && width > 0 && height > 0) << "landmarks need an image";
    CHECK(face.width > 0 && face.height > 0) << "landmarks need a face rectangle, not " << face;
    CHECK_LE(rectangles, cascade::maxBatchRectangles) << "rectangles to average";
    toGrey(pixels, step, width, height, *greyImage_);
    // The right and bottom edges are inclusive: x = 10 and w = 20 give right = 30, a span of 21
    // pixels. Widening before the addition avoids int overflow.
    const cascade::rectangle rect{face.x, face.y, static_cast<int64_t>(face.x) + face.width,
                                  static_cast<int64_t>(face.y) + face.height};
    // Below 2, including 0 and negative counts, one prediction runs and updates the tracking
    // memory. From 2 on, `tracking` has no effect.
    const cascade::full_object_detection found =
        rectangles < 2 ? (*predictor_)(*greyImage_, rect, tracking) : (*predictor_)(*greyImage_, rectangles, rect);
    // Cleared only after the prediction, so a call that throws earlier leaves the caller's list as
    // it was.
    landmarks.clear();
    for (const cascade::point& part : found.parts)
        landmarks.emplace_back(static_cast<float>(part.x), static_cast<float>(part.y));
}

void FaceAligner::detectLandmarks(const unsigned char* pixels, int width, int height, int x, int y, int w, int h,
                                  std::vector<std::pair<float, float>>& landmarks, bool tracking, int rectangles) const
{
    detect(pixels, static_cast<size_t>(width) * 3, width, height, cv::Rect(x, y, w, h), landmarks, tracking,
           rectangles);
}

void FaceAligner::detectLandmarks(const cv::Mat& image, const cv::Rect& face, std::vector<cv::Point2f>& landmarks,
                                  bool tracking, int rectangles) const
{
    CHECK_EQ(image.type(), CV_8UC3) << "landmarks need an 8-bit BGR image";
    std::vector<std::pair<float, float>> pairs;
    // `step[0]` is the row length in bytes with padding, so a view into a larger image works too.
    detect(image.data, image.step[0], image.cols, image.rows, face, pairs, tracking, rectangles);
    landmarks.clear();
    for (const auto& [px, py] : pairs)
        landmarks.emplace_back(px, py);
}

void FaceAligner::detectLandmarks(const cv::Mat& image, const cv::Rect& face, const DeviceOrientation& orientation,
                                  std::vector<cv::Point>& landmarks) const
{
    cv::Mat upright;
    orientImage(image, orientation, upright);
    cv::Rect uprightFace;
    // Takes the size of the image as passed in, not of the upright one; the way back below uses
    // the same size.
    orientRectangle(face, image.size(), orientation, uprightFace);
    std::vector<cv::Point2f> found;
    detectLandmarks(upright, uprightFace, found, false, 1);
    landmarks.clear();
    for (const cv::Point2f& point : found) {
        cv::Point back;
        // The coordinates are already whole pixels held as floats, so rounding only changes their
        // type.
        deorientPoint(cv::Point(static_cast<int>(std::nearbyint(point.x)), static_cast<int>(std::nearbyint(point.y))),
                      image.size(), orientation, back);
        landmarks.push_back(back);
    }
}

} // namespace vendrill
