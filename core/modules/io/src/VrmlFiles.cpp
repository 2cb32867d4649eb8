/*
 * Reads and writes triangle meshes as VRML text, with optional texture points, texture image and
 * physical units. Loading scans the lines once for the phrases that open a section, collects the
 * wanted sections in a VrmlContents, checks the indices, and only then fills the caller's outputs.
 * Saving appends the sections to one string in a fixed order and writes it at the end. The parser
 * works line by line, so the phrases and line breaks the writer emits are part of the contract
 * between the two halves.
 */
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
    // Whatever else stands on the bracket line is dropped with it, so numbers have to start on a
    // later line. If the text ends first, the second loop finds nothing either and the list is
    // empty.
    while (lines.next(view) && view.find('[') == std::string_view::npos) {
    }
    while (lines.next(view) && view.find(']') == std::string_view::npos) {
        std::string line = trimmed(view);
        if (clean)
            cleanLine(line);
        if (line.empty())
            continue;
        // A list that should use commas may also be written with spaces alone; this is decided
        // anew for each line.
        const char cut = separator == ',' && line.find(',') == std::string::npos ? ' ' : separator;
        std::string spaced;
        // Rebuilds the line with even spacing. With a comma as the cut the words are run together,
        // so "0, 1, 2" becomes "0,1,2"; with a space as the cut one space stays between words.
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
    // The negated test also catches NaN, which fails both comparisons. The bound is 2^24, below
    // which a float holds every whole number exactly, so no index has been rounded to its
    // neighbour. A fraction is cut off: 2.7 gives 2.
    if (!(value >= 0.0f && value < 16777216.0f))
        throw std::runtime_error("VRML file " + path + " has the index " + std::to_string(value));
    return static_cast<size_t>(value);
}

/// What a VRML file holds of what the caller asked for.
struct VrmlContents {
    // Empty optionals mean that the section was not asked for or not found, which differs from a
    // section that holds no entries.
    std::optional<std::vector<cv::Point3f>> vertices;
    std::optional<Faces> faces;
    std::vector<cv::Point2d> texturePoints;
    std::vector<std::array<size_t, 3>> textureTriangles;
    std::optional<PhysicalUnits> units;
    std::string textureName;
};

/// Which of the file's contents the caller wants.
struct VrmlWants {
    bool vertices, faces, uv, units;
};

/// The first three indices of each group of four (the fourth ends the face).
std::vector<std::array<size_t, 3>> indexTriangles(const std::vector<float>& numbers, const std::string& path)
{
    if (numbers.size() % 4 != 0)
        LOG(ERROR) << "Wrong VRML file!";
    std::vector<std::array<size_t, 3>> triangles;
    // Groups are told apart by position alone: 0 1 2 -1 0 2 3 -1 gives {0, 1, 2} and {0, 2, 3},
    // and the fourth value is not looked at. An incomplete last group is logged above and dropped
    // here, so 9 numbers give 2 triangles.
    for (size_t i = 0; i + 3 < numbers.size(); i += 4)
        triangles.push_back(
            {indexFrom(numbers[i], path), indexFrom(numbers[i + 1], path), indexFrom(numbers[i + 2], path)});
    return triangles;
}

// Makes one pass with a single cursor. Each list section hands the cursor to readNumberList, which
// leaves it behind the closing bracket, so the scan goes on from there. Sections the caller does
// not want are passed over line by line.
VrmlContents parseVrml(const std::string& text, const std::string& path, const VrmlWants& wants)
{
    VrmlContents read;
    LineCursor lines(text);
    std::string_view line;
    while (lines.next(line)) {
        // Only the first units line counts, whereas a repeated list section replaces the one
        // before it.
        if (wants.units && !read.units && line.find("Physical units:") != std::string_view::npos) {
            // The name is the last word of the line: "# Physical units: meters" gives "meters".
            read.units = vendrill::string2physicalUnits(afterLastSpace(line));
        } else if (wants.vertices && line.find("coord Coordinate") != std::string_view::npos) {
            const std::vector<float> numbers = readNumberList(lines, ' ', false);
            if (numbers.size() % 3 != 0)
                LOG(ERROR) << "Wrong VRML file!";
            read.vertices.emplace();
            for (size_t i = 0; i + 2 < numbers.size(); i += 3)
                read.vertices->emplace_back(numbers[i], numbers[i + 1], numbers[i + 2]);
        } else if (wants.faces && line.find("coordIndex") != std::string_view::npos) {
            read.faces.emplace();
            for (const std::array<size_t, 3>& triangle : indexTriangles(readNumberList(lines, ',', true), path))
                read.faces->push_back({triangle[0], triangle[1], triangle[2]});
        } else if (wants.uv && line.find("texCoord TextureCoordinate") != std::string_view::npos) {
            const std::vector<float> numbers = readNumberList(lines, ' ', false);
            if (numbers.size() % 2 != 0)
                LOG(ERROR) << "Wrong VRML file!";
            read.texturePoints.clear();
            // Turns v upside down, as appendTexturePoints does when saving: 0.25 is stored as 0.75
            // and read back as 0.25.
            for (size_t i = 0; i + 1 < numbers.size(); i += 2)
                read.texturePoints.emplace_back(numbers[i], 1.0 - numbers[i + 1]);
        } else if (wants.uv && line.find("texCoordIndex") != std::string_view::npos) {
            read.textureTriangles = indexTriangles(readNumberList(lines, ' ', true), path);
        } else if (line.find("texture ImageTexture") != std::string_view::npos) {
            const size_t first = line.find('"'), last = line.rfind('"');
            // Takes what lies between the first and last quote of the line. With one quote or none
            // the two positions are equal, and the name is empty.
            read.textureName = first < last ? std::string(line.substr(first + 1, last - first - 1)) : std::string();
        }
    }
    return read;
}

/// The texture points of each textured triangle; a triangle naming a point that does not exist takes the first.
UvMapping cornerTexturePoints(const VrmlContents& read)
{
    UvMapping uv;
    // Without this return, the fallback to point 0 below would have no point to take.
    if (read.texturePoints.empty())
        return uv;
    for (const std::array<size_t, 3>& triangle : read.textureTriangles) {
        std::vector<cv::Point2d>& corners = uv.emplace_back();
        for (const size_t index : triangle) {
            if (index >= read.texturePoints.size())
                LOG(ERROR) << "Wrong VRML file!";
            corners.push_back(index < read.texturePoints.size() ? read.texturePoints[index] : read.texturePoints.at(0));
        }
    }
    return uv;
}

} // namespace

// Returns false only if the file cannot be read; a bad index throws. A section missing from the
// file still gives true and leaves the caller's vertices, faces or uvMapping as they were, while
// missing units are set to unknown.
bool loadModelFromVRML(const std::string& path, std::vector<cv::Point3f>* vertices, Faces* faces, UvMapping* uvMapping,
                       cv::Mat* texture, std::string* texturePath, PhysicalUnits* units)
{
    const std::optional<std::string> text = vendrill::tryReadFile(path);
    if (!text) {
        LOG(INFO) << "Error: can't load mesh from " << path;
        return false;
    }
    VrmlContents read =
        parseVrml(*text, path, {vertices != nullptr, faces != nullptr, uvMapping != nullptr, units != nullptr});
    const size_t verticesCount = read.vertices ? read.vertices->size() : 0;
    // Indices can be compared with the points only if both sections were wanted and found. This
    // runs before any output is assigned, so a throw leaves the caller's data unchanged.
    if (read.faces && read.vertices)
        for (const std::vector<size_t>& face : *read.faces)
            for (const size_t index : face)
                if (index >= verticesCount)
                    throw std::runtime_error("VRML file " + path + " has a face index beyond its " +
                                             std::to_string(verticesCount) + " points");
    UvMapping readUv = cornerTexturePoints(read);
    if (vertices && read.vertices)
        *vertices = std::move(*read.vertices);
    if (faces && read.faces)
        *faces = std::move(*read.faces);
    // Both the points and their indices are needed; one without the other leaves the mapping
    // alone.
    if (uvMapping && !read.texturePoints.empty() && !read.textureTriangles.empty())
        *uvMapping = std::move(readUv);
    if (units && !read.units)
        *units = PhysicalUnits::unknown;
    else if (units)
        *units = *read.units;
    loadTexture(path, read.textureName, texture, texturePath);
    return true;
}

namespace {

/// The coordinates' points, four to a line.
void appendPoints(std::string& text, const std::vector<cv::Point3f>& vertices)
{
    text += "{\npoint\n[";
    for (size_t i = 0; i < vertices.size(); ++i) {
        // Also true for the first point, which moves it off the "[" line that readNumberList
        // discards. The two functions below break their lines in the same way.
        if (i % 4 == 0)
            text += '\n';
        const cv::Point3f& v = vertices[i];
        appendNumber(text, v.x);
        text += ' ';
        appendNumber(text, v.y);
        text += ' ';
        appendNumber(text, v.z);
        text += i + 1 < vertices.size() ? ", " : "\n";
    }
    // Keeps "]" off the "[" line. Otherwise the reader would skip both together and run on to a
    // later "]".
    if (vertices.empty())
        text += '\n';
    text += "]\n}\n";
}

/// The texture points, every corner of every face its own with v flipped, four faces to a line, and their indices.
void appendTexturePoints(std::string& text, const UvMapping& uvMapping)
{
    text += "texCoord TextureCoordinate\n{\npoint\n[";
    for (size_t face = 0; face < uvMapping.size(); ++face) {
        if (face % 4 == 0)
            text += '\n';
        for (const cv::Point2d& point : uvMapping[face]) {
            appendNumber(text, point.x);
            text += ' ';
            appendNumber(text, 1.0 - point.y);
            text += ' ';
        }
    }
    text += "\n]\n}\ntexCoordIndex\n[";
    // Counts on across faces, since no corner shares a point: two triangles give 0 1 2 -1 3 4 5
    // -1.
    size_t point = 0;
    for (size_t face = 0; face < uvMapping.size(); ++face) {
        if (face % 4 == 0)
            text += '\n';
        for (size_t corner = 0; corner < uvMapping[face].size(); ++corner)
            text += std::to_string(point++) + ' ';
        text += "-1 ";
    }
    text += "\n]\n";
}

/// The faces' corners, six faces to a line, each ended by -1.
void appendFaces(std::string& text, const Faces& faces)
{
    text += "coordIndex\n[";
    for (size_t face = 0; face < faces.size(); ++face) {
        if (face % 6 == 0)
            text += '\n';
        for (const size_t index : faces[face])
            text += std::to_string(index) + ' ';
        text += "-1 ";
    }
    text += "\n]\n";
}

} // namespace

void saveModelToVRML(const std::string& path, const std::vector<cv::Point3f>* vertices, const Faces* faces,
                     const UvMapping* uvMapping, const std::string& textureName, const cv::Mat* texture,
                     const std::vector<std::string>* comments, PhysicalUnits units, bool needEncryption)
{
    if (uvMapping) {
        CHECK(faces) << "Texture points need faces";
        // Texture corners are matched to faces by position, so there must be one entry per face,
        // even if it is empty.
        CHECK_EQ(uvMapping->size(), faces->size());
    }
    std::string text =
        "#VRML V2.0 utf8\n# " + getLabel() + "\n# Physical units: " + vendrill::physicalUnits2string(units) + '\n';
    // The caller's comments come after the units line. As the loader keeps the first units line, a
    // comment with the same phrase does not change the units.
    if (comments)
        for (const std::string& comment : *comments)
            text += "# " + comment + '\n';
    text += "NavigationInfo {type [ \"EXAMINE\", \"ANY\" ]}\n"
            "Transform {\nscale 1 1 1\ntranslation 0 0 0\nchildren\n[\nShape\n{\ngeometry IndexedFaceSet\n{\n"
            "creaseAngle .5\nsolid FALSE\ncoord Coordinate\n";
    if (vertices)
        appendPoints(text, *vertices);
    if (uvMapping)
        appendTexturePoints(text, *uvMapping);
    if (faces)
        appendFaces(text, *faces);
    text += "}\nappearance Appearance\n{\nmaterial Material\n{\nambientIntensity 0.2\ndiffuseColor 0.9 0.9 0.9\n"
            "specularColor .1 .1 .1\nshininess .5\n}\n";
    // The url holds the file name alone, while the image itself is written below to textureName in
    // full.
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
    // The converted copies are locals that live until the call below returns. Null inputs must
    // stay null there, because a pointer to an empty vector would write an empty section instead
    // of none.
    const std::vector<cv::Point3f> points =
        vertices ? vendrill::io_detail::pointsFromFlat(*vertices) : std::vector<cv::Point3f>();
    // Texture points are dropped when there are no faces, as saveModelToVRML would fail its CHECK
    // on them.
    const UvMapping uvMapping = faces && uv ? vendrill::io_detail::uvFromFlat(*uv, faces->size()) : UvMapping();
    saveModelToVRML(path, vertices ? &points : nullptr, faces, faces && uv ? &uvMapping : nullptr, textureName, texture,
                    comments, units, needEncryption);
}

} // namespace quillet
