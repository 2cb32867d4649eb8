/*
 * Reads and writes skinned models in the SMD text form. Loading makes one pass over the lines
 * through a shared SmdLines cursor: nodes, skeleton, triangles, in that order, each reader
 * starting where the previous one stopped. The bone offset found in the nodes is applied to the
 * links in the triangles. Triangle corners are welded by position into indexed vertices. Saving
 * writes sections in the same order, with the skeleton passed through as text.
 */
#include "io/SmdFiles.h"

#include "Common.h"

#include "base/Check.h"
#include "base/Strings.h"
#include "base/WholeFile.h"

#include <map>
#include <sstream>
#include <tuple>

using namespace vendrill::io_detail;

namespace quillet {
namespace {

constexpr const char* reader = "loadModelFromSMD";

// Orders positions by x, then y, then z, so they can be map keys. The comparison is exact: corners
// that differ in the last bit stay separate vertices.
struct Point3fComparator {
    bool operator()(const cv::Point3f& a, const cv::Point3f& b) const
    {
        return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z);
    }
};

/// The lines of the file that do not start with "//", without their carriage returns.
class SmdLines {
public:
    explicit SmdLines(std::string_view text) : lines_(text) {}
    bool next(std::string& line)
    {
        std::string_view view;
        // Trimming serves only the test, so an indented comment is skipped too, while other lines
        // are handed out untrimmed.
        while (lines_.next(view))
            if (!vendrill::startsWith(trimmed(view), "//")) {
                line = std::string(view);
                return true;
            }
        return false;
    }

private:
    LineCursor lines_;
};

bool fail(const char* problem)
{
    LOG(ERROR) << reader << problem;
    return false;
}

/// Words of a line read one at a time as numbers.
class Words {
public:
    explicit Words(const std::string& line) : words_(splitWords(line)) {}
    // On failure neither the value nor the position moves, and a missing word and one that is no
    // number look the same to the caller.
    template <typename T>
    bool next(T& value)
    {
        if (next_ >= words_.size())
            return false;
        const std::optional<T> number = parseNumber<T>(words_[next_]);
        if (!number)
            return false;
        value = *number;
        ++next_;
        return true;
    }
    bool nextWord(std::string& word)
    {
        if (next_ >= words_.size())
            return false;
        word = std::string(words_[next_++]);
        return true;
    }

private:
    // Views into the line given to the constructor, so that string has to live and stay unchanged
    // as long as this object is used.
    std::vector<std::string_view> words_;
    size_t next_ = 0;
};

/// The "nodes" section into the bones, when asked for. A bone named blender_implicit is left out, and `offset`
/// (-1 then) moves the numbers of the bones after it.
bool readNodes(SmdLines& lines, vendrill::BonesData* bonesData, int& offset)
{
    std::string line;
    if (!lines.next(line) || line != "nodes")
        return fail(" incorrect format, 'nodes' section not found, aborting...");
    offset = 0;
    while (lines.next(line) && line != "end") {
        // The lines are still consumed so that the cursor reaches the skeleton. The offset stays 0
        // in this case, which has no effect, as links are kept only with bonesData.
        if (!bonesData)
            continue;
        if (line.find("blender_implicit") != std::string::npos) {
            LOG(WARNING) << reader << " bone: " << line << " detected! Remove it!";
            offset = -1;
            continue;
        }
        Words words(line);
        int id = 0, parent = 0;
        std::string name;
        if (!words.next(id))
            return fail(" incorrect format, could not read bone id, aborting...");
        if (!words.nextWord(name))
            return fail(" incorrect format, could not read bone name, aborting...");
        if (!words.next(parent))
            return fail(" incorrect format, could not read parent bone, aborting...");
        // With an implicit bone 0 the offset is -1: bone 1 with parent 0 becomes bone 0 with
        // parent -1, a root, and bone 2 with parent 1 becomes bone 1 with parent 0. The clamps
        // keep a parent of -1 from sinking to -2 and an id from going negative.
        vendrill::Bone& bone = bonesData->bones[std::max(id + offset, 0)];
        bone.name = name;
        bone.parent = std::max(parent + offset, -1);
    }
    return true;
}

/// The "skeleton" section as it stands, with its own lines ending in CR LF, when asked for.
bool readSkeleton(SmdLines& lines, std::string* skeletonText)
{
    std::string line;
    if (!lines.next(line) || line != "skeleton")
        return fail(" incorrect format, 'skeleton' section not found, aborting...");
    // Rebuilt with its first and last line, so saveModelToSMD can write the string back as it is.
    std::string skeleton = "skeleton\r\n";
    while (lines.next(line) && line != "end")
        skeleton += line + "\r\n";
    skeleton += "end\r\n";
    if (skeletonText)
        *skeletonText = skeleton;
    return true;
}

/// One corner of a triangle: its bone, position, normal, texture point and bone links.
struct SmdCorner {
    cv::Point3f position, normal;
    cv::Point2d uv;
    std::vector<vendrill::BoneLink> links;
};

bool readCorner(const std::string& line, int offset, SmdCorner& corner)
{
    Words words(line);
    // Read to step past the word and to refuse a malformed line; the value is not kept, only the
    // links are.
    int parentBone = 0;
    int linksCount = 0;
    if (!words.next(parentBone))
        return fail(" incorrect format, could not read parent bone id, aborting...");
    if (!words.next(corner.position.x) || !words.next(corner.position.y) || !words.next(corner.position.z))
        return fail(" could not read coordinate, aborting...");
    if (!words.next(corner.normal.x) || !words.next(corner.normal.y) || !words.next(corner.normal.z))
        return fail(" could not read normal, aborting...");
    if (!words.next(corner.uv.x) || !words.next(corner.uv.y))
        return fail(" could not read uv, aborting...");
    // A count of 0 is accepted and leaves the links empty. For "2 4 0.75 5 0.25" the loop yields
    // bones 4 and 5, or 3 and 4 when the offset is -1.
    if (!words.next(linksCount) || linksCount < 0)
        return fail(" could not read num bone links, aborting...");
    for (int link = 0; link < linksCount; ++link) {
        int bone = 0;
        float weight = 0;
        if (!words.next(bone))
            return fail(" could not read link bone idx, aborting...");
        if (!words.next(weight))
            return fail(" could not read bone weight, aborting...");
        corner.links.push_back({std::max(bone + offset, 0), weight});
    }
    return true;
}

/// The face's material, by its line, added to the materials when new.
std::int16_t materialIndex(vendrill::MaterialData& material, const std::string& materialLine)
{
    int index = vendrill::indexOf(materialLine, material.materialNames.begin(), material.materialNames.end());
    if (index < 0) {
        index = int(material.materialNames.size());
        material.materialNames.push_back(materialLine);
    }
    return static_cast<std::int16_t>(index);
}

/// What the "triangles" section fills, each only when asked for; vertices of one position are welded into one.
struct SmdMesh {
    std::vector<cv::Point3f>* vertices;
    std::vector<cv::Point3f>* verticesNormals;
    vendrill::Faces* faces;
    vendrill::UvMapping* uvMapping;
    vendrill::MaterialData* material;
    vendrill::BonesData* bonesData;
};

bool readTriangles(SmdLines& lines, int offset, const SmdMesh& mesh)
{
    std::string line;
    if (!lines.next(line) || line != "triangles")
        return fail(" incorrect format, 'triangles' section not found, aborting...");
    std::map<cv::Point3f, size_t, Point3fComparator> welded;
    while (lines.next(line) && line != "end") {
        // Copied because the corner reads below overwrite the line.
        const std::string materialLine = line;
        size_t corners[3] = {0, 0, 0};
        std::vector<cv::Point2d> points;
        for (size_t c = 0; c < 3; ++c) {
            if (!lines.next(line))
                return fail(" could not read vertex, aborting...");
            SmdCorner corner;
            if (!readCorner(line, offset, corner))
                return false;
            bool isNew = false;
            if (mesh.vertices) {
                // The size before the push is the index a new vertex will get. If the position is
                // known, the entry keeps its old index and the size is ignored: starting from an
                // empty list, corners A, B, C and then C, B, D give the faces 0 1 2 and 2 1 3.
                const auto [entry, added] = welded.try_emplace(corner.position, mesh.vertices->size());
                corners[c] = entry->second;
                if (added) {
                    mesh.vertices->push_back(corner.position);
                    isNew = true;
                }
            }
            // Normals and links are added for new vertices only, one per vertex; the first corner
            // at a position decides both, and those of later corners are dropped. UVs are kept per
            // corner below, so texture seams survive the welding.
            if (isNew && mesh.verticesNormals)
                mesh.verticesNormals->push_back(corner.normal);
            if (isNew && mesh.bonesData)
                mesh.bonesData->links.push_back(std::move(corner.links));
            points.push_back(corner.uv);
        }
        // Face indices exist only through welding, so without vertices no faces and no material
        // indices are produced.
        if (mesh.vertices && mesh.faces) {
            mesh.faces->push_back({corners[0], corners[1], corners[2]});
            if (mesh.material)
                mesh.material->facesMaterialIndices.push_back(materialIndex(*mesh.material, materialLine));
        }
        if (mesh.uvMapping)
            mesh.uvMapping->push_back(points);
    }
    return true;
}

} // namespace

// An output may be null and is then left out. Vertices, normals, faces and UVs are appended
// without clearing the lists first, and a failure part-way leaves what was read so far.
bool loadModelFromSMD(const std::string& path, std::vector<cv::Point3f>* vertices,
                      std::vector<cv::Point3f>* verticesNormals, vendrill::Faces* faces, vendrill::UvMapping* uvMapping,
                      vendrill::MaterialData* material, vendrill::BonesData* bonesData, std::string* skeletonText)
{
    const std::optional<std::string> text = vendrill::tryReadFile(path);
    if (!text) {
        LOG(ERROR) << "Can't load mesh from " << path;
        return false;
    }
    SmdLines lines(*text);
    std::string line;
    if (!lines.next(line))
        return fail(" incorrect format, header section not found, aborting...");
    LOG(INFO) << reader << " reading file " << path << ' ' << line;
    int offset = 0;
    // The && fixes the order and stops at the first failure; readNodes must set the offset before
    // readTriangles is given it.
    return readNodes(lines, bonesData, offset) && readSkeleton(lines, skeletonText) &&
           readTriangles(lines, offset, {vertices, verticesNormals, faces, uvMapping, material, bonesData});
}

void saveModelToSMD(const std::string& path, const std::vector<cv::Point3f>* vertices,
                    const std::vector<cv::Point3f>* verticesNormals, const vendrill::Faces* faces,
                    const vendrill::UvMapping* uvMapping, const vendrill::MaterialData* material,
                    const vendrill::BonesData* bonesData, const std::string* skeletonText, bool needEncryption)
{
    std::ostringstream text;
    text << "version 1\r\n";
    if (bonesData) {
        text << "nodes\r\n";
        for (const auto& [id, bone] : bonesData->bones)
            text << "  " << id << ' ' << bone.name << ' ' << bone.parent << "\r\n";
        text << "end\r\n";
    }
    if (skeletonText)
        text << *skeletonText;
    else
        text << "skeleton\nend\n";
    // The triangles need all three, since each corner is written with its position and its bone
    // links.
    if (vertices && faces && bonesData) {
        CHECK_EQ(bonesData->links.size(), vertices->size()) << "One link list per vertex";
        if (verticesNormals)
            CHECK_EQ(verticesNormals->size(), vertices->size());
        if (uvMapping)
            CHECK_EQ(uvMapping->size(), faces->size());
        if (material)
            CHECK_EQ(material->facesMaterialIndices.size(), faces->size());
        text << "triangles\r\n";
        for (size_t f = 0; f < faces->size(); ++f) {
            const std::vector<size_t>& face = (*faces)[f];
            CHECK_GE(face.size(), 3u) << "Face " << f << " is no triangle";
            if (material) {
                const int index = material->facesMaterialIndices[f];
                CHECK(index >= 0 && size_t(index) < material->materialNames.size()) << "Face " << f << " material";
                text << material->materialNames[size_t(index)] << "\r\n";
            } else {
                // A placeholder is required: the reader takes the line before each three corners
                // as the material.
                text << "stub\r\n";
            }
            for (size_t k = 0; k < 3; ++k) {
                const size_t v = face[k];
                CHECK_LT(v, vertices->size());
                const std::vector<vendrill::BoneLink>& links = bonesData->links[v];
                // Missing normals and UVs are written as zeros, because readCorner tells the
                // values apart by their place in the line.
                const cv::Point3f normal = verticesNormals ? (*verticesNormals)[v] : cv::Point3f();
                cv::Point2d uv;
                if (uvMapping) {
                    CHECK_GE((*uvMapping)[f].size(), 3u);
                    uv = (*uvMapping)[f][k];
                }
                const cv::Point3f& p = (*vertices)[v];
                // The corner's own bone is the first link's, or 0 without links.
                text << "  " << (links.empty() ? 0 : links.front().boneIndex);
                // Widened to double because the list needs one type and the UVs are double
                // already.
                for (const double value : {double(p.x), double(p.y), double(p.z), double(normal.x), double(normal.y),
                                           double(normal.z), uv.x, uv.y})
                    text << ' ' << value;
                text << ' ' << links.size() << ' ';
                for (size_t l = 0; l < links.size(); ++l)
                    text << (l ? " " : "") << links[l].boneIndex << ' ' << links[l].weight;
                text << "\r\n";
            }
        }
        text << "end\r\n";
    }
    saveStreamToFile(text, path, needEncryption);
}

} // namespace quillet
