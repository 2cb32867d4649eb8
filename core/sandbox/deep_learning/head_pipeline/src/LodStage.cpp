/*
 * Writes a head mesh at several face counts, one model file per level, choosing texture points for
 * the simplified corners. createLevelsOfDetail gathers face counts and vertex weights into one
 * LodInput, then takes one of two paths. With template indices at hand, a level starts from a
 * stored level template whose faces are renumbered to head vertices, joined by the head faces it
 * does not cover, and simplified; these levels run in parallel. Otherwise one simplifier call
 * derives the levels from the head's own faces. Both paths end in saveLevel, which takes head
 * vertex numbers and texture points scaled to 0..1.
 */
#include "HeadRun.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/Filenames.h"
#include "base/Strings.h"
#include "config/ConfigHelpers.h"
#include "io/ModelFormats.h"
#include "io/PlyFiles.h"
#include "mesh_utils/Simplifier.h"
#include "resource_system/ResourceManager.h"

#include <opencv2/core/utility.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace vendrill {

namespace {

/// Level templates are laid out on the 2048 x 2048 face square of the head texture.
constexpr double levelTemplateSide = 2048;
// The weights set by levelsInput lie between 1 and 5, so this one exceeds them at least 2000
// times.
constexpr float neededVertexWeight = 10000;

using UvLists = std::vector<std::vector<cv::Point2d>>;

// Refers to the run's mesh and index list instead of copying them, so it must not outlive the
// HeadRun. It is filled on one thread first and then only read while the levels are written.
struct LodInput {
    const Mesh& head;
    std::string subtypeFolder;
    std::string outputFolder;
    // One rule per level; the position in the list is also the number in the level's file name.
    std::vector<SimplificationRule> rules;
    // One weight per head vertex, in the order of head.vertices.
    std::vector<float> weights;
    // The head vertex for each template vertex, -1 where none matched; empty when no matching was
    // done.
    const std::vector<int>& sourceTemplateIndices;
    std::vector<std::vector<size_t>> extraFaces;
    // Runs parallel to extraFaces, corner by corner, in pixels of the head's texture.
    UvLists extraUv;
    std::string extension;
    // Null when the run's repacker is inactive; the level template's points then stay where the
    // 2048 square puts them.
    const TextureRepacker* repacker;
    PhysicalUnits units;
    bool encrypt;
};

std::string levelPath(const LodInput& input, int level)
{
    return pathJoin(input.outputFolder, getLODFilenameFromIndex(level, input.extension));
}

// Passes the whole head vertex list at every level, so the faces must hold head vertex numbers,
// not the simplifier's own. A failed save throws and so ends the stage.
void saveLevel(const LodInput& input, int level, const std::vector<std::vector<size_t>>& faces, const UvLists& uv)
{
    if (!quillet::saveModel(levelPath(input, level), &input.head.vertices, nullptr, &faces, &uv,
                            filenames::avatarTextureFilename, nullptr, nullptr, nullptr, input.units, input.encrypt))
        throw std::runtime_error("Cannot write the level of detail " + levelPath(input, level));
}

/// Per head vertex the distinct texture points (0..1) its corners carry, in order of first use.
std::vector<std::vector<cv::Point2d>> verticesUvOf(const LodInput& input, const std::vector<std::vector<size_t>>& faces,
                                                   const UvLists& uv)
{
    std::vector<std::vector<cv::Point2d>> verticesUv(input.head.vertices.size());
    for (size_t f = 0; f < faces.size(); ++f)
        for (size_t c = 0; c < faces[f].size(); ++c) {
            auto& list = verticesUv.at(faces[f][c]);
            // The comparison is exact: a vertex on a texture seam gets one entry per differing
            // point, while corners that share a point add it once.
            if (std::find(list.begin(), list.end(), uv[f][c]) == list.end())
                list.push_back(uv[f][c]);
        }
    // The incoming points must be in pixels of the head's texture: x = 1024 on a texture 4096 wide
    // becomes 0.25.
    const auto& texture = input.head.parametrization.texture;
    const float sx = 1.f / static_cast<float>(texture.cols);
    const float sy = 1.f / static_cast<float>(texture.rows);
    for (auto& list : verticesUv)
        for (cv::Point2d& point : list)
            point = {point.x * sx, point.y * sy};
    return verticesUv;
}

float distance(const cv::Point2d& a, const cv::Point2d& b)
{
    return static_cast<float>(cv::norm(a - b));
}

/// The corners' texture points that lie closest together, one from each corner vertex's list.
std::vector<cv::Point2d> tightestCorners(const std::vector<std::vector<cv::Point2d>>& verticesUv,
                                         const std::vector<size_t>& face)
{
    // Stays as it is when a corner's list is empty: no candidate is then tried and the three
    // corners get (0, 0).
    std::vector<cv::Point2d> best(3, cv::Point2d(0, 0));
    const auto& a = verticesUv[face[0]];
    const auto& b = verticesUv[face[1]];
    const auto& c = verticesUv[face[2]];
    float bestSpread = std::numeric_limits<float>::infinity();
    for (const auto& pa : a)
        for (const auto& pb : b)
            for (const auto& pc : c) {
                // The spread is the longest side of the candidate triangle. A seam vertex may
                // carry points on two distant parts of the texture, and mixing them would stretch
                // the face across it. With one corner offering x = 0.10 or 0.90 and the others at
                // 0.11 and 0.12, on one row, the spreads are 0.02 and 0.79, so 0.10 wins.
                const float spread = std::max({distance(pa, pb), distance(pb, pc), distance(pc, pa)});
                // Strictly less, so among equal spreads the first one found is kept.
                if (spread < bestSpread) {
                    bestSpread = spread;
                    best = {pa, pb, pc};
                }
            }
    return best;
}

// Simplifies to a single rule and returns faces in the simplifier's own numbering; sources
// receives the head vertex behind each of those numbers, and the caller must translate before
// using head data.
std::vector<std::vector<size_t>> simplifyLevel(const LodInput& input, const std::vector<std::vector<size_t>>& faces,
                                               const UvLists& uv, const SimplificationRule& rule,
                                               std::vector<size_t>& sources)
{
    const Simplifier simplifier(true, 0, std::numeric_limits<int>::max());
    std::vector<std::vector<cv::Point3f>> outVertices;
    std::vector<std::vector<std::vector<size_t>>> outFaces;
    std::vector<std::vector<size_t>> originalVerticesIndices;
    simplifier.vmSimplifyMesh(input.head.vertices, input.weights, faces, {rule}, outVertices, outFaces, nullptr,
                              &originalVerticesIndices, &uv);
    // One rule went in, so one entry must come back in each list before entry 0 is taken.
    CHECK_EQ(outVertices.size(), 1u);
    CHECK_EQ(outFaces.size(), 1u);
    CHECK_EQ(originalVerticesIndices.size(), 1u);
    sources = std::move(originalVerticesIndices[0]);
    return std::move(outFaces[0]);
}

void writeGuidedLevel(const LodInput& input, int level)
{
    const SimplificationRule& rule = input.rules[level];
    if (rule.maxCount == 0) {
        UvLists uv = input.head.parametrization.uvMapping;
        normalizeMapping(uv, input.head.parametrization.texture);
        saveLevel(input, level, input.head.faces, uv);
        return;
    }
    std::vector<std::vector<size_t>> faces;
    UvLists uv;
    {
        const std::string name =
            pathJoin(input.subtypeFolder, filenames::LODFolder, getLODFilenameFromIndex(level, ".ply"));
        const std::unique_ptr<Resource> resource = ResourceManager::getInstance()->getResource(name);
        CHECK(resource->good()) << "Could not read resource " << name;
        quillet::loadModelFromBinPLY(resource->getStream(), nullptr, nullptr, &faces, &uv, nullptr, nullptr);
    }
    // Faces and texture points are walked with the same indices below, so their counts must agree.
    CHECK(faces.size() == uv.size());
    for (size_t f = 0; f < faces.size(); ++f)
        for (size_t c = 0; c < faces[f].size(); ++c) {
            // The stored faces number template vertices. The checks come before the cast, since a
            // -1 turned into size_t would become a huge index.
            const size_t k = faces[f][c];
            CHECK_LT(k, input.sourceTemplateIndices.size()) << "level template vertex out of range";
            const int head = input.sourceTemplateIndices[k];
            CHECK_GE(head, 0) << "level template vertex without a twin in the head";
            faces[f][c] = static_cast<size_t>(head);
            // Stored points are fractions of the square, so 0.5 becomes pixel 1024, the scale the
            // repacker receives.
            uv[f][c] *= levelTemplateSide;
        }
    // Repacking must precede the joining of the extra faces: their points come from the head's own
    // mapping and already lie in its final texture layout.
    if (input.repacker)
        input.repacker->repackUvMapping(uv);
    faces.insert(faces.end(), input.extraFaces.begin(), input.extraFaces.end());
    uv.insert(uv.end(), input.extraUv.begin(), input.extraUv.end());

    // Collected before simplification and from the joined faces, because the simplifier hands back
    // faces without texture points.
    const auto verticesUv = verticesUvOf(input, faces, uv);
    std::vector<size_t> sources;
    std::vector<std::vector<size_t>> simplified = simplifyLevel(input, faces, uv, rule, sources);
    UvLists chosen(simplified.size());
    for (size_t f = 0; f < simplified.size(); ++f) {
        CHECK_EQ(simplified[f].size(), 3u);
        // Translation to head vertices must finish for the whole face before tightestCorners,
        // whose lists are indexed by head vertex.
        for (size_t& index : simplified[f])
            index = sources.at(index);
        chosen[f] = tightestCorners(verticesUv, simplified[f]);
    }
    saveLevel(input, level, simplified, chosen);
}

// Runs a range of levels on one worker. Each level builds its own faces and writes its own file;
// the input is shared by reference and must stay unchanged until the parallel loop returns.
class ComputeLodBody : public cv::ParallelLoopBody {
public:
    explicit ComputeLodBody(const LodInput& input) : input(input) {}
    void operator()(const cv::Range& range) const override
    {
        for (int level = range.start; level < range.end; ++level)
            writeGuidedLevel(input, level);
    }

private:
    const LodInput& input;
};

/// Without template levels (the full-body head) every level is simplified from the head itself.
void writeDirectLevels(const LodInput& input, int threads)
{
    const Mesh& head = input.head;
    const Simplifier simplifier(true, 0, threads);
    std::vector<std::vector<cv::Point3f>> outVertices;
    std::vector<std::vector<std::vector<size_t>>> outFaces;
    std::vector<std::vector<size_t>> sources;
    // All rules go into one call, which gives a face list and a source list per level, both in
    // rule order.
    simplifier.vmSimplifyMesh(head.vertices, input.weights, head.faces, input.rules, outVertices, outFaces, nullptr,
                              &sources, &head.parametrization.uvMapping);
    CHECK_EQ(outFaces.size(), input.rules.size());
    CHECK_EQ(sources.size(), input.rules.size());
    const auto verticesUv = verticesUvOf(input, head.faces, head.parametrization.uvMapping);
    for (size_t level = 0; level < input.rules.size(); ++level) {
        // A level that asks for the head's full face count is written unsimplified, which keeps
        // the exact texture point of every corner instead of a chosen one.
        if (input.rules[level].minCount == head.faces.size()) {
            UvLists uv = head.parametrization.uvMapping;
            normalizeMapping(uv, head.parametrization.texture);
            saveLevel(input, static_cast<int>(level), head.faces, uv);
            continue;
        }
        std::vector<std::vector<size_t>>& faces = outFaces[level];
        UvLists uv(faces.size());
        for (size_t f = 0; f < faces.size(); ++f) {
            for (size_t& index : faces[f])
                index = sources[level].at(index);
            uv[f] = tightestCorners(verticesUv, faces[f]);
        }
        saveLevel(input, static_cast<int>(level), faces, uv);
    }
}

} // namespace

// The folder's name doubles as the file prefix, so index 2 with suffix ".ply" gives that name
// followed by "2.ply".
std::string getLODFilenameFromIndex(int index, std::string suffix)
{
    return filenames::LODFolder + std::to_string(index) + suffix;
}

namespace {

/// The run's levels: their face counts, and the head's vertices weighted five times as much near the face's reference
/// point, falling to once 10 cm away.
LodInput levelsInput(const HeadRun& run)
{
    const Mesh& head = run.mesh;
    // The values follow the declaration order of LodInput; moving a field there means moving its
    // value here.
    LodInput input{head,
                   run.cache.subtypeFolder(),
                   run.outputPath(filenames::LODFolder),
                   {},
                   {},
                   run.sourceTemplateIndices,
                   {},
                   {},
                   getFileExtensionForMeshFormat(run.parameters.outputMeshFormat),
                   run.repackerActive ? &run.repacker : nullptr,
                   head.physicalUnits,
                   run.parameters.needEncryption};
    for (const size_t count : run.parameters.lodFacesCount) {
        // A requested count of 0 stands for the head's full face count. Minimum and maximum are
        // equal, so the rule names one exact target.
        const size_t faces = count == 0 ? head.faces.size() : count;
        input.rules.emplace_back(faces, faces, 0.0001f, std::numeric_limits<float>::max());
    }
    input.weights.resize(head.vertices.size());
    const float radius2 = 0.1f * 0.1f;
    for (size_t i = 0; i < head.vertices.size(); ++i) {
        const cv::Point3d d = cv::Point3d(head.vertices[i]) - cv::Point3d(run.referencePoint);
        const double distance2 = d.dot(d);
        // Works on squared distances, so the fall is slow near the point: at 5 cm t is 0.0025 /
        // 0.01 = 0.25 and the weight is 5 * 0.75 + 0.25 = 4. Beyond the radius t is held at 1.
        const float t = std::min(static_cast<float>(distance2) / radius2, 1.f);
        input.weights[i] = 5 * (1 - t) + t;
    }
    return input;
}

/// The head vertices that the level template's faces name keep their place in every level; the head's faces with
/// another vertex are simplified beside them.
void keepLevelTemplateVertices(LodInput& input)
{
    const Mesh& head = input.head;
    std::vector<cv::Point3f> templateVertices;
    std::vector<std::vector<size_t>> templateFaces;
    {
        const std::string name = pathJoin(input.subtypeFolder, filenames::templateLODFilename);
        const std::unique_ptr<Resource> resource = ResourceManager::getInstance()->getResource(name);
        CHECK(resource->good()) << "Could not read resource " << name;
        quillet::loadModelFromBinPLY(resource->getStream(), &templateVertices, nullptr, &templateFaces, nullptr,
                                     nullptr, nullptr);
    }
    CHECK(templateVertices.size() >= input.sourceTemplateIndices.size());
    std::vector<bool> needed(head.vertices.size(), false);
    for (const auto& face : templateFaces)
        for (const size_t k : face) {
            // The level template may have more vertices than were matched; the surplus has no
            // entry to look up and is passed over.
            if (k >= input.sourceTemplateIndices.size())
                continue;
            const int matched = input.sourceTemplateIndices[k];
            CHECK(matched >= 0) << "level template vertex " << k << " has no twin in the head";
            needed[matched] = true;
            input.weights[matched] = neededVertexWeight;
        }
    for (size_t f = 0; f < head.faces.size(); ++f) {
        const auto& face = head.faces[f];
        // One vertex outside the level template is enough to add the face, so faces along the
        // border come too. A face whose vertices are all needed is left out, as the level
        // template's own faces cover that region.
        if (std::any_of(face.begin(), face.end(), [&needed](size_t v) { return !needed[v]; })) {
            input.extraFaces.push_back(face);
            input.extraUv.push_back(head.parametrization.uvMapping.at(f));
        }
    }
}

} // namespace

void createLevelsOfDetail(HeadRun& run)
{
    if (!run.parameters.createLods || !run.writesFiles())
        return;
    LOG(INFO) << "Creation LOD...";
    LodInput input = levelsInput(run);
    makeDirectoryWithParents(input.outputFolder);
    // An empty index list means matchTemplateForLods did not fill it, and that function skips
    // subtype 3 as well.
    if (run.sourceTemplateIndices.empty() || run.subtype() == 3) {
        writeDirectLevels(input, run.parameters.simplificationThreads);
    } else {
        keepLevelTemplateVertices(input);
        // Returns once every level is done, so the local input outlives the workers that refer to
        // it.
        cv::parallel_for_(cv::Range(0, static_cast<int>(input.rules.size())), ComputeLodBody(input));
    }
    LOG(INFO) << "done.";
}

} // namespace vendrill
