// Feeds arbitrary bytes to the reader of a haircut's prepared transfer data ("data.bin" beside its mesh): the
// neighbours and nearest template vertex of each of a small haircut's vertices, used to move it onto an avatar.
// The first byte chooses how many vertices the haircut has and which of them are held to their template map.

#include "deformation_transfer/PreprocessedTransfer.h"

#include "base/Check.h"
#include "test_support/FuzzerLogs.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t count = 1 + data[0] % 8;
    std::vector<cv::Point3f> vertices;
    std::vector<float> weights;
    for (size_t i = 0; i < count; ++i) {
        vertices.emplace_back(0.01f * float(i), 0.02f * float(i % 3), 0.0f);
        weights.push_back((data[0] >> 3 & 1u << (i % 5)) != 0 ? NAN : 1.0f);
    }
    // Three template vertices, each with its affine map: the identity, moved a little.
    cv::Mat maps(3, 12, CV_32F, cv::Scalar(0));
    for (int t = 0; t < 3; ++t) {
        maps.at<float>(t, 0) = maps.at<float>(t, 5) = maps.at<float>(t, 10) = 1;
        maps.at<float>(t, 3) = 0.001f * float(t);
    }
    std::istringstream stream(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    std::vector<cv::Mat> perVertex;
    try {
        transferTransform(stream, maps, vertices, weights, &perVertex);
    } catch (const std::exception&) {
        // short or inconsistent data is refused before anything moves
    }
    return 0;
}
