#include "io/DatasetImporter.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/Filenames.h"

#include <opencv2/core.hpp>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <limits>

namespace vendrill {
namespace {

constexpr std::size_t filenameBufferSize = 512;

/// Where the one integer conversion of a mask starts and ends, or npos for a mask without one.
struct Conversion {
    std::size_t begin = std::string::npos;
    std::size_t end = std::string::npos;
};

Conversion findConversion(const std::string& mask)
{
    Conversion found;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        if (mask[i] != '%')
            continue;
        if (i + 1 < mask.size() && mask[i + 1] == '%') {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < mask.size() && (mask[j] == '0' || mask[j] == '-' || mask[j] == '+' || mask[j] == ' '))
            ++j;
        while (j < mask.size() && std::isdigit(static_cast<unsigned char>(mask[j])))
            ++j;
        if (j >= mask.size() || (mask[j] != 'd' && mask[j] != 'i'))
            CV_Error(cv::Error::StsBadArg, "file mask holds a conversion other than an integer: " + mask);
        if (found.begin != std::string::npos)
            CV_Error(cv::Error::StsBadArg, "file mask holds more than one conversion: " + mask);
        found = {i, j + 1};
        i = j;
    }
    return found;
}

/// The literal text of a piece of mask, "%%" read as "%".
std::string literal(const std::string& maskPiece)
{
    std::string text;
    for (std::size_t i = 0; i < maskPiece.size(); ++i) {
        text += maskPiece[i];
        if (maskPiece[i] == '%' && i + 1 < maskPiece.size() && maskPiece[i + 1] == '%')
            ++i;
    }
    return text;
}

} // namespace

std::string getFilenameFromMask(const std::string& filenamesMask, std::size_t index, const std::string& path)
{
    CV_Assert(!filenamesMask.empty());
    CV_Assert(!path.empty());
    const Conversion conversion = findConversion(filenamesMask);
    if (conversion.begin != std::string::npos && index > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        CV_Error(cv::Error::StsOutOfRange, "frame index does not fit a file name: " + std::to_string(index));
    char buffer[filenameBufferSize];
    const int n = conversion.begin == std::string::npos
                      ? std::snprintf(buffer, sizeof buffer, "%s", literal(filenamesMask).c_str())
                      : std::snprintf(buffer, sizeof buffer, filenamesMask.c_str(), static_cast<int>(index));
    CV_Assert(n > 0);
    if (static_cast<std::size_t>(n) >= sizeof buffer)
        CV_Error(cv::Error::StsOutOfRange, "file name from mask is too long: " + filenamesMask);
    return path + "/" + std::string(buffer, static_cast<std::size_t>(n));
}

long long indexFromFilename(const std::string& mask, const std::string& filename)
{
    const Conversion conversion = findConversion(mask);
    if (conversion.begin == std::string::npos)
        return -1;
    const std::string prefix = literal(mask.substr(0, conversion.begin));
    if (filename.compare(0, prefix.size(), prefix) != 0)
        return -1;
    long long value = -1;
    for (std::size_t i = prefix.size(); i < filename.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(filename[i])))
            break;
        value = (value < 0 ? 0 : value) * 10 + (filename[i] - '0');
        if (value > std::numeric_limits<int>::max())
            return -1;
    }
    return value;
}

std::vector<int> importAllTestIndices(const std::string& datasetFolder, const std::string& mask)
{
    std::string usedMask = mask;
    if (usedMask.empty()) {
        LOG(INFO) << "using this filename mask to generate indices: " << filenames::bgrPoseFileMask;
        usedMask = filenames::bgrPoseFileMask;
    }
    std::vector<std::string> names;
    listFilesInDirectory(datasetFolder + "/", names);
    std::vector<int> indices;
    for (const std::string& name : names) {
        const long long index = indexFromFilename(usedMask, name);
        if (index >= 0)
            indices.push_back(static_cast<int>(index));
    }
    return indices;
}

std::vector<int> importTestIndices(const std::string& datasetFolder, const std::string& mask)
{
    const std::string path = datasetFolder + "/" + filenames::testImagesFilename;
    if (!doesFileExist(path))
        return importAllTestIndices(datasetFolder, mask);
    std::ifstream file(path);
    if (!file.is_open())
        CV_Error(cv::Error::StsError, "Cannot open the file " + path);
    std::vector<int> indices;
    int value = 0;
    while (file >> value)
        if (value >= 0)
            indices.push_back(value);
    if (file.bad())
        CV_Error(cv::Error::StsError, "Cannot read the file " + path);
    return indices;
}

} // namespace vendrill
