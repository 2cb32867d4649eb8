/*
 * Reads the blendshape name list and the per-blendshape vertex files, and copies rectangles
 * between images. The names give both the file names and the order of the loaded blendshapes.
 */
#include "facial_motion_capture/MotionCaptureFolder.h"

#include "base/Binary.h"
#include "base/Check.h"
#include "base/Filenames.h"
#include "base/Strings.h"
#include "resource_system/ResourceManager.h"

#include <cstring>
#include <fstream>

namespace vendrill {

bool loadBlendshapeNames(std::vector<std::string>& names)
{
    auto resource = ResourceManager::getInstance()->getResource(
        pathJoin(filenames::motionCaptureFolder, filenames::blendshapesListFilename2));
    if (!resource->good())
        return false;
    std::istream& stream = resource->getStream();
    // Names are split at whitespace, so they cannot contain spaces, and are appended to whatever
    // the vector already holds.
    for (std::string word; stream >> word;)
        names.push_back(word);
    return true;
}

} // namespace vendrill

// Each file starts with three raw floats per vertex, so 1000 vertices need 12000 bytes, copied
// straight into the Point3f array. If a file cannot be opened, the blendshapes before it stay
// loaded and the rest stay zero.
bool readBinBlendshapes(const std::string& folder, const std::vector<std::string>& blendshapesNames, size_t vertexCount,
                        std::vector<std::vector<cv::Point3f>>& blendshapes)
{
    CHECK(!blendshapesNames.empty());
    const std::vector<std::string>& names = blendshapesNames;
    blendshapes.assign(names.size(), std::vector<cv::Point3f>(vertexCount, cv::Point3f(0, 0, 0)));
    constexpr size_t bytesPerVertex = 3 * sizeof(float);
    for (size_t k = 0; k < names.size(); ++k) {
        const std::string path = folder + "/" + names[k] + ".bin";
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            LOG(ERROR) << "Cannot open blendshape file " << path;
            return false;
        }
        const std::string bytes = vendrill::readRemainingBytes(file);
        vendrill::BinaryReader reader(bytes, path);
        reader.checkCount(static_cast<std::int64_t>(vertexCount), bytesPerVertex);
        reader.readInto(blendshapes[k].data(), vertexCount * bytesPerVertex);
    }
    return true;
}

// rect selects the source area, and x, y is its top left corner in the destination. Offsets count
// one byte per channel, so both images need 8-bit channels in equal number, and the caller must
// keep both areas inside their images.
void copy_img(cv::Mat& destination, const cv::Mat& source, int x, int y, const cv::Rect& rect)
{
    if (rect.height <= 0 || rect.width <= 0)
        return;
    const size_t rowBytes = static_cast<size_t>(rect.width) * destination.channels();
    for (int row = 0; row < rect.height; ++row)
        std::memcpy(destination.ptr(y + row) + static_cast<size_t>(x) * destination.channels(),
                    source.ptr(rect.y + row) + static_cast<size_t>(rect.x) * destination.channels(), rowBytes);
}
