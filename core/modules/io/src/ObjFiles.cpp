#include "io/ObjFiles.h"

#include "Common.h"

#include "base/FileSystem.h"
#include "base/Strings.h"

#include "base/Check.h"
#include "base/WholeFile.h"

#include <stdexcept>

using namespace vendrill::io_detail;

namespace quillet {
namespace {

[[noreturn]] void refuseLine(const std::string& path, size_t lineNumber, const std::string& problem)
{
    throw std::runtime_error("OBJ file " + path + " line " + std::to_string(lineNumber) + ": " + problem);
}

/// A 1-based index of the file (or 0 for an empty field), checked against the items read so far; without
/// `bounded`, only its form and sign are, and the caller checks it against the file's count afterwards.
size_t resolveIndex(std::string_view field, size_t available, bool bounded, const char* what, const std::string& path,
                    size_t lineNumber)
{
    const std::optional<long long> index = parseNumber<long long>(field);
    if (!index || *index < 1 || (bounded && static_cast<unsigned long long>(*index) > available))
        refuseLine(path, lineNumber,
                   std::string("the ") + what + " index \"" + std::string(field) + "\" names none of the " +
                       std::to_string(available) + " read so far");
    return static_cast<size_t>(*index - 1);
}

struct ObjFace {
    std::vector<size_t> vertices;
    std::vector<size_t> texturePoints; ///< empty when the corners carry none
};

ObjFace parseFace(std::string_view text, size_t verticesCount, size_t texturePointsCount, bool checkVertices,
                  const std::string& path, size_t lineNumber)
{
    ObjFace face;
    int form = -1; // 0: v, 1: v/t, 2: v/t/n, 3: v//n
    for (const std::string_view corner : splitWords(text)) {
        const size_t first = corner.find('/');
        const size_t second = first == std::string_view::npos ? first : corner.find('/', first + 1);
        int cornerForm = 0;
        if (first != std::string_view::npos)
            cornerForm = second == std::string_view::npos ? 1 : second == first + 1 ? 3 : 2;
        if (form >= 0 && cornerForm != form)
            refuseLine(path, lineNumber, "a face mixes corner forms");
        form = cornerForm;
        const std::string_view vertex = corner.substr(0, first);
        face.vertices.push_back(resolveIndex(vertex, verticesCount, checkVertices, "vertex", path, lineNumber));
        if (cornerForm == 1 || cornerForm == 2) {
            const std::string_view texture = corner.substr(
                first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
            face.texturePoints.push_back(resolveIndex(texture, texturePointsCount, true, "texture", path, lineNumber));
        }
    }
    return face;
}

std::string mtlPathOf(const std::string& path, const std::string& mtlName)
{
    if (mtlName.empty())
        return path + ".mtl";
    if (vendrill::startsWith(mtlName, "./"))
        return getBasePath(path) + mtlName.substr(2);
    if (mtlName.size() >= 2 && mtlName[0] == '/')
        return mtlName;
    return getBasePath(path) + mtlName;
}

std::string firstTextureOf(const std::string& mtlText)
{
    LineCursor lines(mtlText);
    std::string_view view;
    while (lines.next(view)) {
        std::string line(view);
        cleanLine(line);
        if (line.find("map_Kd ") != std::string::npos)
            return afterLastSpace(line);
    }
    return {};
}

/// What an OBJ file holds of what the caller asked for.
struct ObjContents {
    std::vector<cv::Point3f> vertices, normals;
    Faces faces;
    UvMapping uv;
    size_t verticesCount = 0; ///< also when the vertices were not asked for
    std::optional<PhysicalUnits> units;
    std::string mtlName;
};

/// Which of the file's contents the caller wants.
struct ObjWants {
    bool vertices, normals, faces, uv, units;
};

ObjContents parseObj(const std::string& text, const std::string& path, const ObjWants& wants)
{
    ObjContents read;
    std::vector<cv::Point2f> texturePoints;
    size_t texturePointsCount = 0;
    std::vector<float> values;
    LineCursor lines(text);
    std::string_view view;
    while (lines.next(view)) {
        std::string line(view);
        cleanLine(line);
        if (line.empty())
            continue;
        if (wants.units && !read.units && line.find("Physical units:") != std::string::npos) {
            read.units = vendrill::string2physicalUnits(afterLastSpace(line));
            continue;
        }
        const std::string_view head = std::string_view(line).substr(0, 2);
        if (head == "mt") {
            read.mtlName = afterLastSpace(line);
        } else if (head == "v ") {
            ++read.verticesCount;
            if (!wants.vertices)
                continue;
            string2floats(trimmed(std::string_view(line).substr(2)), values, ' ');
            if (values.size() < 3)
                LOG(FATAL) << "Wrong data format!";
            read.vertices.emplace_back(values[0], values[1], values[2]);
        } else if (head == "vn" && wants.normals) {
            string2floats(trimmed(std::string_view(line).substr(2)), values, ' ');
            if (values.size() != 3)
                LOG(FATAL) << "Wrong data format!";
            read.normals.emplace_back(values[0], values[1], values[2]);
        } else if (head == "vt") {
            ++texturePointsCount;
            if (!wants.uv)
                continue;
            // A third (w) component, as other writers add, is passed over.
            string2floats(trimmed(std::string_view(line).substr(2)), values, ' ');
            if (values.size() != 2 && values.size() != 3)
                LOG(FATAL) << "Wrong data format!";
            texturePoints.emplace_back(values[0], 1.0f - values[1]);
        } else if (head == "f " && wants.faces) {
            ObjFace face = parseFace(std::string_view(line).substr(2), read.verticesCount, texturePointsCount,
                                     wants.vertices, path, lines.lineNumber());
            if (wants.uv && !face.texturePoints.empty()) {
                std::vector<cv::Point2d>& corners = read.uv.emplace_back();
                for (const size_t point : face.texturePoints)
                    corners.emplace_back(texturePoints[point].x, texturePoints[point].y);
            }
            read.faces.push_back(std::move(face.vertices));
        }
    }
    return read;
}

/// The texture named by the file's material library, where one was asked for and the library can be read.
void loadObjTexture(const std::string& path, const std::string& mtlName, cv::Mat* texture, std::string* texturePath)
{
    if (!texture && !texturePath)
        return;
    const std::string mtlPath = mtlPathOf(path, mtlName);
    const std::optional<std::string> mtlText = vendrill::tryReadFile(mtlPath);
    if (!mtlText) {
        LOG(INFO) << "Error: can't load mtl from " << mtlPath;
        return;
    }
    loadTexture(path, firstTextureOf(*mtlText), texture, texturePath);
}

} // namespace

bool loadModelFromOBJ(const std::string& path, std::vector<cv::Point3f>* vertices,
                      std::vector<cv::Point3f>* verticesNormals, Faces* faces, UvMapping* uvMapping, cv::Mat* texture,
                      std::string* texturePath, PhysicalUnits* units)
{
    const std::optional<std::string> text = vendrill::tryReadFile(path);
    if (!text) {
        LOG(INFO) << "Error: can't load mesh from " << path;
        return false;
    }
    ObjContents read = parseObj(
        *text, path,
        {vertices != nullptr, verticesNormals != nullptr, faces != nullptr, uvMapping != nullptr, units != nullptr});
    // Without the vertices the faces' indices could not be checked as they were read.
    if (!vertices)
        for (const std::vector<size_t>& face : read.faces)
            for (const size_t index : face)
                if (index >= read.verticesCount)
                    throw std::runtime_error("OBJ file " + path + " has a face index beyond its " +
                                             std::to_string(read.verticesCount) + " vertices");
    if (vertices)
        vertices->insert(vertices->end(), read.vertices.begin(), read.vertices.end());
    if (verticesNormals)
        verticesNormals->insert(verticesNormals->end(), read.normals.begin(), read.normals.end());
    if (faces)
        faces->insert(faces->end(), std::make_move_iterator(read.faces.begin()),
                      std::make_move_iterator(read.faces.end()));
    if (uvMapping)
        uvMapping->insert(uvMapping->end(), std::make_move_iterator(read.uv.begin()),
                          std::make_move_iterator(read.uv.end()));
    if (units)
        *units = read.units.value_or(PhysicalUnits::unknown);
    loadObjTexture(path, read.mtlName, texture, texturePath);
    return true;
}

namespace {

/// The file's comments: the label, the units, the caller's own lines and the counts, then the material library.
std::string objHeader(const std::string& path, const std::vector<cv::Point3f>* vertices, const Faces* faces,
                      const UvMapping* uvMapping, const std::vector<std::string>* comments, PhysicalUnits units)
{
    std::string text = "# " + getLabel() + "\n# Physical units: " + vendrill::physicalUnits2string(units) + '\n';
    if (comments)
        for (const std::string& comment : *comments)
            text += "# " + comment + '\n';
    if (vertices)
        text += "# Vertices: " + std::to_string(vertices->size()) + '\n';
    if (faces)
        text += "# Faces: " + std::to_string(faces->size()) + '\n';
    if (uvMapping) {
        size_t points = 0;
        for (const std::vector<cv::Point2d>& corners : *uvMapping)
            points += corners.size();
        text += "# Texture points: " + std::to_string(points) + '\n';
    }
    text += "mtllib ./" + vendrill::pathToFilename(path) + ".mtl\n";
    return text;
}

void appendPoints(std::string& text, const char* prefix, const std::vector<cv::Point3f>& points)
{
    for (const cv::Point3f& point : points) {
        text += prefix;
        appendNumber(text, point.x);
        text += ' ';
        appendNumber(text, point.y);
        text += ' ';
        appendNumber(text, point.z);
        text += '\n';
    }
}

/// The faces, each after its own texture points and, where its material changes, the material it uses. Returns
/// whether a face uses the unknown material (a negative index).
bool appendFaces(std::string& text, const Faces& faces, const UvMapping* uvMapping,
                 const std::vector<int>* facesTextureIndices)
{
    bool unknownUsed = false;
    if (!facesTextureIndices)
        text += "usemtl material_0\n";
    size_t texturePoint = 1;
    for (size_t j = 0; j < faces.size(); ++j) {
        const std::vector<size_t>& face = faces[j];
        if (facesTextureIndices && (j == 0 || (*facesTextureIndices)[j] != (*facesTextureIndices)[j - 1])) {
            const int material = (*facesTextureIndices)[j];
            text += "usemtl material_" + (material < 0 ? std::string("unknown") : std::to_string(material)) + '\n';
            unknownUsed |= material < 0;
        }
        if (uvMapping) {
            const std::vector<cv::Point2d>& corners = (*uvMapping)[j];
            if (face.size() != corners.size())
                CV_Error(cv::Error::StsAssert, "(*faces)[i].size() == (*uvMapping)[i].size()");
            for (const cv::Point2d& point : corners) {
                text += "vt ";
                appendNumber(text, point.x);
                text += ' ';
                appendNumber(text, 1.0 - point.y);
                text += '\n';
            }
        }
        text += 'f';
        for (size_t corner = 0; corner < face.size(); ++corner) {
            text += ' ' + std::to_string(face[corner] + 1);
            if (uvMapping)
                text += '/' + std::to_string(texturePoint + corner);
        }
        if (uvMapping)
            texturePoint += face.size();
        text += '\n';
    }
    return unknownUsed;
}

} // namespace

void saveModelToOBJ(const std::string& path, const std::vector<cv::Point3f>* vertices,
                    const std::vector<cv::Point3f>* verticesNormals, const Faces* faces, const UvMapping* uvMapping,
                    const std::string& textureName, const cv::Mat* texture, const std::vector<std::string>* comments,
                    PhysicalUnits units, bool needEncryption, const vendrill::VertexColors* verticesColors,
                    const std::vector<float>* verticesWeights, const std::vector<std::string>* textureNames,
                    const std::vector<int>* facesTextureIndices)
{
    CHECK(!verticesColors) << "Not implemented yet!";
    CHECK(!verticesWeights) << "Not implemented yet!";
    const bool saveVertices = vertices, saveVerticesNormals = verticesNormals;
    const bool saveFaces = faces, saveUvMapping = uvMapping;
    CV_Assert(saveVertices || !saveVerticesNormals);
    CV_Assert(saveFaces || !saveUvMapping);
    if (facesTextureIndices)
        CHECK_EQ(faces->size(), facesTextureIndices->size());
    if (uvMapping)
        CHECK_EQ(faces->size(), uvMapping->size());

    std::string text = objHeader(path, vertices, faces, uvMapping, comments, units);
    if (vertices)
        appendPoints(text, "v ", *vertices);
    if (verticesNormals)
        appendPoints(text, "vn ", *verticesNormals);
    const bool unknownUsed = faces && appendFaces(text, *faces, uvMapping, facesTextureIndices);
    text += "# End of File";
    vendrill::io_detail::writeModelFile(path, text, needEncryption);
    if (faces)
        saveMTL(path + ".mtl", textureNames ? *textureNames : std::vector<std::string>{textureName}, unknownUsed);
    if (texture)
        writeImageFile(textureName, *texture);
}

void saveFloatModelToOBJ(const std::string& path, const std::vector<float>* vertices, const Faces* faces,
                         const std::vector<float>* uv, const std::string& textureName, const cv::Mat* texture,
                         const std::vector<std::string>* comments, PhysicalUnits units, bool needEncryption)
{
    const std::vector<cv::Point3f> points =
        vertices ? vendrill::io_detail::pointsFromFlat(*vertices) : std::vector<cv::Point3f>();
    const UvMapping uvMapping = faces && uv ? vendrill::io_detail::uvFromFlat(*uv, faces->size()) : UvMapping();
    saveModelToOBJ(path, vertices ? &points : nullptr, nullptr, faces, faces && uv ? &uvMapping : nullptr, textureName,
                   texture, comments, units, needEncryption);
}

} // namespace quillet

void addMaterialToMTL(std::ostream& stream, const std::string& materialName, const std::string& textureName)
{
    stream << "\nnewmtl " << materialName << "\nKa 1.000000 0.000000 0.000000\nKd 1.000000 1.000000 1.000000\n"
           << "Ks 0.000000 0.000000 0.000000\nTr 0.000000\nillum 0\nNs 0.000000\n";
    if (!textureName.empty())
        stream << "map_Kd " << vendrill::pathToFilename(textureName) << '\n';
}

void saveMTL(const std::string& path, const std::vector<std::string>& textureNames, bool addUnknownMaterial)
{
    vendrill::writeFileAtomically(path, [&](std::ostream& stream) {
        stream << "# " << getLabel() << '\n';
        for (size_t i = 0; i < textureNames.size(); ++i)
            addMaterialToMTL(stream, "material_" + std::to_string(i), textureNames[i]);
        if (addUnknownMaterial)
            addMaterialToMTL(stream, "material_unknown", "");
    });
}
