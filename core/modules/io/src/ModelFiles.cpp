#include "io/ModelFiles.h"

#include "Common.h"

#include "base/FileSystem.h"
#include "base/Strings.h"

#include "base/Check.h"
#include "base/SafePath.h"
#include "base/WholeFile.h"

#include <opencv2/imgcodecs.hpp>

#include <cctype>
#include <cstdlib>
#include <istream>
#include <stdexcept>

using namespace vendrill::io_detail;

std::string getBasePath(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos)
        return path.substr(0, slash + 1);
    return vendrill::doesDirectoryExist(path) ? path + '/' : "./";
}

void loadTexture(const std::string& modelPath, const std::string& textureName, cv::Mat* texture,
                 std::string* texturePath)
{
    if (textureName.empty()) {
        if (texture || texturePath)
            LOG(INFO) << "Error: textureName doesn't exist in mesh file.";
        return;
    }
    if (!texture && !texturePath)
        return;
    if (!vendrill::isSafeRelativePath(textureName))
        throw std::runtime_error("Texture name \"" + textureName + "\" of " + modelPath + " leaves the model's folder");
    const std::string path = pathJoin(getBasePath(modelPath), textureName);
    if (texture)
        *texture = cv::imread(path, cv::IMREAD_UNCHANGED);
    if (texturePath)
        *texturePath = path;
}

void string2floats(const std::string& text, std::vector<float>& values, char delimiter)
{
    values.clear();
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t end = std::min(text.find(delimiter, begin), text.size());
        if (end == begin)
            break;
        values.push_back(std::strtof(text.substr(begin, end - begin).c_str(), nullptr));
        begin = end + 1;
    }
}

void cleanLine(std::string& line)
{
    size_t end = line.size();
    while (end > 0 && !std::isalnum(static_cast<unsigned char>(line[end - 1])))
        --end;
    if (end > 0)
        line.resize(end);
}

bool readNextNonCommentedLine(std::istream& file, std::string& line, const std::string& prefix)
{
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!vendrill::startsWith(trimmed(line), prefix))
            return true;
    }
    return false;
}

void decryptIfstream(std::istream& file, std::iostream& stream)
{
    stream << decipherModelFile(readWholeStream(file, "enciphered model stream"), "enciphered model stream");
}

void saveStreamToFile(const std::ostringstream& text, const std::string& path, bool needEncryption)
{
    writeModelFile(path, text.view(), needEncryption);
}

std::string getLabel()
{
    return "Created by Vendrill";
}
