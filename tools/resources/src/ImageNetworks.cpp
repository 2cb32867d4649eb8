/*
 * Loads two kinds of binary value files into float vectors. Both readers take the same path:
 * `payload` reads the whole file and checks its header and length, the reader splits the remaining
 * bytes at fixed offsets, and `checkFinite` scans the result. A failed check throws
 * std::runtime_error, so a caller gets a complete result or none.
 */
#include "resources/ImageNetworks.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace vendrill::resources {
namespace {

/// The file's bytes after its header, which must name `kind`, version 1 and `side`; exactly `size` of them.
std::vector<char> payload(const std::string& path, const char* kind, std::int32_t side, std::size_t size)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("Cannot read " + path);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::size_t header = 12;
    std::int32_t version = 0, storedSide = 0;
    // A file shorter than the header leaves both fields at 0, and the size test that comes first
    // below refuses it before memcmp can read past its end.
    if (bytes.size() >= header) {
        std::memcpy(&version, bytes.data() + 4, 4);
        std::memcpy(&storedSide, bytes.data() + 8, 4);
    }
    if (bytes.size() < header || std::memcmp(bytes.data(), kind, 4) != 0 || version != 1 || storedSide != side)
        throw std::runtime_error(path + " is not a " + kind + " file of version 1 and side " + std::to_string(side));
    // The header test has passed, so this unsigned subtraction cannot wrap. Trailing bytes are
    // refused as well as missing ones.
    if (bytes.size() != header + size)
        throw std::runtime_error(path + " holds " + std::to_string(bytes.size() - header) +
                                 " bytes of values instead of " + std::to_string(size));
    return {bytes.begin() + header, bytes.end()};
}

void checkFinite(const std::vector<float>& values, const std::string& path)
{
    for (float v : values)
        if (!std::isfinite(v))
            throw std::runtime_error(path + " holds a value that is not a finite number");
}

} // namespace

SmileWarpField readSmileWarpField(const std::string& path)
{
    constexpr int side = headGridSide, cells = side * side;
    const std::vector<char> bytes = payload(path, "PLSW", side, 2u * cells * 2u);
    // Wraps the bytes without copying, so `bytes` must outlive `half`; convertTo only reads them.
    // Each row is one plane of 2-byte half floats.
    cv::Mat half(2, cells, CV_16F, const_cast<char*>(bytes.data())), values;
    half.convertTo(values, CV_32F);
    SmileWarpField field{std::vector<float>(values.ptr<float>(0), values.ptr<float>(0) + cells),
                         std::vector<float>(values.ptr<float>(1), values.ptr<float>(1) + cells)};
    // Half floats can encode infinity and NaN, which survive the widening.
    checkFinite(field.dy, path);
    checkFinite(field.dx, path);
    return field;
}

RelightingCorrection readRelightingCorrection(const std::string& path)
{
    constexpr std::size_t cells = 16 * 16;
    // 256 * 256 weights and then 256 biases: 65792 floats, 263168 bytes.
    const std::vector<char> bytes = payload(path, "PLRL", 16, (cells * cells + cells) * sizeof(float));
    RelightingCorrection correction{std::vector<float>(cells * cells), std::vector<float>(cells)};
    std::memcpy(correction.weights.data(), bytes.data(), cells * cells * sizeof(float));
    std::memcpy(correction.bias.data(), bytes.data() + cells * cells * sizeof(float), cells * sizeof(float));
    checkFinite(correction.weights, path);
    checkFinite(correction.bias, path);
    return correction;
}

} // namespace vendrill::resources
