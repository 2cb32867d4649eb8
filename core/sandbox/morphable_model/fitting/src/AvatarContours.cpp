/*
 * Handles per-vertex data that ties an avatar mesh to a template: it re-fits fixed vertex contours
 * after a transform, stores match records in a small binary format, and cuts out the avatar faces
 * lying on a chosen part of the template. Contours come from a hard-coded index table, so they
 * suit just one template topology. The load and save functions must agree field by field on the
 * record layout. The submesh extraction stands apart and works by projecting face centres onto the
 * template surface.
 */
#include "fitting/AvatarContours.h"

#include "base/Binary.h"
#include "base/Check.h"
#include "base/WholeFile.h"
#include "core/ClosestPointFinder.h"
#include "deformation_transfer/VertexNeighborhoods.h"
#include "mesh_utils/Borders.h"
#include "utils/geometry.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <ostream>
#include <set>

namespace {

constexpr size_t matchRecordBytes = 16;

} // namespace

// Replaces the argument with a fixed table. Its highest index is 3449, so both vertex lists given
// to refindAlongContoursForAvatar need at least 3450 entries.
void initializeAvatarContours(std::vector<std::vector<size_t>>& contours)
{
    contours = {
        {2404, 2405, 3449, 2408, 2409, 2412, 2413}, {2406, 2407, 3448, 2410, 2411, 2414, 2415},
        {2514, 2515, 3447, 2526, 2525, 2524, 2418}, {2511, 2510, 3446, 2527, 2522, 2523, 2420},
        {2512, 2513, 3445, 2528, 2530, 2531, 2520}, {3420, 3421, 3444, 3424, 2529, 2532, 3390},
        {809, 810, 1669, 825, 826, 827, 817},       {808, 807, 1670, 824, 819, 820, 725},
        {811, 812, 1671, 823, 822, 821, 723},       {711, 712, 1672, 715, 716, 719, 720},
        {709, 710, 1673, 713, 714, 717, 718},
    };
}

void refindAlongContoursForAvatar(const std::vector<cv::Point3f>& templateNicpVertices,
                                  std::vector<cv::Point3f>& transformedNicpVertices)
{
    std::vector<std::vector<size_t>> contours;
    initializeAvatarContours(contours);
    // Every index is checked before the first contour is touched, so a template that is too small
    // is reported before any vertex has moved.
    for (const std::vector<size_t>& contour : contours)
        for (size_t v : contour)
            CHECK(v < templateNicpVertices.size() && v < transformedNicpVertices.size())
                << "the avatar contours need vertex " << v << " of the NICP template";
    for (const std::vector<size_t>& contour : contours)
        refindAlongContour(contour, templateNicpVertices, transformedNicpVertices);
}

void loadMatchesInfo(std::istream& stream, std::vector<MatchInfo>& matches)
{
    const std::string bytes = vendrill::readRemainingBytes(stream);
    vendrill::BinaryReader reader(bytes, "template matches");
    // A stream too short to hold even the count means no matches and is not an error; four bytes
    // or more must hold a valid count.
    if (reader.remaining() < sizeof(std::int32_t)) {
        matches.clear();
        return;
    }
    // The count is tested against the bytes left before memory is reserved: 2 records need 32
    // bytes after the count, 36 in total. Filling a local list leaves the caller's matches
    // untouched if a read fails.
    std::vector<MatchInfo> records(reader.checkCount(reader.read<std::int32_t>(), matchRecordBytes));
    for (MatchInfo& record : records) {
        record.meshVertexIndex = reader.read<std::int32_t>();
        record.templateFaceIndex = reader.read<std::int32_t>();
        record.edgeWeight1 = reader.read<float>();
        record.edgeWeight2 = reader.read<float>();
    }
    matches = std::move(records);
}

void loadMatchesInfo(const std::string& path, std::vector<MatchInfo>& matches)
{
    std::ifstream stream(path, std::ios::binary);
    CHECK(stream.is_open()) << path;
    loadMatchesInfo(stream, matches);
}

// Writes an int32 count and then the four fields of each record, in the order loadMatchesInfo
// reads them. An empty list still writes its zero count.
void saveMatchesInfo(const std::string& path, const std::vector<MatchInfo>& matches)
{
    vendrill::writeFileAtomically(path, [&](std::ostream& out) {
        vendrill::writeBinary(out, static_cast<std::int32_t>(matches.size()));
        for (const MatchInfo& record : matches) {
            vendrill::writeBinary(out, record.meshVertexIndex);
            vendrill::writeBinary(out, record.templateFaceIndex);
            vendrill::writeBinary(out, record.edgeWeight1);
            vendrill::writeBinary(out, record.edgeWeight2);
        }
    });
}

void extractSubmesh(const vendrill::Mesh& mesh, const std::vector<cv::Point3f>& templateVertices,
                    const std::vector<std::vector<size_t>>& templateFaces,
                    const std::vector<std::vector<size_t>>& templateSubmeshFaces,
                    std::vector<std::vector<size_t>>& faces)
{
    constexpr float third = 0.33333334f;
    constexpr float maxDistance = 0.01f;
    // Template faces are matched by their exact index sequence, so {1, 2, 3} and {2, 3, 1} count
    // as different faces.
    const std::set<std::vector<size_t>> submesh(templateSubmeshFaces.begin(), templateSubmeshFaces.end());
    std::vector<bool> templateFacesFlags(templateFaces.size());
    for (size_t i = 0; i < templateFaces.size(); ++i) {
        templateFacesFlags[i] = submesh.count(templateFaces[i]) > 0;
        for (size_t v : templateFaces[i])
            CHECK_LT(v, templateVertices.size()) << "a template face names a vertex that does not exist";
    }
    const ClosestPointFinder finder(templateVertices, templateFaces,
                                    ClosestPointFinderParams{1, std::numeric_limits<float>::max(), 100000, true});
    std::vector<bool> selected(mesh.faces.size(), false);
    std::vector<std::uint32_t> useCount(mesh.vertices.size(), 0);
    for (size_t i = 0; i < mesh.faces.size(); ++i) {
        const std::vector<size_t>& face = mesh.faces[i];
        CHECK_GE(face.size(), 3u) << "avatar face " << i;
        for (size_t v : face)
            CHECK_LT(v, mesh.vertices.size()) << "avatar face " << i;
        const cv::Point3f& p0 = mesh.vertices[face[0]];
        const cv::Point3f& p1 = mesh.vertices[face[1]];
        const cv::Point3f& p2 = mesh.vertices[face[2]];
        // The centre comes from the first three corners only, also for a face with more of them.
        const cv::Point3f centre = p2 * third + (p1 * third + p0 * third);
        // Starts one past the last face, so an index the finder leaves unset is caught by the
        // range test below.
        size_t templateFaceIndex = templateFaces.size();
        const cv::Point3f projection = finder.getClosestPoint(centre, &templateFaceIndex);
        if (hasNaN(projection) || templateFaceIndex >= templateFaces.size()) {
            LOG(ERROR) << "faceCenter: [" << centre.x << ", " << centre.y << ", " << centre.z << "]"
                       << "IsNaN(projection) || (faceIndex >= mesh.faces.size())";
            continue;
        }
        // Written as a negated comparison so that a NaN distance is rejected too.
        if (!(pointDistance(projection, centre) <= maxDistance))
            continue;
        CHECK(templateFaceIndex < templateFacesFlags.size());
        if (templateFacesFlags[templateFaceIndex]) {
            selected[i] = true;
            for (size_t v : face)
                ++useCount[v];
        }
    }
    // Keeps a selected face only if each of its corners is used by at least two selected faces,
    // which trims dangling rims. Two triangles sharing one edge both go, since each has an outer
    // corner with count 1, while a closed fan of three stays. Counts are not lowered as faces drop
    // out, so this is a single trimming pass.
    faces.clear();
    for (size_t i = 0; i < mesh.faces.size(); ++i) {
        if (!selected[i])
            continue;
        bool shared = true;
        for (size_t v : mesh.faces[i])
            shared = shared && useCount[v] > 1;
        if (shared)
            faces.push_back(mesh.faces[i]);
    }
}
