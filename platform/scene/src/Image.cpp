/*
 * Turns picture files and bytes into 8-bit RGBA pixels, four bytes a pixel and rows packed one
 * after another, and does simple work on them through OpenCV. Loading from a path and decoding
 * from memory both end in fromMat(), which settles sample type and channel order, so the rest can
 * count on one layout. Results are handed out as shared const pictures: blurring and channel
 * extraction copy the source first and write into the copy.
 */
#include "scene/Image.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace plumora::scene {
namespace {

std::shared_ptr<const Image> fromMat(const cv::Mat& decoded)
{
    cv::Mat eightBit = decoded;
    // A 16-bit sample runs up to 65535 = 255 * 257, so dividing by 257 maps the full range onto 0
    // to 255; 32896 becomes 128.
    if (decoded.depth() == CV_16U)
        decoded.convertTo(eightBit, CV_8U, 1.0 / 257);
    else if (decoded.depth() != CV_8U)
        throw std::runtime_error("The picture has an unsupported sample type");
    cv::Mat rgba;
    // OpenCV decodes colour as B, G, R, so the colour cases also swap red and blue. A picture
    // without alpha gets 255 there.
    switch (eightBit.channels()) {
    case 1: cv::cvtColor(eightBit, rgba, cv::COLOR_GRAY2RGBA); break;
    case 3: cv::cvtColor(eightBit, rgba, cv::COLOR_BGR2RGBA); break;
    case 4: cv::cvtColor(eightBit, rgba, cv::COLOR_BGRA2RGBA); break;
    default: throw std::runtime_error("The picture has an unsupported channel count");
    }
    auto image = std::make_shared<Image>();
    image->width = rgba.cols;
    image->height = rgba.rows;
    image->rgba.assign(rgba.datastart, rgba.dataend);
    return image;
}

cv::Mat view(const Image& image)
{
    // The Mat borrows the picture's bytes and must not outlive them. cv::Mat has no read-only
    // form, hence the cast; blurred() alone writes through a view, into its own copy.
    return cv::Mat(image.height, image.width, CV_8UC4, const_cast<std::uint8_t*>(image.rgba.data()));
}

} // namespace

bool Image::hasTranslucency() const
{
    for (size_t i = 3; i < rgba.size(); i += 4)
        if (rgba[i] != 255)
            return true;
    return false;
}

std::shared_ptr<const Image> Image::load(const std::string& path)
{
    const cv::Mat decoded = cv::imread(path, cv::IMREAD_UNCHANGED);
    if (decoded.empty())
        throw std::runtime_error("Cannot read the picture " + path);
    return fromMat(decoded);
}

std::shared_ptr<const Image> Image::decode(std::string_view bytes)
{
    if (bytes.empty())
        throw std::runtime_error("An empty picture cannot be decoded");
    const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
    cv::Mat decoded;
    // An exception from the decoder leaves `decoded` empty and so ends in the same error as an
    // unknown format.
    try {
        decoded = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception&) {
    }
    if (decoded.empty())
        throw std::runtime_error("The picture cannot be decoded");
    return fromMat(decoded);
}

std::shared_ptr<const Image> Image::filled(int width, int height, float red, float green, float blue, float alpha)
{
    auto image = std::make_shared<Image>();
    image->width = width;
    image->height = height;
    const auto byte = [](float value) {
        // Rounds to the nearest byte: 0.5 gives 127.5 and so 128.
        return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255));
    };
    const std::uint8_t pixel[4] = {byte(red), byte(green), byte(blue), byte(alpha)};
    image->rgba.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    for (size_t i = 0; i < image->rgba.size(); ++i)
        image->rgba[i] = pixel[i % 4];
    return image;
}

std::shared_ptr<const Image> blurred(const Image& image, float radius)
{
    auto result = std::make_shared<Image>(image);
    if (radius <= 0 || image.width == 0 || image.height == 0)
        return result;
    cv::Mat target = view(*result);
    // The target already has the right size and type, so the blur writes straight into the
    // result's bytes. The empty kernel size makes OpenCV derive it from the sigma, a third of the
    // radius.
    cv::GaussianBlur(view(image), target, cv::Size(), radius / 3, radius / 3, cv::BORDER_REFLECT);
    return result;
}

std::shared_ptr<const Image> channel(const Image& image, int index)
{
    if (index < 0 || index > 3)
        throw std::runtime_error("A picture channel is numbered from 0 to 3");
    auto result = std::make_shared<Image>(image);
    for (size_t i = 0; i < result->rgba.size(); i += 4) {
        const std::uint8_t value = image.rgba[i + static_cast<size_t>(index)];
        result->rgba[i] = result->rgba[i + 1] = result->rgba[i + 2] = value;
        result->rgba[i + 3] = 255;
    }
    return result;
}

void savePng(const Image& image, const std::string& path)
{
    cv::Mat bgra;
    cv::cvtColor(view(image), bgra, cv::COLOR_RGBA2BGRA);
    if (!cv::imwrite(path, bgra))
        throw std::runtime_error("Cannot write the picture " + path);
}

} // namespace plumora::scene
