// Feeds arbitrary bytes to the skeleton file reader.

#include "core/SkeletonFiles.h"

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

// Gives each input to the stream overload of loadSkeletonData; a std::runtime_error counts as an
// ordinary refusal of malformed bytes, while a crash or another exception type stops the run as a
// finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
    std::vector<cv::Point3f> nodes;
    std::vector<std::vector<size_t>> bones;
    std::vector<cv::Vec<float, 4>> weights;
    std::vector<cv::Vec<int, 4>> indices;
    try {
        loadSkeletonData(stream, nodes, bones, weights, indices);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
