// Feeds arbitrary bytes to the walk over a JPEG's markers that gathers its ICC profile.

#include "utils/ICCProfile.h"

#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
    cv::ICCProfileReader reader(&stream);
    reader.getColorSpace();
    return 0;
}
