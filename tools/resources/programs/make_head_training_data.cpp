// Renders training pictures for the head network's shape regressor from random morphs of the open body:
// make_head_training_data OPEN_BODY_FOLDER LOOKS_FOLDER OUTPUT_FOLDER COUNT SEED
//     [VIEWS [hair|capped|ears|greying|temples|smile|light]]
// make_head_training_data OPEN_BODY_FOLDER LOOKS_FOLDER OUTPUT_FOLDER COUNT SEED VIEWS aligned RESOURCE_FOLDER
//
// LOOKS_FOLDER holds the body package's hair meshes and skins (the package unpacked with them). Each morph wears
// one of the hair meshes, or none, and each rendering one of the skins. Sample i is "OUTPUT_FOLDER/NNNNN.png", the
// half-size aligned head crop that the regressor reads, and "NNNNN.grid", its neutral head on the grid, hair
// included (the rays keep the hair's outermost hit); with VIEWS above 1, the morph is rendered that many times, each
// in its own pose, skin, hair colour, light and background, as "NNNNN-V.png" (V from 0); with VIEWS 0, only the grids
// are written (their sample planes follow the head network's routing, which may change after the pictures). The
// grid: five planes of 256 x 256 float16 values, row-major: the inverse tanh of the map's height and radius channels,
// then the sample position's x and y in the 512 x 512 crop and its blur. "mean.grid" is the unmorphed, bald head's.
// With VIEWS "route", the grids already in OUTPUT_FOLDER keep their surfaces and take the current sample routing,
// which is quicker than casting them again. With VIEWS "skin", each morph whose grid is already in OUTPUT_FOLDER is
// cast once more without its hair mesh, as "NNNNN.skin.grid": the skin's own surface, whose neck below the jaw is
// not widened by long hair falling beside it. With VIEWS "photos", each morph is rendered once as a whole picture,
// "NNNNN-photo.png", for the pipeline to make an avatar of, and its hair and skin are listed on standard output.
// Each sample draws from its own seed (SEED + i), the noise of its camera and background included, so a sample does
// not change when COUNT or the number of threads does. COUNT given as FIRST:COUNT writes only the samples from FIRST
// on, the same as a whole run writes them: a folder's held-out tail can be made again alone.
//
// With "aligned RESOURCE_FOLDER", each rendering is a photo, the camera's noise and compression included, and its
// crop is the pipeline's own: the landmark finder of RESOURCE_FOLDER looks for the 68 points on the whole rendering,
// scaled as a photo is, and the pipeline cuts the crop by them (aligned, its eye line, nose tip and chin moved onto
// their rows), removes its smile with the pipeline's smile-removal network and takes the light out of it. The morph's
// sample positions and blur are where its crops show them on average. Renderings without a face are left out, as are
// morphs without a rendering. The found points lie a little apart from the head's features, so a regressor trained on
// these crops sees faces as photos show them. With VIEWS "photos" as well, each morph's one rendering is written whole
// as "NNNNN-photo.png" beside its crop "NNNNN.png", so that the two can be held against the pipeline's cut of the
// photo.
//
// With "hair", the pictures are for the hair segmentation instead: no grids, and beside each rendering its hair
// mask "NNNNN-V.hair.png" (0 to 255, the hair's cover of each pixel of the crop). Some hair is then white, some heads
// wear caps, hats or helmets (geometry round the head, lit as the head is, with hair below them at the sides on
// most, on many a glossy, folded band, on a third of the peaked caps a tall one, and on many peaked caps a broad gold
// or silver emblem), some wear dark jackets and high collars, some striped or checked clothes, some stand before
// stripes, checks or a flag, and some faces are lit brightly from one side; these draws come from a generator of their
// own, so the renderings the regressor sees do not change. "capped" is "hair" with a peaked cap on every head and white
// or grey hair below it on most: a set that shows whether caps and white hair are learnt. "ears" is "hair" with no
// hair mesh: short or thin white or grey hair painted on the scalp, down the sides beside the ears and on some below
// them, but never over the ears or the skin round them, which stay out of the mask; a peaked cap on almost half.
// "greying" is "ears" with that hair a warm grey near the skin's own tone, as grey hair at a photo's small scale is:
// each pixel the skin's colour turned part way to a grey of its brightness, lit and exposed as the skin is.
// "temples" is "ears" under a peaked cap on every head, its band low over the brows, with the hair mostly a thin strip
// at the temples between the band's lower edge and the skin, down to the ears' top (below the ears on some), white or
// pale on half and as "greying" on the rest. Each rendering is listed on standard output with the hair mesh
// it wears, or "painted" (hair painted on the scalp only) or "bald", for the haircut classifier.
//
// With "smile" or "light", each view is a pair of renderings of the same face in the same pose, skin, light and
// background, for the smile removal and the relighting. "smile": "NNNNN-V.png" is a broad smile (the smile units up to
// well beyond full weight, the lips parted and teeth painted between them) and "NNNNN-V.shut.png" the same face with
// its mouth shut, both as the full 512 x 512 crop; "NNNNN-V.flow" holds, for each point of the lower face, six
// float32 values: how far the jaw's opening moves the point down, in millimetres at full weight (the points below
// the lips' seam move most), its place in the shut and in the smiling crop (x, y each), and 1 when both show it.
// "light": "NNNNN-V.png" is lit from one side (now and then from the front) and "NNNNN-V.front.png" is the same face
// lit from the front, both at half size.

#include "resources/HeadNetworks.h"
#include "resources/MeanHead.h"
#include "resources/OpenBody.h"
#include "resources/OpenLooks.h"

#include "base/Filenames.h"
#include "base/Strings.h"
#include "core/Mesh.h"
#include "face_analysis/AvatarLandmarks.h"
#include "face_analysis/CanonicLandmarks.h"
#include "face_analysis/FaceDetectorCNN.h"
#include "face_analysis/Landmarks.h"
#include "head_pipeline/HeadCrop.h"
#include "mesh_utils/Rendering.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"
#include "utils/geometry.h"
#include "utils/utils2d.h"

#include "resource_system/ResourcePolicyEncrypted.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <string>

namespace {

using namespace vendrill::resources;

constexpr int renderSide = 800;
/// Render pixels per metre at the subject, whatever the distance.
constexpr double pixelsPerMetre = 1100.0;
/// Where the aligned crop puts the eye points' means, the nose tip and the chin.
const cv::Point2f cropRightEye(220.73f, 194.f), cropLeftEye(291.65f, 194.f), cropNose(256.1f, 230.11f),
    cropChin(256.1f, 322.04f);

/// Draws uniformly between two bounds.
using Between = std::function<float(float, float)>;

bool startsWith(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

struct Targets {
    std::vector<BodyOffsets> local, races, builds, expressions;
};

Targets loadTargets(const OpenBody& body)
{
    static const char* localGroups[] = {"head/", "nose/",  "chin/", "cheek/", "forehead/",
                                        "eyes/", "mouth/", "ears/", "neck/",  "eyebrows/"};
    Targets targets;
    for (const std::string& name : body.targetNames()) {
        std::vector<BodyOffsets>* into = nullptr;
        for (const char* group : localGroups)
            if (startsWith(name, group))
                into = &targets.local;
        const bool adult = name.find("-young") != std::string::npos || name.find("-old") != std::string::npos;
        if (startsWith(name, "macrodetails/universal-") && adult && name.find("baby") == std::string::npos)
            into = &targets.builds;
        else if (startsWith(name, "macrodetails/") && adult && std::count(name.begin(), name.end(), '/') == 1)
            into = &targets.races;
        if (startsWith(name, "expression/units/caucasian/"))
            into = &targets.expressions;
        if (into)
            into->push_back(body.morphTarget(name));
    }
    if (targets.local.empty() || targets.races.empty() || targets.builds.empty() || targets.expressions.empty())
        throw std::runtime_error("The open body lacks the head, body or expression targets");
    return targets;
}

void addTarget(std::vector<cv::Point3f>& vertices, const BodyOffsets& target, float weight)
{
    for (std::size_t v = 0; v < vertices.size(); ++v)
        vertices[v] += weight * target[v];
}

void writeGrid(const std::string& path, const HeadGrid& grid)
{
    const int cells = headGridSide * headGridSide;
    cv::Mat planes(5, cells, CV_32F);
    for (int cell = 0; cell < cells; ++cell) {
        const cv::Vec3f code = encodeHeadPoint(cell % headGridSide, grid.points[cell]);
        planes.at<float>(0, cell) = std::atanh(std::clamp(code[1], -0.9999f, 0.9999f));
        planes.at<float>(1, cell) = std::atanh(std::clamp(code[2], -0.9999f, 0.9999f));
        planes.at<float>(2, cell) = grid.samples[cell].x;
        planes.at<float>(3, cell) = grid.samples[cell].y;
        planes.at<float>(4, cell) = grid.blur[cell];
    }
    cv::Mat half;
    planes.convertTo(half, CV_16F);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(half.data), static_cast<std::streamsize>(half.total() * half.elemSize()));
    if (!out)
        throw std::runtime_error("Cannot write " + path);
}

/// The five planes of a grid that `writeGrid` wrote, one column a cell, as floats.
cv::Mat readGridPlanes(const std::string& path)
{
    cv::Mat half(5, headGridSide * headGridSide, CV_16F);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(half.data), static_cast<std::streamsize>(half.total() * half.elemSize()));
    if (!in)
        throw std::runtime_error("Cannot read the grid " + path);
    cv::Mat planes;
    half.convertTo(planes, CV_32F);
    return planes;
}

/// The surface of a grid that `writeGrid` wrote, to float16 precision.
HeadGrid readGridSurface(const std::string& path)
{
    const int cells = headGridSide * headGridSide;
    const cv::Mat planes = readGridPlanes(path);
    HeadGrid grid;
    grid.points.resize(cells);
    for (int cell = 0; cell < cells; ++cell) {
        const float y = std::tanh(planes.at<float>(0, cell)) / 4.f + 0.025f;
        const float r = (std::tanh(planes.at<float>(1, cell)) + 1.f) / 8.f;
        const float theta = headGridTheta(cell % headGridSide);
        grid.points[cell] = cv::Point3f(r * std::sin(theta), y, -r * std::cos(theta));
    }
    return grid;
}

cv::Vec3f mix(const cv::Vec3f& a, const cv::Vec3f& b, float t)
{
    return a + t * (b - a);
}

/// The features' spread seen from in front: the root mean square distance from their mean.
float featureSpread(const HeadFeatures& f)
{
    const cv::Point2f points[4] = {
        {f.leftEye.x, f.leftEye.y}, {f.rightEye.x, f.rightEye.y}, {f.noseTip.x, f.noseTip.y}, {f.chin.x, f.chin.y}};
    const cv::Point2f centre = 0.25f * (points[0] + points[1] + points[2] + points[3]);
    float sum = 0;
    for (const cv::Point2f& p : points)
        sum += (p - centre).dot(p - centre);
    return std::sqrt(sum / 4.f);
}

/// The least-squares similarity (2 x 3) that takes `from` onto `to`.
cv::Mat similarity(const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to)
{
    cv::Point2f mf(0, 0), mt(0, 0);
    for (std::size_t i = 0; i < from.size(); ++i) {
        mf += from[i];
        mt += to[i];
    }
    mf *= 1.f / static_cast<float>(from.size());
    mt *= 1.f / static_cast<float>(to.size());
    double a = 0, b = 0, norm = 0;
    for (std::size_t i = 0; i < from.size(); ++i) {
        const cv::Point2f p = from[i] - mf, q = to[i] - mt;
        a += p.x * q.x + p.y * q.y;
        b += p.x * q.y - p.y * q.x;
        norm += p.dot(p);
    }
    if (!(norm > 0))
        throw std::runtime_error("The features of a rendering coincide");
    a /= norm;
    b /= norm;
    return (cv::Mat_<double>(2, 3) << a, -b, mt.x - (a * mf.x - b * mf.y), b, a, mt.y - (b * mf.x + a * mf.y));
}

/// The parts of the body that a portrait shows.
struct Scene {
    std::vector<std::array<int, 3>> triangles;
    std::vector<int> material; // 0 skin, 1 eye, 2 hair
    std::vector<std::array<cv::Point2f, 3>> uvs;
};

/// Side of each texture in the rendering's atlas: the skin's on the left, the hair's on the right.
constexpr int atlasSide = 1024;

Scene sceneOf(const OpenBody& body)
{
    const int skin = body.material("body"), left = body.material("helper-l-eye"), right = body.material("helper-r-eye");
    Scene scene;
    for (const OpenBodyFace& face : body.faces()) {
        if (face.material != skin && face.material != left && face.material != right)
            continue;
        bool low = false;
        for (int v : face.vertices)
            low = low || body.vertices()[v].y < -0.8f;
        if (low)
            continue;
        const int m = face.material == skin ? 0 : 1;
        scene.triangles.push_back({face.vertices[0], face.vertices[1], face.vertices[2]});
        scene.material.push_back(m);
        scene.uvs.push_back({face.uvs[0], face.uvs[1], face.uvs[2]});
        if (face.vertices[3] != face.vertices[0] && face.vertices[3] != face.vertices[2]) {
            scene.triangles.push_back({face.vertices[0], face.vertices[2], face.vertices[3]});
            scene.material.push_back(m);
            scene.uvs.push_back({face.uvs[0], face.uvs[2], face.uvs[3]});
        }
    }
    return scene;
}

/// The body's scene with a hair mesh whose points follow the body's in the rendering's points.
Scene withHair(const Scene& body, const OpenHair& hair, int firstPoint)
{
    Scene scene = body;
    for (std::size_t t = 0; t < hair.triangles.size(); ++t) {
        const auto& c = hair.triangles[t];
        scene.triangles.push_back({c[0] + firstPoint, c[1] + firstPoint, c[2] + firstPoint});
        scene.material.push_back(2);
        scene.uvs.push_back(hair.uvs[t]);
    }
    return scene;
}

/// Smooth random values in [0, 1], one per pixel of a `side` x `side` picture, varying over about `cells` cells.
cv::Mat smoothNoise(int side, int cells, std::mt19937& rng, bool stretched = false)
{
    cv::Mat small(std::max(2, stretched ? cells * 4 : cells), std::max(2, cells), CV_32F);
    // Each sample draws its noise from its own generator, so that samples do not depend on the thread order.
    std::uniform_real_distribution<float> u(0.f, 1.f);
    for (int y = 0; y < small.rows; ++y)
        for (int x = 0; x < small.cols; ++x)
            small.at<float>(y, x) = u(rng);
    cv::Mat noise;
    cv::resize(small, noise, cv::Size(side, side), 0, 0, cv::INTER_CUBIC);
    return noise;
}

/// Hair from black through browns, auburn and blond to grey.
const std::array<cv::Vec3f, 7> hairTones{cv::Vec3f(14, 14, 18),   cv::Vec3f(24, 34, 52),   cv::Vec3f(40, 62, 96),
                                         cv::Vec3f(50, 80, 140),  cv::Vec3f(90, 140, 196), cv::Vec3f(30, 60, 130),
                                         cv::Vec3f(170, 172, 176)};

/// What the hair segmentation's pictures add to a rendering.
struct HairExtras {
    std::mt19937 rng;
    bool capped = false;      ///< in: every head wears a peaked cap, with white or grey hair below it
    bool ears = false;        ///< in: thin or short white hair painted round bare ears, under a cap on many
    bool greying = false;     ///< in: with `ears`, the hair a warm grey near the skin's own tone, lit as the skin is
    bool temples = false;     ///< in: with `capped` and `ears`, the cap's band low and the hair a strip below it
    cv::Mat label;            ///< out: the hair's cover of the aligned crop, 8-bit, at half size
    bool paintedHair = false; ///< out: short hair painted on the scalp, with no hair mesh
};

/// What one of a pair of renderings of the same face, pose and draws changes, and what it tells of itself.
struct PairedRendering {
    /// In: the key light's direction, in place of the drawn one; the fill light then comes from it too.
    const cv::Vec3d* key = nullptr;
    /// In: the depth of the same face with its mouth shut. In the mouth, pixels lying deeper are painted as teeth.
    const cv::Mat* shutDepth = nullptr;
    /// Out: the depth of every pixel of the rendering (NaN where the mesh is not), and each point's place in the
    /// 512 x 512 crop with whether the camera sees it.
    cv::Mat depth;
    std::vector<cv::Point2f> cropPoints;
    std::vector<uchar> seen;
    /// The crop at full size rather than half.
    bool fullSize = false;
};

/// A cap, hat or helmet worn over the head, as geometry that the renderer lights as it lights the head: a band round
/// the head above the brows, the crown over it and, on most, a visor or a brim. What it hides of the hair is hidden
/// as the camera sees it, so the hair's mask leaves it out.
struct Headwear {
    enum Kind { none, dome, peaked, brimmed };
    enum Surface { crownSurface, bandSurface, visorSurface, badgeSurface };
    Kind kind = none;
    std::vector<cv::Point3f> points;
    std::vector<std::array<int, 3>> triangles;
    std::vector<Surface> surfaces;
    cv::Vec3f crown, band, visor, badge;
    float weave = 0.f;  ///< how much the cloth's weave darkens and lightens it
    float gloss = 0.f;  ///< how strongly the band shines, in streaks along its folds (1 as skin shines); 0 for matt
    float folds = 0.f;  ///< how much the band's folds darken and lighten it
    float frontY = 0.f; ///< the band's lower edge at the forehead, in the grid frame
    float tilt = 0.f;   ///< how much lower that edge lies at the back
    float zFront = 0.f, zBack = 0.f;
    float shadow = 0.f; ///< how far below that edge the visor or brim shades the face

    /// The band's lower edge at depth `z`; hair above it lies under the headwear.
    float edgeAt(float z) const
    {
        return frontY + tilt * std::clamp((z - zFront) / std::max(zBack - zFront, 1e-3f), 0.f, 1.f);
    }
};

/// The points of the head's skin and eyes (not its hair) above the eyes, within 20 cm of the middle.
std::vector<cv::Point3f> pointsAboveEyes(const Scene& scene, const std::vector<cv::Point3f>& points, float eyesY)
{
    std::vector<char> used(points.size(), 0);
    for (std::size_t t = 0; t < scene.triangles.size(); ++t)
        if (scene.material[t] != 2)
            for (int v : scene.triangles[t])
                used[static_cast<std::size_t>(v)] = 1;
    std::vector<cv::Point3f> above;
    for (std::size_t v = 0; v < points.size(); ++v)
        if (used[v] && points[v].y < eyesY - 0.01f && std::abs(points[v].x) < 0.2f)
            above.push_back(points[v]);
    return above;
}

/// A headwear's profile, as rings from the band's lower edge up to the crown's middle: each ring's radius as a share
/// of the band's, and its height (up is towards -y), which may follow the band's tilt.
struct HeadwearProfile {
    struct Ring {
        float scale;
        float height; ///< above the band's lower edge when `followsBand`, else above the covered head's top
        bool followsBand;
        Headwear::Surface surface;
    };
    std::vector<Ring> rings;
    float bandHeight = 0.f;
    float lift = 0.f;  ///< how far the crown's top stands above the covered head's top
    float top = 0.f;   ///< the covered head's top (grid frame y)
    float raise = 0.f; ///< how far the crown is raised so that no covered point pokes through it

    /// A band of its own height, then a peaked cap's flared, flat crown, a brimmed hat's or a dome's. On a third of
    /// the peaked caps the band is tall, as an officer's is, and from the front it covers most of the forehead.
    static HeadwearProfile drawn(Headwear::Kind kind, float top, const Between& between)
    {
        HeadwearProfile p;
        p.top = top;
        if (kind != Headwear::peaked)
            p.bandHeight = between(0.01f, 0.025f);
        else
            p.bandHeight = between(0.f, 1.f) < 1.f / 3.f ? between(0.03f, 0.055f) : between(0.015f, 0.03f);
        p.rings.push_back({1.f, 0.f, true, Headwear::bandSurface});
        p.rings.push_back({1.f, p.bandHeight, true, Headwear::bandSurface});
        p.lift = between(0.006f, 0.02f);
        if (kind == Headwear::peaked) {
            // A crown wider than the band, flat on top.
            const float flare = between(1.08f, 1.3f);
            p.rings.push_back({flare, p.lift * 0.3f, false, Headwear::crownSurface});
            p.rings.push_back({flare * 0.75f, p.lift, false, Headwear::crownSurface});
            p.rings.push_back({0.f, p.lift + 0.003f, false, Headwear::crownSurface});
        } else if (kind == Headwear::brimmed) {
            p.rings.push_back({0.97f, p.lift * 0.5f, false, Headwear::crownSurface});
            p.rings.push_back({0.8f, p.lift, false, Headwear::crownSurface});
            p.rings.push_back({0.f, p.lift + 0.005f, false, Headwear::crownSurface});
        } else {
            // A dome, fuller than an ellipse.
            const float power = between(2.2f, 3.2f);
            for (int k = 1; k <= 8; ++k) {
                const float t = static_cast<float>(k) / 8.f;
                p.rings.push_back(
                    {std::pow(1.f - std::pow(t, power), 1.f / power), -1.f + t, false, Headwear::crownSurface});
            }
        }
        return p;
    }

    /// A ring's height in the grid frame where the band's lower edge lies at `bottom`.
    float y(const Ring& ring, float bottom) const
    {
        const float bandTop = bottom - bandHeight;
        if (ring.followsBand)
            return bottom - ring.height;
        if (ring.height < 0.f) // the dome's share of the way from the band's top to the crown's
            return bandTop + (top - raise - lift - bandTop) * (1.f + ring.height);
        return std::min(bandTop - 0.004f, top - raise - ring.height);
    }
};

/// The triangles between the rings (`steps` points each, already in `wear`), and on most peaked caps a badge on the
/// crown's front, on many a broad emblem worked in gold or silver thread, broken by the cloth between its strands.
void addRingTriangles(Headwear& wear, const HeadwearProfile& profile, int steps, std::mt19937& rng)
{
    std::uniform_real_distribution<float> u(0.f, 1.f);
    const auto between = [&](float a, float b) { return a + (b - a) * u(rng); };
    const auto& rings = profile.rings;
    const auto at = [&](std::size_t ring, int a) { return static_cast<int>(ring) * steps + (a + steps) % steps; };
    const bool badge = u(rng) < 0.6f;
    const int emblem = badge && u(rng) < 0.6f ? static_cast<int>(between(4.f, 11.f)) : 2;
    const float threads = between(0.55f, 0.9f);
    for (std::size_t k = 0; k + 1 < rings.size(); ++k)
        for (int a = 0; a < steps; ++a) {
            Headwear::Surface surface = rings[k + 1].surface;
            // A badge on the front of a peaked cap's crown (angle 0 is the front).
            if (wear.kind == Headwear::peaked && k == 1 && (a <= emblem || a >= steps - emblem) && badge &&
                (emblem == 2 || u(rng) < threads))
                surface = Headwear::badgeSurface;
            wear.triangles.push_back({at(k, a), at(k, a + 1), at(k + 1, a + 1)});
            wear.triangles.push_back({at(k, a), at(k + 1, a + 1), at(k + 1, a)});
            wear.surfaces.push_back(surface);
            wear.surfaces.push_back(surface);
        }
}

/// The visor at the front of a peaked cap or a dome (a cap's peak), the brim all round a hat: out from the band's
/// lower edge (the first ring of `steps` points) and tipped down.
void addVisor(Headwear& wear, int steps, std::mt19937& rng)
{
    std::uniform_real_distribution<float> u(0.f, 1.f);
    const auto between = [&](float a, float b) { return a + (b - a) * u(rng); };
    const bool visor = wear.kind == Headwear::peaked || (wear.kind == Headwear::dome && u(rng) < 0.5f);
    if (!visor && wear.kind != Headwear::brimmed)
        return;
    const float length = visor ? between(0.04f, 0.07f) : between(0.025f, 0.08f);
    const float droop = between(0.15f, 0.7f), half = visor ? between(1.1f, 1.5f) : 4.f;
    const int first = static_cast<int>(wear.points.size());
    for (int a = 0; a < steps; ++a) {
        const float angle = 2.f * static_cast<float>(CV_PI) * static_cast<float>(a) / steps;
        const float off = std::remainder(angle, 2.f * static_cast<float>(CV_PI));
        const float share = visor ? std::sqrt(std::max(0.f, 1.f - (off / half) * (off / half))) : 1.f;
        const cv::Point3f& edge = wear.points[static_cast<std::size_t>(a)];
        const float out = length * share;
        wear.points.push_back(edge + cv::Point3f(0, -0.001f, 0));
        wear.points.emplace_back(edge.x + out * std::sin(angle) * std::cos(droop), edge.y + out * std::sin(droop),
                                 edge.z - out * std::cos(angle) * std::cos(droop));
    }
    for (int a = 0; a < steps; ++a) {
        const int b = (a + 1) % steps;
        const float angle = 2.f * static_cast<float>(CV_PI) * static_cast<float>(a) / steps;
        if (visor && std::abs(std::remainder(angle, 2.f * static_cast<float>(CV_PI))) > half)
            continue;
        wear.triangles.push_back({first + 2 * a, first + 2 * b, first + 2 * b + 1});
        wear.triangles.push_back({first + 2 * a, first + 2 * b + 1, first + 2 * a + 1});
        wear.surfaces.push_back(Headwear::visorSurface);
        wear.surfaces.push_back(Headwear::visorSurface);
    }
    wear.shadow = length * between(0.2f, 1.f);
}

/// Cloth of one colour, dark or light more often than not; a peaked cap's band and visor are mostly black, and many
/// bands are of a glossy cloth or leather, folded, whose sheen lies in streaks as hair's does: a dark, shining band
/// over the forehead is where the renderings would otherwise only have dark hair.
void colourHeadwear(Headwear& wear, std::mt19937& rng)
{
    std::uniform_real_distribution<float> u(0.f, 1.f);
    const auto between = [&](float a, float b) { return a + (b - a) * u(rng); };
    const auto cloth = [&]() {
        const float shade = u(rng);
        return shade < 0.4f    ? cv::Vec3f(between(5, 60), between(5, 50), between(5, 50))
               : shade < 0.65f ? cv::Vec3f::all(between(180, 250))
                               : cv::Vec3f(between(0, 255), between(0, 255), between(0, 255));
    };
    const bool peaked = wear.kind == Headwear::peaked;
    wear.crown = cloth();
    wear.band = u(rng) < (peaked ? 0.75f : 0.2f) ? cv::Vec3f::all(between(5, 35))
                : u(rng) < 0.5f                  ? wear.crown
                                                 : cloth();
    wear.visor = peaked && u(rng) < 0.85f ? cv::Vec3f::all(between(4, 30)) : wear.crown;
    wear.badge = u(rng) < 0.75f ? cv::Vec3f(between(20, 90), between(120, 220), between(160, 250))
                                : cv::Vec3f::all(between(170, 240));
    wear.weave = between(0.f, 0.35f);
    if (u(rng) < (peaked ? 0.6f : 0.3f)) {
        wear.gloss = between(1.f, 3.f);
        wear.folds = between(0.1f, 0.4f);
    }
}

/// Headwear of `kind` fitted round the head above the band (the skin's points of `scene` above the eyes), its band
/// `low` over the brows and nearly level round the head when asked. Its crown is raised until no such point pokes
/// through it. The hair meshes' volume is not fitted: a cap presses the hair.
Headwear makeHeadwear(Headwear::Kind kind, const Scene& scene, const std::vector<cv::Point3f>& points,
                      const HeadFeatures& f, std::mt19937& rng, bool low = false)
{
    std::uniform_real_distribution<float> u(0.f, 1.f);
    const auto between = [&](float a, float b) { return a + (b - a) * u(rng); };
    const float eyesY = 0.5f * (f.leftEye.y + f.rightEye.y);
    const std::vector<cv::Point3f> above = pointsAboveEyes(scene, points, eyesY);
    if (above.size() < 20)
        return {};
    float zMin = above[0].z, zMax = above[0].z;
    for (const cv::Point3f& p : above) {
        zMin = std::min(zMin, p.z);
        zMax = std::max(zMax, p.z);
    }
    // The band's lower edge: over the brows at the front, but no deeper than a cap is below the head's top (a low
    // band sits over the brows however tall the head), and as low or lower at the back.
    Headwear wear;
    wear.kind = kind;
    float skullTop = eyesY;
    for (const cv::Point3f& p : above)
        skullTop = std::min(skullTop, p.y);
    if (low)
        wear.frontY = eyesY - between(0.025f, 0.04f);
    else
        wear.frontY = std::min(eyesY - (kind == Headwear::peaked ? between(0.025f, 0.045f) : between(0.03f, 0.06f)),
                               skullTop + between(0.06f, 0.085f));
    wear.tilt = low ? between(-0.005f, 0.012f) : between(-0.005f, 0.04f);
    wear.zFront = zMin;
    wear.zBack = zMax;
    std::vector<cv::Point3f> covered;
    float xMin = 1e9f, xMax = -1e9f, zLow = 1e9f, zHigh = -1e9f, top = 1e9f;
    for (const cv::Point3f& p : above)
        if (p.y < wear.edgeAt(p.z)) {
            covered.push_back(p);
            xMin = std::min(xMin, p.x);
            xMax = std::max(xMax, p.x);
            zLow = std::min(zLow, p.z);
            zHigh = std::max(zHigh, p.z);
            top = std::min(top, p.y);
        }
    if (covered.size() < 20)
        return {};
    const float cx = 0.5f * (xMin + xMax), cz = 0.5f * (zLow + zHigh);
    const float ax = std::max(0.5f * (xMax - xMin), 0.02f), az = std::max(0.5f * (zHigh - zLow), 0.02f);
    // The band's ellipse holds every covered point, with the cloth's thickness.
    float reach = 0.f;
    for (const cv::Point3f& p : covered)
        reach = std::max(reach, std::hypot((p.x - cx) / ax, (p.z - cz) / az));
    const float thickness = between(0.003f, 0.008f);
    const float rx = reach * ax + thickness, rz = reach * az + thickness;

    HeadwearProfile profile = HeadwearProfile::drawn(kind, top, between);
    const auto& rings = profile.rings;
    // Raised until every covered point lies inside the rings above the band.
    for (int pass = 0; pass < 2; ++pass) {
        float worst = 0.f;
        for (const cv::Point3f& p : covered) {
            const float q = std::hypot((p.x - cx) / rx, (p.z - cz) / rz);
            const float bottom = wear.edgeAt(p.z);
            for (std::size_t k = rings.size() - 1; k >= 2; --k) {
                const HeadwearProfile::Ring &inner = rings[k], &outer = rings[k - 1];
                if (q < inner.scale || q > outer.scale)
                    continue;
                const float t = (q - inner.scale) / std::max(outer.scale - inner.scale, 1e-4f);
                const float y = profile.y(inner, bottom) + t * (profile.y(outer, bottom) - profile.y(inner, bottom));
                worst = std::max(worst, y - (p.y - 0.004f));
                break;
            }
        }
        profile.raise += worst;
    }
    const int steps = 96;
    for (const HeadwearProfile::Ring& ring : rings)
        for (int a = 0; a < steps; ++a) {
            const float angle = 2.f * static_cast<float>(CV_PI) * static_cast<float>(a) / steps;
            const float x = cx + ring.scale * rx * std::sin(angle), z = cz - ring.scale * rz * std::cos(angle);
            wear.points.emplace_back(x, profile.y(ring, wear.edgeAt(z)), z);
        }
    addRingTriangles(wear, profile, steps, rng);
    addVisor(wear, steps, rng);
    colourHeadwear(wear, rng);
    return wear;
}

/// The inverse of a 2 x 3 affine map.
cv::Mat inverted(const cv::Mat& m)
{
    cv::Mat inverse;
    cv::invertAffineTransform(m, inverse);
    return inverse;
}

/// The pipeline's own crop of a rendering: the landmark finder's 68 points on the whole picture, as on a photo, and
/// the crop cut and relit by them as the pipeline cuts and relights a photo's.
struct PhotoAlignment {
    vendrill::FaceDetectorCNN* detector = nullptr;
    vendrill::DANV2Inference* network = nullptr;
    /// The smile-removal network, shared by every thread, which the crop's smile is removed with.
    const vendrill::fvec<vendrill::net_layer>* smileRemoval = nullptr;
    /// In: the morph's sample positions in the crop aligned on its features.
    const std::vector<cv::Point2f>* samples = nullptr;
    /// Out: the same in the crop as the pipeline cuts it, and how much larger that crop shows the face.
    std::vector<cv::Point2f> moved;
    double scale = 1;
};

/// The share of photo-like morphs that smile broadly.
constexpr float broadSmileShare = 1.f / 3.f;

/// The side the pipeline scales a photo's shorter side to before it looks for the face.
constexpr int photoShorterSide = 960;

/// The pipeline's crop of a rendering (the "photo") at full size, or empty when no face is found on it. `features`
/// takes the rendering's pixels to the crop aligned on the head's features, where the morph's samples lie.
cv::Mat pipelineCrop(const cv::Mat& view, const cv::Mat& features, PhotoAlignment& alignment)
{
    const double scale = static_cast<double>(photoShorterSide) / std::min(view.rows, view.cols);
    const cv::Mat photo = vendrill::resizeImagePyramidal(view, cv::Size(), scale, scale, cv::INTER_CUBIC);
    std::vector<cv::Point2f> landmarks;
    vendrill::rawImage2landmarksForAvatar(photo, *alignment.detector, *alignment.network, landmarks, nullptr, nullptr,
                                          1.0f);
    if (landmarks.size() != 68)
        return {};
    const vendrill::HeadCrop crop = vendrill::cutHeadCrop(photo, landmarks, true, alignment.smileRemoval);
    const cv::Matx23d back(inverted(features));
    alignment.moved.resize(alignment.samples->size());
    for (std::size_t k = 0; k < alignment.moved.size(); ++k) {
        const cv::Point2f p = (*alignment.samples)[k];
        // To the rendering's pixels, then the photo's, whose centres lie at whole numbers at both sizes.
        const double x = back(0, 0) * p.x + back(0, 1) * p.y + back(0, 2);
        const double y = back(1, 0) * p.x + back(1, 1) * p.y + back(1, 2);
        alignment.moved[k] = crop.place(
            cv::Point2f(static_cast<float>((x + 0.5) * scale - 0.5), static_cast<float>((y + 0.5) * scale - 0.5)));
    }
    alignment.scale = crop.scale * scale / std::hypot(features.at<double>(0, 0), features.at<double>(1, 0));
    return crop.image;
}

/// A generator for OpenCV's fills, seeded from the sample's own without moving it: the fill then depends on the
/// sample's seed alone, not on which thread renders the sample or what that thread rendered before, and the sample's
/// other draws stay as they were. `salt` keeps two fills drawn at the same point apart.
cv::RNG fillGenerator(const std::mt19937& rng, std::uint64_t salt)
{
    std::mt19937 copy = rng;
    const std::uint64_t high = copy(), low = copy();
    // A zero state would give a generator stuck at zero.
    return cv::RNG((((high << 32) | low) ^ salt) | 1u);
}

/// A camera's noise and, now and then, its compression.
void addCameraNoise(cv::Mat& picture, const std::function<float(float, float)>& between,
                    std::uniform_real_distribution<float>& u, std::mt19937& rng)
{
    cv::Mat noise(picture.size(), CV_16SC3);
    const float spread = between(0.f, 8.f);
    fillGenerator(rng, 0x6e6f697365ull).fill(noise, cv::RNG::NORMAL, 0, spread);
    cv::Mat noisy;
    picture.convertTo(noisy, CV_16SC3);
    noisy += noise;
    noisy.convertTo(picture, CV_8UC3);
    if (u(rng) < 0.6f) {
        std::vector<uchar> bytes;
        cv::imencode(".jpg", picture, bytes, {cv::IMWRITE_JPEG_QUALITY, static_cast<int>(between(35, 95))});
        picture = cv::imdecode(bytes, cv::IMREAD_COLOR);
    }
}

/// The skin's texture, a little off in tone and hue, and beside it the hair's, recoloured to `hair`.
cv::Mat textureAtlas(const cv::Mat& skinTexture, const cv::Vec3f& skinGain, const cv::Mat& hairTexture,
                     const cv::Vec3f& hair)
{
    cv::Mat atlas(atlasSide, 2 * atlasSide, CV_8UC3, cv::Scalar::all(0));
    cv::Mat skinPart;
    cv::resize(skinTexture, skinPart, cv::Size(atlasSide, atlasSide), 0, 0, cv::INTER_AREA);
    cv::multiply(skinPart, cv::Scalar(skinGain[0], skinGain[1], skinGain[2]), skinPart);
    skinPart.copyTo(atlas(cv::Rect(0, 0, atlasSide, atlasSide)));
    if (!hairTexture.empty()) {
        cv::Mat grey, shade;
        cv::cvtColor(hairTexture, grey, cv::COLOR_BGR2GRAY);
        cv::resize(grey, grey, cv::Size(atlasSide, atlasSide), 0, 0, cv::INTER_AREA);
        grey.convertTo(shade, CV_32F, 1.0 / std::max(1.0, cv::mean(grey)[0]));
        cv::Mat planes[3];
        for (int k = 0; k < 3; ++k)
            planes[k] = shade * hair[k];
        cv::Mat tinted;
        cv::merge(planes, 3, tinted);
        tinted.convertTo(atlas(cv::Rect(atlasSide, 0, atlasSide, atlasSide)), CV_8UC3);
    }
    return atlas;
}

/// Lit colours (`lit`, any size above 0) as a camera exposed for the face takes them: the whole head is darkened
/// until its brightest skin (the 97th percentile of `skin`'s pixels' brightest channel) lies a little below white,
/// `draw` (0 to 1) choosing how far below, and what is still brighter rolls off smoothly towards white, keeping its
/// hue, instead of clipping. So a brightly lit cheek keeps its shading and grain, as it does on a photo.
void exposeLikeACamera(cv::Mat& lit, const cv::Mat& skin, float draw)
{
    const auto brightest = [](const cv::Vec3f& c) { return std::max(c[0], std::max(c[1], c[2])); };
    std::vector<float> values;
    for (int y = 0; y < lit.rows; ++y)
        for (int x = 0; x < lit.cols; ++x)
            if (skin.at<uchar>(y, x))
                values.push_back(brightest(lit.at<cv::Vec3f>(y, x)));
    float exposure = 1.f;
    if (!values.empty()) {
        const auto at = values.begin() + static_cast<std::ptrdiff_t>(0.97 * static_cast<double>(values.size() - 1));
        std::nth_element(values.begin(), at, values.end());
        exposure = std::min(1.f, (215.f + 30.f * draw) / std::max(*at, 1.f));
    }
    constexpr float knee = 215.f, room = 255.f - knee;
    for (int y = 0; y < lit.rows; ++y)
        for (int x = 0; x < lit.cols; ++x) {
            cv::Vec3f& c = lit.at<cv::Vec3f>(y, x);
            c *= exposure;
            const float m = brightest(c);
            if (m > knee)
                c *= (knee + room * (1.f - std::exp(-(m - knee) / room))) / m;
        }
}

/// A background of gradients and noise with boxes, discs and stripes, sometimes out of focus.
cv::Mat paintBackground(const std::function<float(float, float)>& between, std::mt19937& rng)
{
    std::uniform_real_distribution<float> u(0.f, 1.f);
    cv::Mat view(renderSide, renderSide, CV_8UC3);
    const cv::Vec3f top(between(0, 255), between(0, 255), between(0, 255));
    const cv::Vec3f bottom(between(0, 255), between(0, 255), between(0, 255));
    for (int y = 0; y < renderSide; ++y) {
        const cv::Vec3f row = mix(top, bottom, static_cast<float>(y) / renderSide);
        view.row(y).setTo(cv::Scalar(row[0], row[1], row[2]));
    }
    cv::Mat noise(renderSide / 16, renderSide / 16, CV_8UC3);
    const int brightest = static_cast<int>(between(1, 90));
    fillGenerator(rng, 0x6261636bull).fill(noise, cv::RNG::UNIFORM, 0, brightest);
    cv::resize(noise, noise, view.size(), 0, 0, cv::INTER_LINEAR);
    view += noise;
    // Things behind the subject: boxes, discs and stripes.
    const int things = static_cast<int>(rng() % 12);
    for (int k = 0; k < things; ++k) {
        const cv::Scalar colour(between(0, 255), between(0, 255), between(0, 255));
        const cv::Point at(static_cast<int>(between(0, renderSide)), static_cast<int>(between(0, renderSide)));
        const int size = static_cast<int>(between(10, 250));
        switch (rng() % 3) {
        case 0:
            cv::rectangle(view, cv::Rect(at, cv::Size(size, static_cast<int>(between(10, 400)))), colour, -1);
            break;
        case 1: cv::circle(view, at, size / 2, colour, -1, cv::LINE_AA); break;
        default:
            cv::line(view, at,
                     at + cv::Point(static_cast<int>(between(-300, 300)), static_cast<int>(between(-300, 300))), colour,
                     static_cast<int>(between(2, 30)), cv::LINE_AA);
        }
    }
    if (things > 0 && u(rng) < 0.7f)
        cv::GaussianBlur(view, view, cv::Size(), between(1.f, 8.f));
    return view;
}

/// Stripes or checks of two colours, red and white most often, turned, bent and folded: the colour at a pixel, and
/// the shading of the folds.
struct Stripes {
    cv::Vec3f first, second;
    float width = 20.f, across = 0.f, checks = 0.f; ///< checks: the width along, 0 for plain stripes
    float bend = 0.f, bendLength = 100.f, fold = 0.f, foldLength = 100.f, phase = 0.f;

    static Stripes drawn(std::mt19937& rng, float narrowest, float widest)
    {
        std::uniform_real_distribution<float> u(0.f, 1.f);
        const auto between = [&](float a, float b) { return a + (b - a) * u(rng); };
        const auto colour = [&]() { return cv::Vec3f(between(0, 255), between(0, 255), between(0, 255)); };
        Stripes s;
        s.first = u(rng) < 0.6f ? cv::Vec3f(between(20, 70), between(10, 60), between(140, 230)) : colour();
        s.second = u(rng) < 0.6f ? cv::Vec3f::all(between(195, 250)) : colour();
        s.width = between(narrowest, widest);
        s.across = between(-0.5f, 0.5f) + (u(rng) < 0.5f ? 0.f : static_cast<float>(CV_PI / 2));
        s.checks = u(rng) < 0.3f ? s.width * between(0.6f, 1.6f) : 0.f;
        s.bend = u(rng) < 0.6f ? between(0.f, 1.5f) * s.width : 0.f;
        s.bendLength = between(40.f, 200.f);
        s.fold = between(0.f, 0.35f);
        s.foldLength = between(30.f, 160.f);
        s.phase = between(0.f, 6.3f);
        return s;
    }

    cv::Vec3f at(int x, int y) const
    {
        const float c = std::cos(across), s = std::sin(across);
        const float u = c * static_cast<float>(x) + s * static_cast<float>(y),
                    v = -s * static_cast<float>(x) + c * static_cast<float>(y);
        const int stripe = static_cast<int>(std::floor((u + bend * std::sin(v / bendLength + phase)) / width));
        const int row = checks > 0.f ? static_cast<int>(std::floor(v / checks)) : 0;
        const bool odd = ((stripe + row) % 2 + 2) % 2 == 1;
        const float shade = 1.f + fold * std::sin(u / foldLength + 2.f * phase);
        return (odd ? second : first) * shade;
    }
};

/// Flags, stripes and checks behind some of the hair segmentation's heads, from one side to past the face or over
/// the whole background, with a field of stars on the flags. None of it is hair: on photos, stripes beside a face
/// were taken for it.
void paintPatterns(cv::Mat& view, std::mt19937& rng)
{
    std::uniform_real_distribution<float> u(0.f, 1.f);
    const auto between = [&](float a, float b) { return a + (b - a) * u(rng); };
    if (u(rng) >= 0.45f)
        return;
    const Stripes stripes = Stripes::drawn(rng, 10.f, 45.f);
    const bool whole = u(rng) < 0.25f, left = u(rng) < 0.5f;
    const int edge = static_cast<int>(between(0.3f, 0.55f) * static_cast<float>(view.cols));
    const bool flag = u(rng) < 0.5f;
    const int fieldBottom = static_cast<int>(between(0.2f, 0.5f) * static_cast<float>(view.rows));
    const int fieldWidth = static_cast<int>(between(0.5f, 0.9f) * static_cast<float>(edge));
    const cv::Vec3f blue(between(70, 150), between(20, 60), between(10, 50));
    for (int y = 0; y < view.rows; ++y)
        for (int x = 0; x < view.cols; ++x) {
            const int in = left ? x : view.cols - 1 - x; // from the pattern's own edge of the picture
            if (!whole && in >= edge)
                continue;
            const cv::Vec3f c = flag && y < fieldBottom && in < fieldWidth ? blue : stripes.at(x, y);
            view.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(c[0]), cv::saturate_cast<uchar>(c[1]),
                                                 cv::saturate_cast<uchar>(c[2]));
        }
    if (flag) {
        const float spacing = between(25.f, 45.f), radius = spacing * between(0.2f, 0.35f);
        const cv::Scalar white = cv::Scalar::all(between(200, 250));
        for (float y = spacing / 2; y < static_cast<float>(fieldBottom) - radius; y += spacing)
            for (float in = spacing / 2; in < static_cast<float>(fieldWidth) - radius; in += spacing) {
                const float x = left ? in : static_cast<float>(view.cols - 1) - in;
                std::vector<cv::Point> star;
                for (int k = 0; k < 10; ++k) {
                    const double angle = k * CV_PI / 5, r = k % 2 == 0 ? radius : radius * 0.42;
                    star.emplace_back(cvRound(x + r * std::sin(angle)), cvRound(y - r * std::cos(angle)));
                }
                cv::fillPoly(view, std::vector<std::vector<cv::Point>>{star}, white, cv::LINE_AA);
            }
    }
    if (u(rng) < 0.5f)
        cv::GaussianBlur(view, view, cv::Size(), between(0.5f, 3.f));
}

/// Glasses of a random frame over eyes seen at `left` and `right`, turned with the head's roll (degrees).
void drawGlasses(cv::Mat& view, cv::Point2f left, cv::Point2f right, double roll,
                 const std::function<float(float, float)>& between)
{
    const cv::Scalar frame(between(0, 200), between(0, 160), between(0, 160));
    const int thickness = static_cast<int>(between(2, 7));
    const float eyes = static_cast<float>(cv::norm(left - right));
    const cv::Size lens(static_cast<int>(eyes * between(0.3f, 0.45f)), static_cast<int>(eyes * between(0.22f, 0.35f)));
    for (const cv::Point2f& eye : {left, right})
        cv::ellipse(view, eye + cv::Point2f(0, eyes * 0.05f), lens, roll, 0, 360, frame, thickness, cv::LINE_AA);
    cv::line(view, left - cv::Point2f(static_cast<float>(lens.width), 0),
             right + cv::Point2f(static_cast<float>(lens.width), 0), frame, thickness, cv::LINE_AA);
}

/// The scene's triangles with the headwear's and their corners in the atlas: `source` names each triangle's origin, the
/// scene's triangle, or -1 - k for the headwear's triangle k. Hair under the headwear is left out.
vendrill::Mesh sceneMesh(const Scene& scene, const std::vector<cv::Point3f>& points, const Headwear& wear,
                         std::vector<int>& source)
{
    vendrill::Mesh mesh;
    mesh.vertices = points;
    for (std::size_t i = 0; i < scene.triangles.size(); ++i) {
        const auto& t = scene.triangles[i];
        if (wear.kind != Headwear::none && scene.material[i] == 2) {
            const cv::Point3f centre = (points[t[0]] + points[t[1]] + points[t[2]]) * (1.f / 3.f);
            if (centre.y < wear.edgeAt(centre.z) - 0.003f)
                continue;
        }
        source.push_back(static_cast<int>(i));
        mesh.faces.push_back({static_cast<size_t>(t[0]), static_cast<size_t>(t[1]), static_cast<size_t>(t[2])});
        const float left = scene.material[i] == 2 ? static_cast<float>(atlasSide) : 0.f;
        std::vector<cv::Point2d> corners;
        for (const cv::Point2f& uv : scene.uvs[i])
            corners.emplace_back(left + uv.x * atlasSide, (1.f - uv.y) * atlasSide);
        mesh.parametrization.uvMapping.push_back(corners);
    }
    // The headwear's points follow the body's; its colours are its own, so its texture corners do not matter.
    mesh.vertices.insert(mesh.vertices.end(), wear.points.begin(), wear.points.end());
    for (const auto& t : wear.triangles) {
        source.push_back(-1 - static_cast<int>(&t - wear.triangles.data()));
        mesh.faces.push_back({points.size() + static_cast<size_t>(t[0]), points.size() + static_cast<size_t>(t[1]),
                              points.size() + static_cast<size_t>(t[2])});
        mesh.parametrization.uvMapping.push_back({cv::Point2d(1, 1), cv::Point2d(2, 1), cv::Point2d(1, 2)});
    }
    return mesh;
}

/// Where the camera stands for one rendering: the head turned by up to 22 degrees, nodded by up to 12 and rolled by
/// up to 8, seen from 0.45 to 1.3 m with the focal length that keeps a picture pixel at about a millimetre at the
/// subject.
struct Shot {
    static constexpr float degree = static_cast<float>(CV_PI / 180.0);
    cv::Matx33d rotation;
    double roll = 0; ///< radians, about the camera's axis
    double distance = 1;
    double focal = 1;

    static Shot drawn(const Between& between)
    {
        const double a = between(-22.f, 22.f) * degree, b = between(-12.f, 12.f) * degree,
                     c = between(-8.f, 8.f) * degree;
        const cv::Matx33d aboutY(std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a));
        const cv::Matx33d aboutX(1, 0, 0, 0, std::cos(b), -std::sin(b), 0, std::sin(b), std::cos(b));
        const cv::Matx33d aboutZ(std::cos(c), -std::sin(c), 0, std::sin(c), std::cos(c), 0, 0, 0, 1);
        Shot shot;
        shot.rotation = aboutZ * aboutX * aboutY;
        shot.roll = c;
        shot.distance = between(0.45f, 1.3f);
        shot.focal = pixelsPerMetre * shot.distance;
        return shot;
    }

    /// A grid frame point in the camera's frame (metres, z away from the camera).
    cv::Vec3d inCamera(const cv::Point3f& p) const
    {
        return rotation * cv::Vec3d(p.x, p.y, p.z) + cv::Vec3d(0.0, 0.02, distance);
    }

    /// A grid frame point's place in the rendering (pixels).
    cv::Point2f project(const cv::Point3f& p) const
    {
        const cv::Vec3d q = inCamera(p);
        return cv::Point2f(static_cast<float>(focal * q[0] / q[2] + renderSide / 2.0),
                           static_cast<float>(focal * q[1] / q[2] + renderSide / 2.0));
    }
};

/// What one of the hair segmentation's heads wears: a peaked cap on every "capped" head, else a cap, a dome or a hat
/// on about a third.
Headwear::Kind drawHeadwearKind(HairExtras& extras)
{
    std::uniform_real_distribution<float> extra(0.f, 1.f);
    const float draw = extras.capped ? 0.f : extras.ears ? (extra(extras.rng) < 0.45f ? 0.f : 1.f) : extra(extras.rng);
    return draw < 0.18f   ? Headwear::peaked
           : draw < 0.28f ? Headwear::dome
           : draw < 0.35f ? Headwear::brimmed
                          : Headwear::none;
}

/// Hair of one colour from black to grey, its strands' shading taken from the hair mesh's texture. The hair
/// segmentation's heads (`extras`) are pale-haired on many, whatever their skin, and on most of those lit brightly
/// from one side, so that brightness beside a face does not tell hair from skin: white and grey mostly, platinum and
/// ash blond on some.
cv::Vec3f drawHairColour(std::mt19937& rng, HairExtras* extras, Headwear::Kind wearing, bool sideLit)
{
    std::uniform_real_distribution<float> u(0.f, 1.f);
    const int hairIndex = static_cast<int>(rng() % hairTones.size());
    cv::Vec3f hair = mix(hairTones[hairIndex], hairTones[(hairIndex + 1) % hairTones.size()], 0.3f * u(rng));
    if (!extras)
        return hair;
    const float paleShare = extras->ears                ? 0.9f
                            : wearing == Headwear::none ? (sideLit ? 0.75f : 0.45f)
                            : extras->capped            ? 0.85f
                                                        : 0.6f;
    if (u(extras->rng) < paleShare) {
        const float tone = u(extras->rng);
        const cv::Vec3f pale = tone < 0.7f    ? cv::Vec3f(225, 228, 230)
                               : tone < 0.85f ? cv::Vec3f(170, 212, 232)
                                              : cv::Vec3f(180, 192, 200);
        hair = mix(hair, pale, 0.4f + 0.6f * u(extras->rng));
    }
    return hair;
}

/// The colours of a rendering's surfaces other than the skin's texture, and where each lies on the head (grid frame,
/// metres): clothes, brows, and short hair painted on the scalp, always under a hair mesh, else on half the heads.
struct Looks {
    cv::Vec3f hair, skin, brow, cloth, shirt, iris;
    bool hasHair = false, hasBrows = false;
    float eyesY = 0.f;
    float clothTop = 0.f; ///< where the clothes start, below the chin
    float opening = 0.f;  ///< the shirt's opening's half width per metre below the collar
    Stripes clothPattern;
    bool patterned = false;
    float hairline = 0.f;
    float hairBack = 0.f;    ///< how far below the hairline the hair reaches at the back
    float hairSides = 0.f;   ///< how near the face the hair comes down the sides
    float hairLength = 0.f;  ///< how far below the eyes it reaches there
    float hairFront = 0.02f; ///< how far in front of the head's axis it comes there
    float browWidth = 0.f;
    float thin = 0.f; ///< how much skin shows between the painted hair's strands, 0 for none
    /// Painted hair that is the skin's own colour turned this far (0 to 1) towards a grey of its brightness (at
    /// least `greyFloor`, so that on dark skin it shows paler), and brightened by `greyLift`, lit as the skin is; 0
    /// for hair of `hair`'s colour.
    float greyShare = 0.f;
    float greyFloor = 0.f;
    float greyLift = 1.f;
    /// Where painted hair leaves the ears and the skin round them bare: per side (+x first), the ear's outermost
    /// reach and its middle, and the half height and depth of the bare patch; none when `bareEars` is false.
    struct Ear {
        float outer = 0.f, y = 0.f, z = 0.f;
    };
    std::array<Ear, 2> ears;
    float earHeight = 0.f, earDepth = 0.f, earInset = 0.f;
    bool bareEars = false;

    /// Whether the skin at `centre` (grid frame) is one of the bare patches round the ears.
    bool bareAt(const cv::Point3f& centre) const
    {
        if (!bareEars)
            return false;
        const Ear& ear = ears[centre.x > 0.f ? 0 : 1];
        const float dy = (centre.y - ear.y) / earHeight, dz = (centre.z - ear.z) / earDepth;
        return std::abs(centre.x) > ear.outer - earInset && dy * dy + dz * dz < 1.f;
    }

    /// The ears of the skin of `scene` at `points`: on each side the outermost skin from the eyes' height to 7 cm
    /// below them and within a few centimetres of the head's axis front to back, and the middle of the skin within
    /// 1.2 cm of it sideways. The bare patch round each is drawn from `rng`.
    void bareTheEars(const Scene& scene, const std::vector<cv::Point3f>& points, std::mt19937& rng)
    {
        std::uniform_real_distribution<float> u(0.f, 1.f);
        std::vector<cv::Point3f> band;
        for (std::size_t i = 0; i < scene.triangles.size(); ++i) {
            if (scene.material[i] != 0)
                continue;
            const auto& t = scene.triangles[i];
            const cv::Point3f c = (points[t[0]] + points[t[1]] + points[t[2]]) * (1.f / 3.f);
            if (c.y > eyesY - 0.01f && c.y < eyesY + 0.07f && c.z > -0.035f && c.z < 0.05f)
                band.push_back(c);
        }
        for (int side = 0; side < 2; ++side) {
            const float sign = side == 0 ? 1.f : -1.f;
            Ear ear;
            for (const cv::Point3f& c : band)
                ear.outer = std::max(ear.outer, sign * c.x);
            int n = 0;
            for (const cv::Point3f& c : band)
                if (sign * c.x > ear.outer - 0.012f) {
                    ear.y += c.y;
                    ear.z += c.z;
                    ++n;
                }
            if (n == 0)
                return;
            ear.y /= static_cast<float>(n);
            ear.z /= static_cast<float>(n);
            ears[static_cast<std::size_t>(side)] = ear;
        }
        earHeight = 0.03f + 0.015f * u(rng);
        earDepth = 0.02f + 0.012f * u(rng);
        earInset = 0.02f + 0.015f * u(rng);
        bareEars = true;
    }

    /// The hair segmentation's heads (`extras`) have dark jackets on many, with a pale shirt's opening at the front
    /// on some, collars up to the jaw, and striped or checked clothes on some; under headwear, hair below it at the
    /// sides on most.
    static Looks drawn(std::mt19937& rng, HairExtras* extras, const HeadFeatures& f, const Headwear& wear,
                       bool hairMesh, const cv::Vec3f& hair, const cv::Vec3f& skin)
    {
        std::uniform_real_distribution<float> u(0.f, 1.f);
        const auto between = [&](float a, float b) { return a + (b - a) * u(rng); };
        Looks looks;
        looks.hair = hair;
        looks.skin = skin;
        looks.cloth = cv::Vec3f(between(10, 240), between(10, 240), between(10, 240));
        looks.brow = mix(skin, hair, between(0.3f, 0.8f));
        looks.hasHair = hairMesh || u(rng) < 0.5f;
        if (wear.kind != Headwear::none && u(extras->rng) < (extras->capped ? 1.f : 0.7f))
            looks.hasHair = true;
        looks.clothTop = f.chin.y + 0.09f;
        looks.shirt = looks.cloth;
        if (extras) {
            looks.clothTop = f.chin.y + 0.03f + 0.07f * u(extras->rng);
            if (u(extras->rng) < 0.45f) {
                const float dark = 8.f + 40.f * u(extras->rng);
                looks.cloth =
                    cv::Vec3f(dark * (0.8f + 0.5f * u(extras->rng)), dark, dark * (0.8f + 0.3f * u(extras->rng)));
                if (u(extras->rng) < 0.5f) {
                    looks.opening = 0.3f + 0.6f * u(extras->rng);
                    looks.shirt = cv::Vec3f::all(190.f + 60.f * u(extras->rng));
                }
            }
            if (u(extras->rng) < 0.3f) {
                looks.clothPattern = Stripes::drawn(extras->rng, 4.f, 25.f);
                looks.clothPattern.first = looks.cloth;
                looks.patterned = true;
            }
        }
        looks.eyesY = 0.5f * (f.leftEye.y + f.rightEye.y);
        looks.hairline = looks.eyesY - between(0.04f, 0.09f);
        looks.hairBack = between(0.03f, 0.16f);
        looks.hairSides = between(0.055f, 0.08f);
        looks.hairLength = between(-0.02f, 0.12f);
        looks.hasBrows = u(rng) < 0.6f;
        looks.browWidth = between(0.003f, 0.008f);
        if (extras && extras->ears) {
            // Short or thin hair whose sides come down beside the ears, and on some below them.
            std::mt19937& more = extras->rng;
            looks.hasHair = u(more) < 0.92f;
            looks.hairSides = 0.045f + 0.02f * u(more);
            looks.hairLength = 0.02f + 0.08f * u(more);
            looks.hairFront = 0.02f + 0.035f * u(more);
            looks.thin = u(more) < 0.6f ? 0.2f + 0.5f * u(more) : 0.f;
            if (extras->temples) {
                // A strip between the band and the skin beside the head's outline, coming forward to the temple,
                // down to the ears' top on most and below the ears on the rest.
                looks.hasHair = true;
                looks.hairSides = 0.04f + 0.015f * u(more);
                looks.hairFront = 0.05f + 0.02f * u(more);
                looks.hairLength = u(more) < 0.65f ? 0.03f * u(more) : 0.03f + 0.07f * u(more);
            }
            if (extras->greying || (extras->temples && u(more) < 0.5f)) {
                // Grey hair as a photo shows it at the crop's size: closer to the skin beside it than to white.
                looks.greyShare = 0.35f + 0.4f * u(more);
                looks.greyFloor = 90.f + 60.f * u(more);
                looks.greyLift = 1.f + 0.3f * u(more);
                looks.thin = u(more) < 0.5f ? 0.1f + 0.35f * u(more) : 0.f;
            }
        }
        return looks;
    }
};

/// A key light and a fill light of their own colours, and a sheen.
struct Lighting {
    cv::Vec3d key, fill;
    cv::Vec3f keyColour;
    float ambient = 0.f, strength = 0.f, fillStrength = 0.f;
    float sheen = 0.f, shininess = 1.f;

    /// With `pair`'s key, both lights come from it. Lit `sideLit`, a bright light on one side of the face leaves
    /// that side's skin pale and shining.
    static Lighting drawn(const Between& between, const PairedRendering* pair, bool sideLit, HairExtras* extras)
    {
        Lighting light;
        light.key = cv::normalize(cv::Vec3d(between(-1, 1), between(-1, 0.5f), -between(0.3f, 1.2f)));
        light.fill = cv::normalize(cv::Vec3d(between(-1, 1), between(-0.5f, 0.5f), -between(0.2f, 1.f)));
        if (pair && pair->key)
            light.key = light.fill = cv::normalize(*pair->key);
        const cv::Vec3f keyColour(between(0.85f, 1.15f), 1.f, between(0.85f, 1.15f));
        light.keyColour = keyColour;
        light.ambient = between(0.1f, 0.45f);
        light.strength = between(0.45f, 1.f);
        light.fillStrength = between(0.f, 0.4f);
        if (sideLit) {
            std::uniform_real_distribution<float> extra(0.f, 1.f);
            std::mt19937& rng = extras->rng;
            const float side = extra(rng) < 0.5f ? -1.f : 1.f;
            light.key = cv::normalize(
                cv::Vec3d(side * (0.6f + 0.4f * extra(rng)), -0.5f + 0.6f * extra(rng), -(0.15f + 0.5f * extra(rng))));
            light.strength = 1.f + 0.7f * extra(rng);
            light.ambient = 0.08f + 0.2f * extra(rng);
            light.fillStrength = 0.15f * extra(rng);
        }
        light.sheen = between(0.f, 0.35f);
        light.shininess = between(8.f, 40.f);
        return light;
    }
};

/// Blotches, pores and freckles of the skin, strands of the hair, in picture space (a picture pixel is always about
/// a millimetre at the subject). The hair segmentation's skin always keeps some grain, and creases a few millimetres
/// across, as a photo's does however brightly it is lit; its sheen is broken up by the pores. Its redness comes and
/// goes in patches a few centimetres across (cheeks, nose, chin), and light scatters under it, red the furthest: its
/// shading falls off more softly in red than in blue, so that a brightly lit face stays warm where it turns away from
/// the light, as a photo's does, where lit paint would only go grey.
struct Grain {
    cv::Mat blotches, pores, strands, creases, flushes;
    float blotchDepth = 0.f, poreDepth = 0.f, strandDepth = 0.f, freckles = 2.f;
    float creaseDepth = 0.f, poreSheen = 0.f, flushDepth = 0.f, scatter = 0.f;

    static Grain drawn(std::mt19937& rng, HairExtras* extras)
    {
        std::uniform_real_distribution<float> u(0.f, 1.f);
        const auto between = [&](float a, float b) { return a + (b - a) * u(rng); };
        Grain g;
        g.blotches = smoothNoise(renderSide, 12, rng);
        g.pores = smoothNoise(renderSide, 200, rng);
        g.strands = smoothNoise(renderSide, 60, rng, true);
        g.blotchDepth = between(0.f, 0.12f);
        g.poreDepth = between(0.f, 0.12f);
        g.strandDepth = between(0.1f, 0.5f);
        g.freckles = u(rng) < 0.1f ? between(0.9f, 0.97f) : 2.f;
        if (extras) {
            std::mt19937& more = extras->rng;
            g.blotchDepth = std::max(g.blotchDepth, 0.04f + 0.06f * u(more));
            g.poreDepth = std::max(g.poreDepth, 0.05f + 0.07f * u(more));
            g.creases = smoothNoise(renderSide, 90, more);
            g.creaseDepth = 0.04f + 0.1f * u(more);
            g.poreSheen = 0.15f + 0.3f * u(more);
            g.flushes = smoothNoise(renderSide, 20, more);
            g.flushDepth = 0.15f + 0.35f * u(more);
            g.scatter = 0.15f + 0.35f * u(more);
        }
        return g;
    }

    /// The skin's colour at a picture pixel, with its grain and flush.
    cv::Vec3f onSkin(cv::Vec3f colour, int px, int py) const
    {
        float grain =
            1.f + blotchDepth * (blotches.at<float>(py, px) - 0.5f) + poreDepth * (pores.at<float>(py, px) - 0.5f);
        if (pores.at<float>(py, px) > freckles)
            grain *= 0.8f;
        if (!creases.empty())
            grain *= 1.f + creaseDepth * (creases.at<float>(py, px) - 0.5f);
        colour *= grain;
        if (!flushes.empty()) {
            const float flush = flushDepth * flushes.at<float>(py, px);
            colour = cv::Vec3f(colour[0] * (1.f - 0.5f * flush), colour[1] * (1.f - 0.3f * flush),
                               colour[2] * (1.f + 0.2f * flush));
        }
        return colour;
    }
};

/// The head's mesh as the camera sees it: per pixel of `rect` (the rendering's part that the mesh covers), the
/// triangle shown (-1 for none) and its textured colour; `source` names each triangle's origin (see sceneMesh).
struct RenderedHead {
    cv::Rect rect;
    cv::Mat faceIds, textured;
    std::vector<int> source;
};

RenderedHead renderHead(const Scene& scene, const std::vector<cv::Point3f>& points, const Headwear& wear,
                        const cv::Mat& atlas, const Shot& shot, PairedRendering* pair)
{
    const PoseRT pose(cv::Mat(shot.rotation), cv::Mat(cv::Vec3d(0.0, 0.02, shot.distance)));
    PinholeCamera camera(45.f, cv::Size(renderSide, renderSide));
    camera.setIntrinsicParameters(shot.focal, shot.focal, renderSide / 2.0, renderSide / 2.0);
    RenderedHead head;
    vendrill::Mesh mesh = sceneMesh(scene, points, wear, head.source);
    mesh.parametrization.texture = atlas;
    head.rect = cv::Rect(0, 0, renderSide, renderSide);
    cv::Mat depth;
    // The rectangle shrinks to what the mesh covers; the maps are relative to it.
    renderMesh(mesh, camera, pose, head.rect, nullptr, &head.faceIds, pair ? &depth : nullptr, &head.textured);
    if (pair) {
        pair->depth = cv::Mat(renderSide, renderSide, CV_32F, cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
        if (!head.rect.empty())
            depth.convertTo(pair->depth(head.rect), CV_32F);
    }
    return head;
}

/// Where parted lips may show teeth: an ellipse between the nose and the chin, where the smiling face lies deeper than
/// the same face with its mouth shut.
struct TeethWindow {
    const PairedRendering* pair = nullptr;
    cv::Point2f noseAt;
    float mouthSpan = 0.f, mouthX = 0.f;

    TeethWindow(const PairedRendering* paired, const Shot& shot, const HeadFeatures& f)
        : pair(paired), noseAt(shot.project(f.noseTip))
    {
        const cv::Point2f chinAt = shot.project(f.chin);
        mouthSpan = chinAt.y - noseAt.y;
        mouthX = 0.5f * (noseAt.x + chinAt.x);
    }

    bool shows(int px, int py) const
    {
        const float ex = (static_cast<float>(px) - mouthX) / (0.4f * mouthSpan),
                    ey = (static_cast<float>(py) - noseAt.y - 0.45f * mouthSpan) / (0.25f * mouthSpan);
        if (!pair || !pair->shutDepth || ex * ex + ey * ey > 1.f)
            return false;
        const float here = pair->depth.at<float>(py, px), shut = pair->shutDepth->at<float>(py, px);
        return !(here < shut + 0.012f);
    }
};

/// What a shown triangle is at a picture pixel: its unlit colour and the kind of surface.
struct Surface {
    cv::Vec3f colour;
    bool isSkin = false, isHair = false, isVisor = false;
    bool litAsSkin = false; ///< hair lit, exposed and sheened as the skin is
    float bandGloss = 0.f;  ///< above 0 on a glossy headwear band: how strongly it shines here
};

/// The surface of triangle `from` (see sceneMesh) whose centre is `centre` (grid frame), textured `colour`, at picture
/// pixel (px, py).
Surface surfaceAt(int from, const cv::Point3f& centre, cv::Vec3f colour, int px, int py, const Scene& scene,
                  const Headwear& wear, const HeadFeatures& f, const Looks& looks, const Grain& grain,
                  const TeethWindow& teeth)
{
    Surface s;
    const bool worn = from < 0;
    const int material = worn ? 3 : scene.material[static_cast<std::size_t>(from)];
    if (worn) {
        const Headwear::Surface surface = wear.surfaces[static_cast<std::size_t>(-1 - from)];
        colour = surface == Headwear::crownSurface   ? wear.crown
                 : surface == Headwear::bandSurface  ? wear.band
                 : surface == Headwear::visorSurface ? wear.visor
                                                     : wear.badge;
        colour *= 1.f + wear.weave * (grain.pores.at<float>(py, px) - 0.5f);
        s.isVisor = surface == Headwear::visorSurface || surface == Headwear::badgeSurface;
        if (surface == Headwear::bandSurface && wear.gloss > 0.f) {
            const float fold = grain.strands.at<float>(py, px);
            colour *= 1.f + wear.folds * (fold - 0.5f);
            s.bandGloss = wear.gloss * (0.3f + fold);
        }
    } else if (material == 2) {
        s.isHair = true;
    } else if (material == 0 && teeth.shows(px, py)) {
        // A warm white with a darker gap between teeth about 8 mm apart.
        const bool gap = (px - static_cast<int>(teeth.mouthX) + 800) % 8 == 0;
        colour = cv::Vec3f(200, 218, 226) * (gap ? 0.7f : 1.f);
    } else if (material == 1) {
        const cv::Point3f eye = centre.x > 0 ? f.leftEye : f.rightEye;
        const cv::Point3f d = centre - eye;
        const float front = -d.z / std::sqrt(d.dot(d) + 1e-12f);
        colour = front > 0.985f ? cv::Vec3f(15, 15, 15) : front > 0.93f ? looks.iris : cv::Vec3f(200, 210, 215);
    } else if (looks.hasBrows && centre.y > looks.eyesY - 0.03f - looks.browWidth &&
               centre.y < looks.eyesY - 0.02f + looks.browWidth * 0.3f && centre.z < -0.05f &&
               std::abs(std::abs(centre.x) - std::abs(f.leftEye.x)) < 0.026f) {
        colour = looks.brow;
    } else if (looks.hasHair && !looks.bareAt(centre) &&
               (centre.y < looks.hairline ||
                (centre.z > 0.f && centre.y < looks.hairline + looks.hairBack * centre.z / 0.1f) ||
                (std::abs(centre.x) > looks.hairSides && centre.z > -looks.hairFront &&
                 centre.y < looks.eyesY + looks.hairLength))) {
        // Thin hair lets the skin show between its strands.
        const cv::Vec3f skin = grain.onSkin(colour, px, py);
        cv::Vec3f hair = looks.hair;
        if (looks.greyShare > 0.f) {
            const float grey = std::max(looks.greyFloor, 0.114f * skin[0] + 0.587f * skin[1] + 0.299f * skin[2]);
            hair = mix(skin, cv::Vec3f::all(grey), looks.greyShare) * looks.greyLift;
            s.litAsSkin = true;
        }
        colour = looks.thin > 0.f ? mix(hair, skin, looks.thin * (1.f - grain.strands.at<float>(py, px))) : hair;
        s.isHair = true;
    } else if (centre.y > looks.clothTop) {
        colour = centre.z < 0.f && std::abs(centre.x) < looks.opening * (centre.y - looks.clothTop) ? looks.shirt
                 : looks.patterned ? looks.clothPattern.at(px, py)
                                   : looks.cloth;
    } else {
        s.isSkin = true;
    }
    if (s.isSkin)
        colour = grain.onSkin(colour, px, py);
    else if (s.isHair && material != 2)
        colour *= 1.f + grain.strandDepth * (grain.strands.at<float>(py, px) - 0.5f);
    s.colour = colour;
    return s;
}

/// The shown surfaces' colours and light, per pixel of the rendered head's rectangle: the faces' own normals give a
/// faceted light (key, fill, sheen and the visor's shade), which is smoothed before it is applied.
struct SurfaceMaps {
    cv::Mat albedo, lightMaps, covered, glossy, skinPixels;
};

SurfaceMaps paintSurfaces(const RenderedHead& head, const Scene& scene, const std::vector<cv::Point3f>& points,
                          const Headwear& wear, const HeadFeatures& f, const Shot& shot, const Looks& looks,
                          const Grain& grain, const Lighting& light, const TeethWindow& teeth, cv::Mat* hairCover)
{
    const cv::Size size = head.faceIds.size();
    SurfaceMaps maps{cv::Mat(size, CV_32FC3, cv::Scalar::all(0)), cv::Mat(size, CV_32FC4, cv::Scalar::all(0)),
                     cv::Mat(size, CV_32F, cv::Scalar(0)), cv::Mat(size, CV_32F, cv::Scalar(0)),
                     cv::Mat(size, CV_8U, cv::Scalar(0))};
    const cv::Vec3f toCamera(0, 0, -1);
    for (int y = 0; y < head.faceIds.rows; ++y)
        for (int x = 0; x < head.faceIds.cols; ++x) {
            const int id = head.faceIds.at<int>(y, x);
            if (id < 0)
                continue;
            const int px = head.rect.x + x, py = head.rect.y + y;
            const int from = head.source[static_cast<std::size_t>(id)];
            const bool worn = from < 0;
            const auto corner = [&](int k) {
                const std::size_t at = static_cast<std::size_t>(worn ? -1 - from : from);
                return worn ? wear.points[static_cast<std::size_t>(wear.triangles[at][k])]
                            : points[static_cast<std::size_t>(scene.triangles[at][k])];
            };
            const cv::Point3f p0 = corner(0), p1 = corner(1), p2 = corner(2);
            cv::Point3f n3 = (p1 - p0).cross(p2 - p0);
            const cv::Point3f centre = (p0 + p1 + p2) * (1.f / 3.f);
            cv::Vec3d n = shot.rotation * cv::normalize(cv::Vec3d(n3.x, n3.y, n3.z));
            if (n[2] > 0)
                n = -n;
            const cv::Vec3b texel = head.textured.at<cv::Vec3b>(y, x);
            const Surface s = surfaceAt(from, centre, cv::Vec3f(texel[0], texel[1], texel[2]), px, py, scene, wear, f,
                                        looks, grain, teeth);
            maps.albedo.at<cv::Vec3f>(y, x) = s.colour;
            const cv::Vec3d half = cv::normalize(light.key + cv::Vec3d(toCamera[0], toCamera[1], toCamera[2]));
            // The visor or brim shades the forehead below it from a light above.
            const bool shaded = !worn && wear.shadow > 0.f && light.key[1] < -0.1 && centre.z < 0.f &&
                                centre.y > wear.frontY - 0.01f && centre.y < wear.frontY + wear.shadow;
            maps.lightMaps.at<cv::Vec4f>(y, x) = cv::Vec4f(
                static_cast<float>(std::max(0.0, n.dot(light.key))),
                static_cast<float>(std::max(0.0, n.dot(light.fill))),
                static_cast<float>(std::pow(std::max(0.0, n.dot(half)), light.shininess)), shaded ? 1.f : 0.f);
            maps.covered.at<float>(y, x) = 1.f;
            maps.glossy.at<float>(y, x) = s.isSkin || s.isHair || s.isVisor ? 1.f : 0.f;
            if (s.bandGloss > 0.f)
                maps.glossy.at<float>(y, x) = s.bandGloss;
            const bool skinLit = s.isSkin || s.litAsSkin;
            if (skinLit && grain.poreSheen > 0.f)
                maps.glossy.at<float>(y, x) =
                    std::max(0.f, 1.f + 2.f * grain.poreSheen * (grain.pores.at<float>(py, px) - 0.5f));
            maps.skinPixels.at<uchar>(y, x) = skinLit ? 1 : 0;
            if (hairCover)
                hairCover->at<float>(head.rect.y + y, head.rect.x + x) = s.isHair ? 1.f : 0.f;
        }
    return maps;
}

/// The painted surfaces lit into `view`: the light smoothed over a few pixels of the head, as a smooth surface would
/// be lit, the skin's light wrapping further round in red than in blue, and, for the hair segmentation (`extras`), the
/// head exposed as a camera exposes it.
void lightSurfaces(cv::Mat& view, const RenderedHead& head, const SurfaceMaps& maps, const Lighting& light,
                   float scatter, const Between& between, HairExtras* extras)
{
    if (head.rect.empty())
        return;
    const double smoothing = between(1.5f, 3.5f);
    cv::Mat weight, spread;
    cv::GaussianBlur(maps.covered, weight, cv::Size(), smoothing);
    cv::GaussianBlur(maps.lightMaps, spread, cv::Size(), smoothing);
    cv::Mat lit(head.faceIds.size(), CV_32FC3, cv::Scalar::all(0));
    for (int y = 0; y < head.faceIds.rows; ++y)
        for (int x = 0; x < head.faceIds.cols; ++x) {
            if (!(maps.covered.at<float>(y, x) > 0))
                continue;
            const cv::Vec4f l = spread.at<cv::Vec4f>(y, x) * (1.f / std::max(weight.at<float>(y, x), 1e-3f));
            const cv::Vec3f& colour = maps.albedo.at<cv::Vec3f>(y, x);
            const float specular = maps.glossy.at<float>(y, x) * light.sheen * l[2];
            const bool scatters = scatter > 0.f && maps.skinPixels.at<uchar>(y, x);
            for (int k = 0; k < 3; ++k) {
                // Blue, green, red: how far the light wraps round the skin's turn.
                const float wrap = scatters ? scatter * (k == 0 ? 0.2f : k == 1 ? 0.45f : 1.f) : 0.f;
                const float keyLight = (l[0] + wrap) / (1.f + wrap);
                lit.at<cv::Vec3f>(y, x)[k] =
                    colour[k] * (light.ambient + light.fillStrength * l[1] +
                                 light.strength * keyLight * (1.f - l[3]) * light.keyColour[k]) +
                    255.f * specular * (1.f - l[3]);
            }
        }
    if (extras) {
        std::uniform_real_distribution<float> extra(0.f, 1.f);
        exposeLikeACamera(lit, maps.skinPixels, extra(extras->rng));
    }
    for (int y = 0; y < head.faceIds.rows; ++y)
        for (int x = 0; x < head.faceIds.cols; ++x)
            if (maps.covered.at<float>(y, x) > 0) {
                const cv::Vec3f& l = lit.at<cv::Vec3f>(y, x);
                view.at<cv::Vec3b>(head.rect.y + y, head.rect.x + x) = cv::Vec3b(
                    cv::saturate_cast<uchar>(l[0]), cv::saturate_cast<uchar>(l[1]), cv::saturate_cast<uchar>(l[2]));
            }
}

/// Each point's place in the 512 x 512 crop (`transform` takes the rendering there) and whether the camera sees it.
void placeInCrop(PairedRendering& pair, const std::vector<cv::Point3f>& points, const Shot& shot,
                 const cv::Mat& transform)
{
    const cv::Matx23d m(transform);
    pair.cropPoints.resize(points.size());
    pair.seen.assign(points.size(), 0);
    for (std::size_t v = 0; v < points.size(); ++v) {
        const cv::Point2f at = shot.project(points[v]);
        pair.cropPoints[v] = cv::Point2f(static_cast<float>(m(0, 0) * at.x + m(0, 1) * at.y + m(0, 2)),
                                         static_cast<float>(m(1, 0) * at.x + m(1, 1) * at.y + m(1, 2)));
        const int px = cvRound(at.x), py = cvRound(at.y);
        if (px < 0 || py < 0 || px >= renderSide || py >= renderSide)
            continue;
        const cv::Vec3d q = shot.inCamera(points[v]);
        pair.seen[v] = std::abs(pair.depth.at<float>(py, px) - q[2]) < 0.003 ? 1 : 0;
    }
}

/// The rendering's crop, cut by `transform` (the features' similarity, shaken), or by the pipeline itself with
/// `alignment`, and noised as a camera noises a photo; empty when the pipeline finds no face. At full size for pairs
/// that ask for it, else at half size, the hair's cover cut and shrunk alike into `extras`.
cv::Mat cutCrop(cv::Mat& view, const cv::Mat& transform, const std::vector<cv::Point2f>& from, const cv::Mat& hairCover,
                const Between& between, std::uniform_real_distribution<float>& u, std::mt19937& rng, cv::Mat* photo,
                HairExtras* extras, const PairedRendering* pair, PhotoAlignment* alignment)
{
    const float blur = between(0.f, 2.f);
    if (blur > 0.3f)
        cv::GaussianBlur(view, view, cv::Size(), blur);
    cv::Mat crop;
    if (alignment) {
        // The whole rendering is the photo, noise and compression included, and the crop is the pipeline's, cut by
        // the points found on it, not by the features (nor their shake).
        addCameraNoise(view, between, u, rng);
        if (photo)
            *photo = view.clone();
        crop = pipelineCrop(view, similarity(from, {cropRightEye, cropLeftEye, cropNose, cropChin}), *alignment);
        if (crop.empty())
            return {};
    } else {
        if (photo)
            *photo = view.clone();
        cv::warpAffine(view, crop, transform, cv::Size(headCropSide, headCropSide), cv::INTER_LINEAR,
                       cv::BORDER_CONSTANT, cv::Scalar::all(127));
        addCameraNoise(crop, between, u, rng);
    }
    if (pair && pair->fullSize)
        return crop;
    cv::Mat half;
    cv::resize(crop, half, cv::Size(headCropSide / 2, headCropSide / 2), 0, 0, cv::INTER_AREA);
    if (extras) {
        cv::Mat label;
        cv::warpAffine(hairCover, label, transform, cv::Size(headCropSide, headCropSide), cv::INTER_LINEAR,
                       cv::BORDER_CONSTANT, cv::Scalar::all(0));
        cv::resize(label, label, half.size(), 0, 0, cv::INTER_AREA);
        label.convertTo(extras->label, CV_8U, 255);
    }
    return half;
}

/// One rendering of the morph (grid frame points) in its pose and light, aligned as the pipeline aligns a photo,
/// at half size; empty when `alignment` is given and the landmark finder finds no face on it. Skin, hair, light and
/// background vary from rendering to rendering, as they do between photos. The hair segmentation's draws (`extras`)
/// come from a generator of their own, so the other renderings do not change with them.
cv::Mat renderSample(const Scene& scene, const std::vector<cv::Point3f>& points, const HeadFeatures& f,
                     const cv::Mat& skinTexture, const cv::Mat& hairTexture, std::mt19937& rng,
                     cv::Mat* photo = nullptr, HairExtras* extras = nullptr, PairedRendering* pair = nullptr,
                     PhotoAlignment* alignment = nullptr)
{
    std::uniform_real_distribution<float> u(0.f, 1.f);
    const auto between = [&](float a, float b) { return a + (b - a) * u(rng); };
    const Shot shot = Shot::drawn(between);

    const Headwear::Kind wearing = extras ? drawHeadwearKind(*extras) : Headwear::none;
    // Some faces are lit brightly from one side (the light is drawn below).
    std::uniform_real_distribution<float> extra(0.f, 1.f);
    const bool sideLit = extras && !pair && extra(extras->rng) < 0.3f;
    const cv::Vec3f hair = drawHairColour(rng, extras, wearing, sideLit);
    // The skin's own texture, a little off in tone and hue; beside it the hair's, recoloured.
    const cv::Vec3f skinGain(between(0.88f, 1.12f), between(0.9f, 1.1f), between(0.92f, 1.08f));
    const cv::Mat atlas = textureAtlas(skinTexture, skinGain, hairTexture, hair);
    const cv::Scalar skinMean = cv::mean(atlas(cv::Rect(0, 0, atlasSide, atlasSide)));

    const Headwear wear =
        wearing == Headwear::none ? Headwear{} : makeHeadwear(wearing, scene, points, f, extras->rng, extras->temples);
    const RenderedHead head = renderHead(scene, points, wear, atlas, shot, pair);

    const cv::Vec3f skin(static_cast<float>(skinMean[0]), static_cast<float>(skinMean[1]),
                         static_cast<float>(skinMean[2]));
    Looks looks = Looks::drawn(rng, extras, f, wear, !hairTexture.empty(), hair, skin);
    if (extras && extras->ears)
        looks.bareTheEars(scene, points, extras->rng);
    if (extras)
        extras->paintedHair = looks.hasHair && hairTexture.empty();
    const Lighting light = Lighting::drawn(between, pair, sideLit, extras);
    const Grain grain = Grain::drawn(rng, extras);

    cv::Mat view = paintBackground(between, rng);
    if (extras)
        paintPatterns(view, extras->rng);
    looks.iris = mix(cv::Vec3f(20, 30, 50), cv::Vec3f(120, 110, 60), u(rng));
    cv::Mat hairCover(renderSide, renderSide, CV_32F, cv::Scalar(0));
    const SurfaceMaps maps = paintSurfaces(head, scene, points, wear, f, shot, looks, grain, light,
                                           TeethWindow(pair, shot, f), extras ? &hairCover : nullptr);
    lightSurfaces(view, head, maps, light, grain.scatter, between, extras);

    // Some wear glasses.
    if (u(rng) < 0.25f)
        drawGlasses(view, shot.project(f.leftEye), shot.project(f.rightEye), shot.roll / Shot::degree, between);
    // Aligned as the pipeline aligns a photo: a similarity that takes the features to their crop places, here
    // from the features' projections, shaken a little as a landmark finder would.
    std::normal_distribution<float> shake(0.f, 2.5f);
    std::vector<cv::Point2f> from{shot.project(f.rightEye), shot.project(f.leftEye), shot.project(f.noseTip),
                                  shot.project(f.chin)};
    std::vector<cv::Point2f> to{cropRightEye, cropLeftEye, cropNose, cropChin};
    for (cv::Point2f& p : to)
        p += cv::Point2f(shake(rng), shake(rng));
    const cv::Mat transform = similarity(from, to);
    if (pair)
        placeInCrop(*pair, points, shot, transform);
    return cutCrop(view, transform, from, hairCover, between, u, rng, photo, extras, pair, alignment);
}

/// The morph's sample positions and blur where its crops, as the pipeline cut them, show them on average.
void moveSamples(HeadGrid& grid, const std::vector<PhotoAlignment>& crops)
{
    double scale = 0;
    for (const PhotoAlignment& crop : crops)
        scale += crop.scale / static_cast<double>(crops.size());
    for (std::size_t cell = 0; cell < grid.samples.size(); ++cell) {
        cv::Point2f mean(0, 0);
        for (const PhotoAlignment& crop : crops)
            mean += crop.moved[cell] * (1.f / static_cast<float>(crops.size()));
        grid.samples[cell] = mean;
        grid.blur[cell] *= static_cast<float>(scale);
    }
}

/// What the command line asks for (see the top of this file).
struct Options {
    std::string kind; ///< "hair", "capped", "ears", "greying", "temples", "smile", "light", "aligned" or empty
    std::filesystem::path folder;
    int first = 0; ///< the first sample written; the ones before it are left to another run
    int count = 0;
    unsigned seed = 0;
    int views = 1;
    bool aligned = false, reroute = false, skinOnly = false, photos = false;
    bool hairMasks = false, smiles = false, lights = false, pairs = false;
    bool paintedOnly = false; ///< the hair painted on the scalp, with no hair mesh

    /// Whether the arguments have one of the usage's forms.
    static bool fit(int argc, char** argv)
    {
        const std::string kind = argc >= 8 ? argv[7] : "";
        return argc >= 6 && argc <= 9 &&
               (argc != 8 || kind == "hair" || kind == "capped" || kind == "ears" || kind == "greying" ||
                kind == "temples" || kind == "smile" || kind == "light") &&
               (argc != 9 || kind == "aligned");
    }

    /// Throws when the counts are negative, or when grids alone are to be aligned.
    static Options read(int argc, char** argv)
    {
        Options o;
        o.kind = argc >= 8 ? argv[7] : "";
        o.aligned = argc == 9 && o.kind == "aligned";
        o.folder = argv[3];
        // COUNT, or FIRST:COUNT for only the samples from FIRST on of a folder of COUNT.
        const std::string count = argv[4];
        const std::size_t colon = count.find(':');
        if (colon != std::string::npos)
            o.first = std::stoi(count.substr(0, colon));
        o.count = std::stoi(count.substr(colon == std::string::npos ? 0 : colon + 1));
        o.seed = static_cast<unsigned>(std::stoul(argv[5]));
        const std::string mode = argc >= 7 ? argv[6] : "1";
        o.reroute = mode == "route";
        o.skinOnly = mode == "skin";
        o.photos = mode == "photos";
        o.views = o.reroute || o.skinOnly ? 0 : o.photos ? 1 : std::stoi(mode);
        o.hairMasks =
            o.kind == "hair" || o.kind == "capped" || o.kind == "ears" || o.kind == "greying" || o.kind == "temples";
        o.paintedOnly = o.kind == "ears" || o.kind == "greying" || o.kind == "temples";
        o.smiles = o.kind == "smile";
        o.lights = o.kind == "light";
        o.pairs = o.smiles || o.lights;
        if (o.count < 0 || o.views < 0)
            throw std::invalid_argument("COUNT and VIEWS must not be negative");
        if (o.first < 0 || o.first > o.count)
            throw std::invalid_argument("FIRST must lie between 0 and COUNT");
        if (o.aligned && (o.reroute || o.views == 0))
            throw std::invalid_argument("Only renderings are aligned by the landmark finder");
        return o;
    }
};

/// The smile pairs' parts: the units a broad smile is made of (the corners drawn out and up, the lips parted and the
/// upper one raised off the teeth), each with its most weight, and the lower face's points, each with how far the
/// jaw's opening carries it down in millimetres (those below the lips' seam move most).
struct SmileParts {
    std::vector<std::pair<BodyOffsets, float>> units;
    std::vector<int> mouthPoints;
    std::vector<float> jawDrop;

    /// The mouth's points only `withMouth`.
    SmileParts(const OpenBody& body, const HeadFeatures& meanFeatures, bool withMouth)
        : units{{body.morphTarget("expression/units/caucasian/mouth-corner-puller"), 1.0f},
                {body.morphTarget("expression/units/caucasian/mouth-upward-retraction"), 0.6f},
                {body.morphTarget("expression/units/caucasian/mouth-retraction"), 1.6f},
                {body.morphTarget("expression/units/caucasian/mouth-parling"), 1.4f},
                {body.morphTarget("expression/units/caucasian/mouth-elevation"), 1.6f}}
    {
        if (!withMouth)
            return;
        const BodyOffsets open = body.morphTarget("expression/units/caucasian/mouth-open");
        const std::vector<cv::Point3f> seenMean = inGridFrame(body, body.vertices());
        for (std::size_t v = 0; v < seenMean.size(); ++v) {
            const cv::Point3f& p = seenMean[v];
            if (std::abs(p.x) < 0.075f && p.y > meanFeatures.noseTip.y - 0.01f && p.y < meanFeatures.chin.y + 0.015f &&
                p.z < meanFeatures.noseTip.z + 0.07f) {
                mouthPoints.push_back(static_cast<int>(v));
                jawDrop.push_back(-1000.f * open[v].y);
            }
        }
    }
};

/// One random morph of the body: its shape, scaled to the mean head's spread of features, its hair mesh (or none)
/// following it, and the shape with an expression.
struct Morph {
    std::vector<cv::Point3f> shape, posed;
    HeadCover cover;
    int hairIndex = -1; ///< the hair mesh worn, -1 for none
    float scale = 1.f;

    /// Photo-like morphs (`broadSmiles`) smile broadly now and then.
    static Morph drawn(const OpenBody& body, const Targets& targets, const HeadFeatures& meanFeatures,
                       const std::vector<OpenHair>& hairs, const SmileParts& smile, bool broadSmiles, std::mt19937& rng)
    {
        std::uniform_real_distribution<float> u(0.f, 1.f);
        Morph m;
        m.shape = body.vertices();
        for (const BodyOffsets& target : targets.local)
            if (u(rng) < 0.3f)
                addTarget(m.shape, target, u(rng));
        addTarget(m.shape, targets.races[rng() % targets.races.size()], 0.6f * u(rng));
        addTarget(m.shape, targets.builds[rng() % targets.builds.size()], 0.6f * u(rng));
        // A fifth of the heads are bald; the others wear one of the hair meshes, which follows the morph.
        m.hairIndex = u(rng) < 0.2f ? -1 : static_cast<int>(rng() % hairs.size());
        if (m.hairIndex >= 0) {
            m.cover.points = hairs[m.hairIndex].following(body.vertices(), m.shape);
            m.cover.triangles = hairs[m.hairIndex].triangles;
        }
        // A photo shows no size: the aligned crop scales the head to its features. So does the morph, to the mean
        // head's spread of the same features.
        m.scale = featureSpread(meanFeatures) / featureSpread(headFeatures(body, m.shape));
        for (cv::Point3f& p : m.shape)
            p *= m.scale;
        for (cv::Point3f& p : m.cover.points)
            p *= m.scale;
        m.posed = m.shape;
        const int units = static_cast<int>(rng() % 4);
        for (int k = 0; k < units; ++k)
            addTarget(m.posed, targets.expressions[rng() % targets.expressions.size()], 0.5f * m.scale * u(rng));
        // Photos often smile broadly, and the pipeline repaints such a smile before the regressor reads the crop; a
        // third of the photo-like morphs smile so, to be repainted as well.
        if (broadSmiles && u(rng) < broadSmileShare) {
            std::uniform_real_distribution<float> weight(0.5f, 1.6f);
            for (const auto& [unit, most] : smile.units)
                addTarget(m.posed, unit, most * weight(rng) * m.scale);
        }
        return m;
    }
};

/// A morph placed for rendering, by the neutral head's frame, so that the expression moves the face: its neutral
/// points, its posed points with the hair's after them, and its hair's points alone (grid frame).
struct Placed {
    std::vector<cv::Point3f> neutral, moved, hair;
    HeadFeatures features;

    Placed(const OpenBody& body, const Morph& morph)
        : neutral(inGridFrame(body, morph.shape)), moved(neutral),
          hair(inGridFrame(body, morph.shape, morph.cover.points)), features(headFeatures(body, morph.shape))
    {
        for (std::size_t v = 0; v < moved.size(); ++v) {
            const cv::Point3f d = morph.posed[v] - morph.shape[v];
            moved[v] = neutral[v] + cv::Point3f(d.x, -d.y, -d.z);
        }
        moved.insert(moved.end(), hair.begin(), hair.end());
    }
};

/// Writes the samples the options ask for, each drawn from its own seed.
class SampleWriter {
public:
    SampleWriter(const Options& options, const OpenBody& body, const std::vector<OpenHair>& hairs,
                 const std::vector<cv::Mat>& skins, const vendrill::fvec<vendrill::net_layer>& smileRemoval)
        : o_(options), body_(body), hairs_(hairs), skins_(skins), smileRemoval_(smileRemoval),
          targets_(loadTargets(body)), meanFeatures_(meanHeadFeatures(body)), bodyScene_(sceneOf(body)),
          smile_(body, meanFeatures_, options.smiles)
    {
        for (const OpenHair& hair : hairs)
            hairScenes_.push_back(withHair(bodyScene_, hair, static_cast<int>(body.vertices().size())));
    }

    /// Sample i; throws when it cannot be made.
    void write(int i) const
    {
        std::mt19937 rng(o_.seed + static_cast<unsigned>(i));
        const Morph morph = Morph::drawn(body_, targets_, meanFeatures_, hairs_, smile_, o_.aligned, rng);
        char name[16];
        std::snprintf(name, sizeof name, "%05d", i);
        if (o_.reroute) {
            reroute(name, morph);
            return;
        }
        if (o_.skinOnly) {
            castSkin(name, morph);
            return;
        }
        const HeadGrid grid = o_.hairMasks || o_.pairs ? HeadGrid{} : headGrid(body_, morph.shape, morph.cover);
        const Placed placed(body_, morph);
        // "ears", "greying" and "temples" paint their hair on the scalp, so no hair mesh covers the ears.
        const bool meshed = morph.hairIndex >= 0 && !o_.paintedOnly;
        const Scene& scene = meshed ? hairScenes_[morph.hairIndex] : bodyScene_;
        const cv::Mat& hairTexture = meshed ? hairs_[morph.hairIndex].texture : noHair_;
        for (int view = 0; o_.pairs && view < o_.views; ++view) {
            const cv::Mat& skin = skins_[rng() % skins_.size()];
            const std::string stem = std::string(name) + "-" + std::to_string(view);
            if (o_.smiles)
                writeSmilePair(stem, scene, placed, morph.scale, skin, hairTexture, rng);
            else
                writeLightPair(stem, scene, placed, skin, hairTexture, rng);
        }
        if (!o_.pairs)
            writeViews(i, name, scene, placed, morph, grid, rng);
    }

private:
    /// A grid already written keeps its surface and takes the current sample routing.
    void reroute(const std::string& name, const Morph& morph) const
    {
        const std::string path = (o_.folder / (name + ".grid")).string();
        if (!std::filesystem::exists(path))
            return;
        HeadGrid grid = readGridSurface(path);
        routeHeadSamples(grid, headFeatures(body_, morph.shape));
        writeGrid(path, grid);
    }

    /// A morph whose grid is already written is cast again without its hair, beside it.
    void castSkin(const std::string& name, const Morph& morph) const
    {
        const std::filesystem::path cast = o_.folder / (name + ".grid");
        if (!std::filesystem::exists(cast) && !std::filesystem::exists(cast.string() + ".gz"))
            return;
        writeGrid((o_.folder / (name + ".skin.grid")).string(), headGrid(body_, morph.shape));
    }

    /// The shut mouth first, then the broad smile, its units well beyond full weight, both drawing the same numbers
    /// so that only the smile differs; no other expression, as the shut mouth is the neutral one. Beside them, per
    /// lower-face point, how far the jaw carries it, its place in the shut and in the smiling crop, and whether both
    /// show it.
    void writeSmilePair(const std::string& stem, const Scene& scene, const Placed& placed, float scale,
                        const cv::Mat& skin, const cv::Mat& hairTexture, std::mt19937& rng) const
    {
        const std::mt19937 drawn = rng;
        PairedRendering first, second;
        first.fullSize = second.fullSize = true;
        std::vector<cv::Point3f> shutPoints = placed.neutral;
        shutPoints.insert(shutPoints.end(), placed.hair.begin(), placed.hair.end());
        std::vector<cv::Point3f> smiling = shutPoints;
        std::uniform_real_distribution<float> weight(0.5f, 1.6f);
        for (const auto& [unit, most] : smile_.units) {
            const float w = most * weight(rng) * scale;
            for (std::size_t v = 0; v < unit.size(); ++v)
                smiling[v] += w * cv::Point3f(unit[v].x, -unit[v].y, -unit[v].z);
        }
        const std::mt19937 afterWeights = rng;
        rng = drawn;
        const cv::Mat shut =
            renderSample(scene, shutPoints, placed.features, skin, hairTexture, rng, nullptr, nullptr, &first);
        second.shutDepth = &first.depth;
        std::mt19937 again = drawn;
        const cv::Mat smile =
            renderSample(scene, smiling, placed.features, skin, hairTexture, again, nullptr, nullptr, &second);
        rng = afterWeights;
        cv::imwrite((o_.folder / (stem + ".png")).string(), smile);
        cv::imwrite((o_.folder / (stem + ".shut.png")).string(), shut);
        cv::Mat table(static_cast<int>(smile_.mouthPoints.size()), 6, CV_32F);
        for (std::size_t k = 0; k < smile_.mouthPoints.size(); ++k) {
            const auto v = static_cast<std::size_t>(smile_.mouthPoints[k]);
            const float row[6] = {smile_.jawDrop[k],      first.cropPoints[v].x,
                                  first.cropPoints[v].y,  second.cropPoints[v].x,
                                  second.cropPoints[v].y, first.seen[v] && second.seen[v] ? 1.f : 0.f};
            std::copy(row, row + 6, table.ptr<float>(static_cast<int>(k)));
        }
        std::ofstream out(o_.folder / (stem + ".flow"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(table.data),
                  static_cast<std::streamsize>(table.total() * sizeof(float)));
        if (!out)
            throw std::runtime_error("Cannot write " + stem + ".flow");
    }

    /// A light from one side, or now and then from the front, then the same face lit from the front by the same
    /// lights, both drawing the same numbers.
    void writeLightPair(const std::string& stem, const Scene& scene, const Placed& placed, const cv::Mat& skin,
                        const cv::Mat& hairTexture, std::mt19937& rng) const
    {
        const std::mt19937 drawn = rng;
        PairedRendering first, second;
        std::uniform_real_distribution<float> u2(0.f, 1.f);
        const float sideways =
            u2(rng) < 0.15f ? 0.2f * (u2(rng) - 0.5f) : (u2(rng) < 0.5f ? -1.f : 1.f) * (0.4f + 0.8f * u2(rng));
        const cv::Vec3d sideKey(sideways, -0.6f * u2(rng), -(0.3f + 0.7f * u2(rng)));
        const cv::Vec3d frontKey(0.0, -0.3, -1.0);
        const std::mt19937 afterLight = rng;
        first.key = &sideKey;
        second.key = &frontKey;
        rng = drawn;
        const cv::Mat side =
            renderSample(scene, placed.moved, placed.features, skin, hairTexture, rng, nullptr, nullptr, &first);
        std::mt19937 again = drawn;
        const cv::Mat front =
            renderSample(scene, placed.moved, placed.features, skin, hairTexture, again, nullptr, nullptr, &second);
        rng = afterLight;
        cv::imwrite((o_.folder / (stem + ".png")).string(), side);
        cv::imwrite((o_.folder / (stem + ".front.png")).string(), front);
    }

    /// The morph's renderings, each with its hair mask for the hair segmentation, or its whole picture for
    /// "photos"; then its grid, its samples moved to where the pipeline's crops show them when aligned.
    void writeViews(int i, const std::string& name, const Scene& scene, const Placed& placed, const Morph& morph,
                    const HeadGrid& grid, std::mt19937& rng) const
    {
        // The landmark finder, one per thread, loaded on the thread's first rendering.
        thread_local std::unique_ptr<vendrill::FaceDetectorCNN> detector;
        thread_local std::unique_ptr<vendrill::DANV2Inference> network;
        if (o_.aligned && !detector) {
            detector = std::make_unique<vendrill::FaceDetectorCNN>(true);
            network = std::make_unique<vendrill::DANV2Inference>(true);
        }
        const bool meshed = morph.hairIndex >= 0 && !o_.paintedOnly;
        const cv::Mat& hairTexture = meshed ? hairs_[morph.hairIndex].texture : noHair_;
        std::vector<PhotoAlignment> crops;
        for (int view = 0; view < o_.views; ++view) {
            const cv::Mat& skin = skins_[rng() % skins_.size()];
            cv::Mat photo;
            HairExtras extras{std::mt19937(o_.seed ^ 0x9e3779b9u ^ static_cast<unsigned>(i * 97 + view)),
                              o_.kind == "capped" || o_.kind == "temples", o_.paintedOnly, o_.kind == "greying",
                              o_.kind == "temples"};
            PhotoAlignment alignment{detector.get(), network.get(), &smileRemoval_, &grid.samples, {}, 1};
            const cv::Mat picture =
                renderSample(scene, placed.moved, placed.features, skin, hairTexture, rng, o_.photos ? &photo : nullptr,
                             o_.hairMasks ? &extras : nullptr, nullptr, o_.aligned ? &alignment : nullptr);
            if (picture.empty())
                continue; // no face found on it
            if (o_.aligned)
                crops.push_back(std::move(alignment));
            if (o_.photos) {
                cv::imwrite((o_.folder / (name + "-photo.png")).string(), photo);
                const auto skinAt = static_cast<std::size_t>(&skin - skins_.data());
                std::printf("%s %s %s\n", name.c_str(),
                            morph.hairIndex >= 0 ? hairs_[morph.hairIndex].name.c_str() : "bald",
                            openSkinNames[skinAt]);
                // Aligned, the crop is written beside its photo, to be held against the pipeline's own cut of it.
                if (!o_.aligned)
                    continue;
            }
            const std::string stem = o_.views == 1 ? name : name + "-" + std::to_string(view);
            cv::imwrite((o_.folder / (stem + ".png")).string(), picture);
            if (o_.hairMasks) {
                cv::imwrite((o_.folder / (stem + ".hair.png")).string(), extras.label);
                // What the haircut classifier learns: the hair mesh worn, or none.
                std::printf("%s %s\n", stem.c_str(),
                            meshed               ? hairs_[morph.hairIndex].name.c_str()
                            : extras.paintedHair ? "painted"
                                                 : "bald");
            }
        }
        if (o_.aligned && crops.empty())
            throw std::runtime_error("no face found on any rendering");
        if (o_.aligned) {
            HeadGrid routed = grid;
            moveSamples(routed, crops);
            writeGrid((o_.folder / (name + ".grid")).string(), routed);
        } else if (!o_.hairMasks) {
            writeGrid((o_.folder / (name + ".grid")).string(), grid);
        }
    }

    const Options& o_;
    const OpenBody& body_;
    const std::vector<OpenHair>& hairs_;
    const std::vector<cv::Mat>& skins_;
    const vendrill::fvec<vendrill::net_layer>& smileRemoval_;
    const Targets targets_;
    const HeadFeatures meanFeatures_;
    const Scene bodyScene_;
    const SmileParts smile_;
    std::vector<Scene> hairScenes_;
    const cv::Mat noHair_;
};

} // namespace

int main(int argc, char** argv)
{
    if (!Options::fit(argc, argv)) {
        std::cerr << "Usage: make_head_training_data OPEN_BODY_FOLDER LOOKS_FOLDER OUTPUT_FOLDER COUNT SEED [VIEWS "
                     "[hair|capped|ears|greying|temples|smile|light]]\n"
                     "       make_head_training_data OPEN_BODY_FOLDER LOOKS_FOLDER OUTPUT_FOLDER COUNT SEED VIEWS "
                     "aligned RESOURCE_FOLDER\n";
        return 2;
    }
    try {
        const OpenBody body(argv[1]);
        const std::vector<OpenHair> hairs = loadOpenHair(argv[2], body);
        const std::vector<cv::Mat> skins = loadOpenSkins(argv[2]);
        const Options options = Options::read(argc, argv);
        const auto resources = options.aligned ? vendrill::initializeResources(argv[8]) : nullptr;
        // Loaded once: the pipeline removes a smile before the regressor reads the crop.
        vendrill::fvec<vendrill::net_layer> smileRemoval;
        if (options.aligned)
            vendrill::read_net(pathJoin(filenames::deepLearingResourcesFolder, "smile_removal_net.bin"), smileRemoval);
        std::filesystem::create_directories(options.folder);
        writeGrid((options.folder / "mean.grid").string(), meanHeadGrid(body));
        const SampleWriter writer(options, body, hairs, skins, smileRemoval);
        std::atomic<int> failures{0};
        cv::setNumThreads(std::max(1, std::min(6, cv::getNumberOfCPUs())));
        cv::parallel_for_(cv::Range(options.first, options.count), [&](const cv::Range& range) {
            for (int i = range.start; i < range.end; ++i) {
                try {
                    writer.write(i);
                } catch (const std::exception& error) {
                    char name[16];
                    std::snprintf(name, sizeof name, "%05d", i);
                    std::cerr << "sample " << name << " skipped: " << error.what() << '\n';
                    ++failures;
                }
            }
        });
        const int written = options.count - options.first;
        if (failures > written / 4)
            throw std::runtime_error(std::to_string(failures.load()) + " of " + std::to_string(written) +
                                     " samples failed");
    } catch (const std::exception& error) {
        std::cerr << "make_head_training_data: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
