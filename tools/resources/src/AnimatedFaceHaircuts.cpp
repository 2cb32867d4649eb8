/*
 * Turns open hair meshes into haircut resources: each style is looked up by mesh name, cleared of
 * strands over the eyes, checked against the head and written to its own folder. All styles are
 * cut first, then optionally drawn on one sheet, and only then checked and written one by one. The
 * style table and the list of cuts share their index, which ties a cut to its name. Lengths are in
 * metres, with y upwards and the face towards positive z.
 */
#include "AnimatedFaceParts.h"

#include "resources/ResourceFolder.h"

#include "core/Mesh.h"
#include "deformation_transfer/PreprocessedTransfer.h"
#include "io/PlyFiles.h"
#include "mesh_utils/Rendering.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <string>

namespace vendrill::resources {
namespace {

/// A haircut of the resources: one of the open body's hair meshes, which its makers fitted to the same body as our
/// template, so it sits on the template's scalp as it is. The two bobs of the package are left out: their fringe
/// falls over an eye down to the cheek, and nothing of them is left to cut away without a hole.
struct HaircutStyle {
    // Names the output folder and is what the caller receives for the resource list.
    std::string name;
    // Must equal the name of a loaded hair mesh exactly, or openHairNamed throws.
    std::string openHair;
};

const std::vector<HaircutStyle>& haircutStyles()
{
    // The order here is the order of the rows on the sheet and of the returned names.
    static const std::vector<HaircutStyle> styles = {
        {"buzz", "short04"}, {"short", "short02"}, {"side_part", "short01"},   {"quiff", "short03"},
        {"long", "long01"},  {"afro", "afro01"},   {"ponytail", "ponytail01"},
    };
    return styles;
}

// Faces and uvs run in parallel: uvs[t] holds the corners of faces[t], so the two must grow
// together.
struct Haircut {
    std::vector<cv::Point3f> vertices;
    TriangleFaces faces;
    UvMapping uvs; ///< fractions, y downwards
    cv::Mat texture;
};

/// The hair mesh, less the strands that fall over the eyes: an avatar's eyes must show, for the face tracker and for
/// the person.
Haircut makeHaircut(const AnimatedFaceTemplate& face, const OpenHair& hair)
{
    const std::vector<cv::Point3f>& marks = face.head.landmarks;
    float brows = 0;
    // Ten brow points, each weighted by a tenth, give the mean brow height.
    for (int i = 17; i <= 26; ++i)
        brows += marks[size_t(i)].y / 10.f;
    // The wider of the two eye corners sets the half width for both sides: corners at x = -0.045
    // and 0.044 give 0.045 + 0.015 = 0.060.
    const float outer = std::max(std::abs(marks[36].x), std::abs(marks[45].x)) + 0.015f;
    // Hair more than 1 cm behind the eye corners is kept, which spares the sides and the back of
    // the head.
    const float behindEyes = std::min(marks[36].z, marks[45].z) - 0.01f;
    const auto overTheEyes = [&](const cv::Point3f& p) {
        // The region runs from 8 mm above the mean brow height down to landmark 30.
        return p.y < brows + 0.008f && p.y > marks[30].y && std::abs(p.x) < outer && p.z > behindEyes;
    };
    Haircut cut;
    // All vertices are kept, even those whose triangles are dropped, so the triangle indices need
    // no renumbering. checkHaircut therefore measures them too.
    cut.vertices = hair.vertices;
    for (size_t t = 0; t < hair.triangles.size(); ++t) {
        // One corner in the region is enough to drop the whole triangle.
        if (std::any_of(hair.triangles[t].begin(), hair.triangles[t].end(),
                        [&](int v) { return overTheEyes(hair.vertices[size_t(v)]); }))
            continue;
        cut.faces.push_back({size_t(hair.triangles[t][0]), size_t(hair.triangles[t][1]), size_t(hair.triangles[t][2])});
        std::vector<cv::Point2d> corners;
        // The hair mesh counts v upwards and Haircut counts it downwards, so v = 0.25 becomes
        // 0.75.
        for (const cv::Point2f& uv : hair.uvs[t])
            corners.emplace_back(uv.x, 1.0 - uv.y);
        cut.uvs.push_back(corners);
    }
    cut.texture = hair.texture;
    return cut;
}

// Returns a reference into the given list, which must outlive its use. The first match wins.
const OpenHair& openHairNamed(const std::vector<OpenHair>& hairs, const std::string& name)
{
    for (const OpenHair& hair : hairs)
        if (hair.name == name)
            return hair;
    throw RuleBreach(animatedFaceHaircutRule, "the open body has no hair mesh " + name);
}

/// Distance from each point to the nearest of `to` (brute force over a coarse grid of cells).
std::vector<float> nearestDistances(const std::vector<cv::Point3f>& from, const std::vector<cv::Point3f>& to)
{
    constexpr float cell = 0.02f;
    std::map<std::array<int, 3>, std::vector<size_t>> grid;
    const auto key = [&](const cv::Point3f& p) {
        // Rounding down keeps cells the same size across zero: -0.01 / 0.02 = -0.5 goes to cell
        // -1, where a plain cast would put it into cell 0 with the small positive values.
        return std::array<int, 3>{int(std::floor(p.x / cell)), int(std::floor(p.y / cell)),
                                  int(std::floor(p.z / cell))};
    };
    for (size_t v = 0; v < to.size(); ++v)
        grid[key(to[v])].push_back(v);
    std::vector<float> distances;
    for (const cv::Point3f& p : from) {
        const std::array<int, 3> k = key(p);
        float best = std::numeric_limits<float>::infinity();
        // The search starts with the 27 cells around the point and widens only while nothing is
        // found. If there is no point within six cells, the distance stays infinite.
        for (int reach = 1; reach <= 6 && !std::isfinite(best); ++reach)
            for (int dx = -reach; dx <= reach; ++dx)
                for (int dy = -reach; dy <= reach; ++dy)
                    for (int dz = -reach; dz <= reach; ++dz) {
                        const auto found = grid.find({k[0] + dx, k[1] + dy, k[2] + dz});
                        if (found != grid.end())
                            for (size_t v : found->second)
                                best = std::min(best, float(cv::norm(p - to[v])));
                    }
        // One entry per point of the first list, in the same order.
        distances.push_back(best);
    }
    return distances;
}

/// The rules the pipeline and the viewer rely on: enough faces, finite numbers, hair over the crown and close to the
/// scalp there, and no strand far from the head.
void checkHaircut(const AnimatedFaceTemplate& face, const HaircutStyle& style, const Haircut& cut)
{
    // Counted after the cut, so a style that loses too many triangles over the eyes is refused
    // here.
    if (cut.faces.size() < 500)
        throw RuleBreach(animatedFaceHaircutRule,
                         style.name + " has only " + std::to_string(cut.faces.size()) + " faces");
    float top = -1;
    for (const cv::Point3f& p : cut.vertices) {
        // Comparisons with NaN are false, so such a vertex could slip through the maxima below if
        // it were not caught here.
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            throw RuleBreach(animatedFaceHaircutRule, style.name + " holds a number that is not finite");
        top = std::max(top, p.y);
    }
    // Only skin counts as scalp; teeth and other inner parts would give misleading distances.
    std::vector<cv::Point3f> skin;
    float skinTop = -1;
    for (size_t v = 0; v < face.head.vertices.size(); ++v)
        if (face.head.parts[v] == TemplatePart::skin) {
            skin.push_back(face.head.vertices[v]);
            skinTop = std::max(skinTop, face.head.vertices[v].y);
        }
    // The highest hair vertex must lie above the highest skin vertex, by less than 6 cm: 3 cm
    // passes, while 7 cm or a bald crown throws.
    if (!(top > skinTop && top < skinTop + 0.06f))
        throw RuleBreach(animatedFaceHaircutRule,
                         style.name + " does not sit on the crown (" + std::to_string(top - skinTop) + " m above it)");
    // Above the eyes the hair lies on the scalp; below, long hair may hang free.
    const float eyes = 0.5f * (face.head.landmarks[36].y + face.head.landmarks[45].y);
    std::vector<cv::Point3f> crown;
    for (const cv::Point3f& p : cut.vertices)
        if (p.y > eyes)
            crown.push_back(p);
    const std::vector<float> distances = nearestDistances(crown, skin);
    // The largest element of an empty list must not be read, so that case counts as distance 0.
    const float farthest = distances.empty() ? 0.f : *std::max_element(distances.begin(), distances.end());
    // Written as a negation so that an infinite distance, meaning no skin was found nearby, is
    // refused as well.
    if (!(farthest < 0.06f))
        throw RuleBreach(animatedFaceHaircutRule,
                         style.name + " stands " + std::to_string(farthest) + " m off the scalp above the eyes");
}

// Draws one row per haircut with two views, straight on and turned by 35 degrees. Seven haircuts
// give a sheet 720 wide and 2520 high.
void drawHaircutSheet(const AnimatedFaceTemplate& face, const cv::Mat& texture, const std::vector<Haircut>& cuts,
                      const std::string& path)
{
    constexpr int side = 360;
    cv::Mat sheet(side * int(cuts.size()), side * 2, CV_8UC3, cv::Scalar(60, 60, 60));
    Mesh head;
    head.vertices = face.head.vertices;
    head.faces = face.head.faces;
    head.parametrization.uvMapping = face.head.uvs;
    head.parametrization.texture = texture;
    const cv::Vec3d light = cv::normalize(cv::Vec3d(-0.4, -0.5, -1.0));
    for (size_t c = 0; c < cuts.size(); ++c) {
        Mesh hair;
        hair.vertices = cuts[c].vertices;
        hair.faces = cuts[c].faces;
        hair.parametrization.uvMapping = cuts[c].uvs;
        hair.parametrization.texture = cuts[c].texture;
        // The head's texture points are already in pixels, but the hair's are fractions and must
        // be scaled to its own texture before rendering.
        denormalizeMapping(hair.parametrization.uvMapping, hair.parametrization.texture);
        for (int view = 0; view < 2; ++view) {
            const double a = view * 35.0 * CV_PI / 180.0;
            const cv::Matx33d turn(std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a));
            // The model has y up and looks along positive z, while the camera has y down and looks
            // into the scene. Flipping both axes is a half turn about x, so nothing is mirrored.
            const cv::Matx33d rotation = cv::Matx33d(1, 0, 0, 0, -1, 0, 0, 0, -1) * turn;
            const PoseRT pose{cv::Mat(rotation), cv::Mat(cv::Vec3d(0, 0.02, 0.75))};
            const PinholeCamera camera(30.f, cv::Size(side, side));
            cv::Mat canvas(side, side, CV_8UC3, cv::Scalar(60, 60, 60));
            // Head and hair share this depth buffer, so each hides the other where it is nearer,
            // whatever the drawing order.
            cv::Mat nearest(side, side, CV_32F, cv::Scalar(std::numeric_limits<float>::infinity()));
            for (const Mesh* mesh : {&head, &hair}) {
                cv::Rect rect(0, 0, side, side);
                cv::Mat ids, depth, colour;
                renderMesh(*mesh, camera, pose, rect, nullptr, &ids, &depth, &colour);
                for (int y = 0; y < ids.rows; ++y)
                    for (int x = 0; x < ids.cols; ++x) {
                        const int id = ids.at<int>(y, x);
                        const float d = depth.at<float>(y, x);
                        // The rendered images are indexed from the corner of rect, so its offset
                        // is added to reach the canvas pixel.
                        float& best = nearest.at<float>(rect.y + y, rect.x + x);
                        if (id < 0 || !(d < best))
                            continue;
                        best = d;
                        const auto& f = mesh->faces[size_t(id)];
                        const cv::Point3f n3 = (mesh->vertices[f[1]] - mesh->vertices[f[0]])
                                                   .cross(mesh->vertices[f[2]] - mesh->vertices[f[0]]);
                        cv::Vec3d n = rotation * cv::normalize(cv::Vec3d(n3.x, n3.y, n3.z));
                        // Normals are turned towards the camera, so hair strips are lit alike
                        // whichever side shows.
                        if (n[2] > 0)
                            n = -n;
                        // Brightness runs from 0.35 for faces turned away from the light to 1 for
                        // those facing it; a dot product of 0.5 gives 0.675.
                        const double shade = 0.35 + 0.65 * std::max(0.0, n.dot(light));
                        canvas.at<cv::Vec3b>(rect.y + y, rect.x + x) = colour.at<cv::Vec3b>(y, x) * shade;
                    }
            }
            canvas.copyTo(sheet(cv::Rect(view * side, int(c) * side, side, side)));
        }
    }
    writePlainImage(path, sheet);
}

void writeHaircut(const AnimatedFaceTemplate& face, const Haircut& cut, const std::string& folder)
{
    std::filesystem::create_directories(folder);
    // Each hair vertex gets the full weight of 1.
    const std::vector<float> pull(cut.vertices.size(), 1.f);
    quillet::saveModelToBinPLY(folder + "/mesh.ply", &cut.vertices, nullptr, &cut.faces, &cut.uvs, "texture.png",
                               nullptr, nullptr, nullptr, PhysicalUnits::meters, false, nullptr, &pull);
    writePlainImage(folder + "/texture.png", cut.texture);
    // Computed from the template's vertices and the same hair vertices and faces as mesh.ply, so a
    // change to either side means writing this file again.
    transferTransformPrepareData(face.head.vertices, cut.vertices, cut.faces, folder + "/data.bin");
}

} // namespace

// Returns the style names in table order. An empty sheetPath skips the picture, and texture serves
// only to colour the head on it.
std::vector<std::string> writeAnimatedFaceHaircuts(const AnimatedFaceTemplate& face, const std::vector<OpenHair>& hair,
                                                   const cv::Mat& texture, const std::string& folder,
                                                   const std::string& sheetPath)
{
    std::vector<Haircut> cuts;
    for (const HaircutStyle& style : haircutStyles())
        cuts.push_back(makeHaircut(face, openHairNamed(hair, style.openHair)));
    // The picture comes first, so that a haircut that breaks a rule can be seen.
    if (!sheetPath.empty())
        drawHaircutSheet(face, texture, cuts, sheetPath);
    std::vector<std::string> names;
    for (size_t c = 0; c < cuts.size(); ++c) {
        const HaircutStyle& style = haircutStyles()[c];
        // Each haircut is checked just before it is written, so when one breaks a rule, those
        // before it are already on disk.
        checkHaircut(face, style, cuts[c]);
        writeHaircut(face, cuts[c], folder + "/" + style.name);
        names.push_back(style.name);
    }
    return names;
}

} // namespace vendrill::resources
