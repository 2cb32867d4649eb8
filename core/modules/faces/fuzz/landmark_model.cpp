// Feeds arbitrary bytes to the landmark model reader. A model it accepts must predict on a small picture without
// reading outside its trees and lists.

#include "faces/ShapePredictor.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    using namespace vendrill::cascade;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    shape_predictor predictor;
    try {
        deserialize(predictor, in);
    } catch (const serialization_error&) {
        return 0;
    }
    cv::Mat grey(32, 32, CV_8UC1);
    cv::randu(grey, 0, 256);
    predictor(grey, rectangle{4, 4, 27, 27}, false);
    return 0;
}
