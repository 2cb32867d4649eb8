#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plumora::scene {

/// An 8-bit RGBA picture, top row first.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;

    /// Whether some pixel is not fully opaque.
    bool hasTranslucency() const;

    /// Reads a picture file. Throws `std::runtime_error` when it cannot be decoded.
    static std::shared_ptr<const Image> load(const std::string& path);
    /// Decodes the bytes of a PNG, JPEG or other picture file. Throws `std::runtime_error` when it cannot.
    static std::shared_ptr<const Image> decode(std::string_view bytes);
    /// A picture of one colour; components from 0 to 1.
    static std::shared_ptr<const Image> filled(int width, int height, float red, float green, float blue,
                                               float alpha = 1);
};

/// A Gaussian blur of the picture; `radius` in pixels is about three standard deviations.
std::shared_ptr<const Image> blurred(const Image& image, float radius);

/// One channel (0 red to 3 alpha) as a grey opaque picture.
std::shared_ptr<const Image> channel(const Image& image, int index);

/// Writes the picture as a PNG file. Throws `std::runtime_error` when it cannot.
void savePng(const Image& image, const std::string& path);

} // namespace plumora::scene
