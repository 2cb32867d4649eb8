#include "io/VrmlFiles.h"

#include "Common.h"

#include "base/FileSystem.h"
#include "base/Strings.h"

#include "base/Check.h"
#include "base/WholeFile.h"

#include <stdexcept>

using namespace vendrill::io_detail;

namespace quillet {
namespace {

/// The numbers between the next "[" line and the following "]" line; the bracket lines themselves are not read.
std::vector<float> readNumberList(LineCursor& lines, char separator, bool clean)
{
    std::vector<float> numbers, values;
    std::string_view view;
    while (lines.next(view) && view.find('[') == std::string_view::npos) {
    }
    while (lines.next(view) && view.find(']') == std::string_view::npos) {
        std::string line = trimmed(view);
        if (clean)
            cleanLine(line);
        if (line.empty())
            continue;
        const char cut = separator == ',' && line.find(',') == std::string::npos ? ' ' : separator;
        std::string spaced;
        for (const std::string_view word : splitWords(line)) {
            if (!spaced.empty() && cut == ' ')
                spaced += ' ';
            spaced += word;
        }
        string2floats(spaced, values, cut);
        numbers.insert(numbers.end(), values.begin(), values.end());
    }
    return numbers;
}

size_t indexFrom(float value, const std::string& path)
{
    if (!(value >= 0.0f && value < 16777216.0f))
        throw std::runtime_error("VRML file " + path + " has the index " + std::to_string(value));
    return static_cast<size_t>(value);
}

} // namespace

bool loadModelFromVRML(const std::string& path, std::vector<cv::Point3f>* vertices, Faces* faces, UvMapping* uvMapping,
                       cv::Mat* texture, std::string* texturePath, PhysicalUnits* units)
{
    const std::optional<std::string> text = vendrill::tryReadFile(path);
    if (!text) {
        LOG(INFO) << "Error: can't load mesh from " << path;
        return false;
    }
    std::optional<std::vector<cv::Point3f>> readVertices;
    std::optional<Faces> readFaces;
    std::vector<cv::Point2d> texturePoints;
    std::vector<std::array<size_t, 3>> textureTriangles;
    std::optional<PhysicalUnits> readUnits;
    std::string textureName;

    LineCursor lines(*text);
    std::string_view line;
    while (lines.next(line)) {
        if (units && !readUnits && line.find("Physical units:") != std::string_view::npos) {
            readUnits = vendrill::string2physicalUnits(afterLastSpace(line));
        } else if (vertices && line.find("coord Coordinate") != std::string_view::npos) {
            const std::vector<float> numbers = readNumberList(lines, ' ', false);
            if (numbers.size() % 3 != 0)
                LOG(ERROR) << "Wrong VRML file!";
            readVertices.emplace();
            for (size_t i = 0; i + 2 < numbers.size(); i += 3)
                readVertices->emplace_back(numbers[i], numbers[i + 1], numbers[i + 2]);
        } else if (faces && line.find("coordIndex") != std::string_view::npos) {
            const std::vector<float> numbers = readNumberList(lines, ',', true);
            if (numbers.size() % 4 != 0)
                LOG(ERROR) << "Wrong VRML file!";
            readFaces.emplace();
            for (size_t i = 0; i + 3 < numbers.size(); i += 4)
                readFaces->push_back(
                    {indexFrom(numbers[i], path), indexFrom(numbers[i + 1], path), indexFrom(numbers[i + 2], path)});
        } else if (uvMapping && line.find("texCoord TextureCoordinate") != std::string_view::npos) {
            const std::vector<float> numbers = readNumberList(lines, ' ', false);
            if (numbers.size() % 2 != 0)
                LOG(ERROR) << "Wrong VRML file!";
            texturePoints.clear();
            for (size_t i = 0; i + 1 < numbers.size(); i += 2)
                texturePoints.emplace_back(numbers[i], 1.0 - numbers[i + 1]);
        } else if (uvMapping && line.find("texCoordIndex") != std::string_view::npos) {
            const std::vector<float> numbers = readNumberList(lines, ' ', true);
            if (numbers.size() % 4 != 0)
                LOG(ERROR) << "Wrong VRML file!";
            textureTriangles.clear();
            for (size_t i = 0; i + 3 < numbers.size(); i += 4)
                textureTriangles.push_back(
                    {indexFrom(numbers[i], path), indexFrom(numbers[i + 1], path), indexFrom(numbers[i + 2], path)});
        } else if (line.find("texture ImageTexture") != std::string_view::npos) {
            const size_t first = line.find('"'), last = line.rfind('"');
            textureName = first < last ? std::string(line.substr(first + 1, last - first - 1)) : std::string();
        }
    }
    const size_t verticesCount = readVertices ? readVertices->size() : 0;
    if (readFaces && readVertices)
        for (const std::vector<size_t>& face : *readFaces)
            for (const size_t index : face)
                if (index >= verticesCount)
                    throw std::runtime_error("VRML file " + path + " has a face index beyond its " +
                                             std::to_string(verticesCount) + " points");

    UvMapping readUv;
    for (const std::array<size_t, 3>& triangle :
         texturePoints.empty() ? decltype(textureTriangles)() : textureTriangles) {
        std::vector<cv::Point2d>& corners = readUv.emplace_back();
        for (const size_t index : triangle) {
            if (index >= texturePoints.size())
                LOG(ERROR) << "Wrong VRML file!";
            corners.push_back(index < texturePoints.size() ? texturePoints[index] : texturePoints.at(0));
        }
    }
    if (vertices && readVertices)
        *vertices = std::move(*readVertices);
    if (faces && readFaces)
        *faces = std::move(*readFaces);
    if (uvMapping && !texturePoints.empty() && !textureTriangles.empty())
        *uvMapping = std::move(readUv);
    if (units && !readUnits)
        *units = PhysicalUnits::unknown;
    else if (units)
        *units = *readUnits;
    loadTexture(path, textureName, texture, texturePath);
    return true;
}

void saveModelToVRML(const std::string& path, const std::vector<cv::Point3f>* vertices, const Faces* faces,
                     const UvMapping* uvMapping, const std::string& textureName, const cv::Mat* texture,
                     const std::vector<std::string>* comments, PhysicalUnits units, bool needEncryption)
{
    if (uvMapping) {
        CHECK(faces) << "Texture points need faces";
        CHECK_EQ(uvMapping->size(), faces->size());
    }
    std::string text =
        "#VRML V2.0 utf8\n# " + getLabel() + "\n# Physical units: " + vendrill::physicalUnits2string(units) + '\n';
    if (comments)
        for (const std::string& comment : *comments)
            text += "# " + comment + '\n';
    text += "NavigationInfo {type [ \"EXAMINE\", \"ANY\" ]}\n"
            "Transform {\nscale 1 1 1\ntranslation 0 0 0\nchildren\n[\nShape\n{\ngeometry IndexedFaceSet\n{\n"
            "creaseAngle .5\nsolid FALSE\ncoord Coordinate\n";
    if (vertices) {
        text += "{\npoint\n[";
        for (size_t i = 0; i < vertices->size(); ++i) {
            if (i % 4 == 0)
                text += '\n';
            const cv::Point3f& v = (*vertices)[i];
            appendNumber(text, v.x);
            text += ' ';
            appendNumber(text, v.y);
            text += ' ';
            appendNumber(text, v.z);
            text += i + 1 < vertices->size() ? ", " : "\n";
        }
        if (vertices->empty())
            text += '\n';
        text += "]\n}\n";
    }
    if (uvMapping) {
        text += "texCoord TextureCoordinate\n{\npoint\n[";
        for (size_t face = 0; face < uvMapping->size(); ++face) {
            if (face % 4 == 0)
                text += '\n';
            for (const cv::Point2d& point : (*uvMapping)[face]) {
                appendNumber(text, point.x);
                text += ' ';
                appendNumber(text, 1.0 - point.y);
                text += ' ';
            }
        }
        text += "\n]\n}\ntexCoordIndex\n[";
        size_t point = 0;
        for (size_t face = 0; face < uvMapping->size(); ++face) {
            if (face % 4 == 0)
                text += '\n';
            for (size_t corner = 0; corner < (*uvMapping)[face].size(); ++corner)
                text += std::to_string(point++) + ' ';
            text += "-1 ";
        }
        text += "\n]\n";
    }
    if (faces) {
        text += "coordIndex\n[";
        for (size_t face = 0; face < faces->size(); ++face) {
            if (face % 6 == 0)
                text += '\n';
            for (const size_t index : (*faces)[face])
                text += std::to_string(index) + ' ';
            text += "-1 ";
        }
        text += "\n]\n";
    }
    text += "}\nappearance Appearance\n{\nmaterial Material\n{\nambientIntensity 0.2\ndiffuseColor 0.9 0.9 0.9\n"
            "specularColor .1 .1 .1\nshininess .5\n}\n";
    if (uvMapping)
        text += "texture ImageTexture { url \"" + vendrill::pathToFilename(textureName) + "\" }\n";
    text += "}\n}\n]\n}\n";
    writeModelFile(path, text, needEncryption);
    if (texture)
        writeImageFile(textureName, *texture);
}

void saveFloatModelToVRML(const std::string& path, const std::vector<float>* vertices, const Faces* faces,
                          const std::vector<float>* uv, const std::string& textureName, const cv::Mat* texture,
                          const std::vector<std::string>* comments, PhysicalUnits units, bool needEncryption)
{
    const std::vector<cv::Point3f> points =
        vertices ? vendrill::io_detail::pointsFromFlat(*vertices) : std::vector<cv::Point3f>();
    const UvMapping uvMapping = faces && uv ? vendrill::io_detail::uvFromFlat(*uv, faces->size()) : UvMapping();
    saveModelToVRML(path, vertices ? &points : nullptr, faces, faces && uv ? &uvMapping : nullptr, textureName, texture,
                    comments, units, needEncryption);
}

} // namespace quillet
