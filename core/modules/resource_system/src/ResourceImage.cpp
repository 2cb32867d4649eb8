#include "resource_system/ResourceImage.h"

#include "resource_system/Resource.h"

#include "base/Check.h"

#include <opencv2/imgcodecs.hpp>

#include <climits>

namespace vendrill {

cv::Mat resourceToImage(Resource& resource, int flags)
{
    return bufferToImage(resource.getName(), resource.extractData(), flags);
}

} // namespace vendrill

cv::Mat bufferToImage(const std::string&, const std::string& bytes, int flags)
{
    if (bytes.empty())
        return {}; // OpenCV throws on no bytes at all
    CHECK_LE(bytes.size(), size_t{INT_MAX}) << "Image too large to decode";
    const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
    return cv::imdecode(buffer, flags);
}
