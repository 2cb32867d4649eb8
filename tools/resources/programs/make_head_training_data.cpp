// Renders training pictures for the head network's shape regressor from random morphs of the open body:
// make_head_training_data OPEN_BODY_FOLDER OUTPUT_FOLDER COUNT SEED
//
// Sample i is "OUTPUT_FOLDER/NNNNN.png", the half-size aligned head crop that the regressor reads, and
// "NNNNN.grid", its neutral head on the grid: five planes of 256 x 256 float16 values, row-major: the inverse tanh of
// the map's height and radius channels, then the sample position's x and y in the 512 x 512 crop and its blur.
// "mean.grid" is the unmorphed head's. Each sample draws from its own seed (SEED + i), so a sample does not change
// when COUNT does.

#include "resources/HeadNetworks.h"
#include "resources/MeanHead.h"
#include "resources/OpenBody.h"

#include "core/Mesh.h"
#include "mesh_utils/Rendering.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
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
    std::vector<int> material; // 0 skin, 1 eye
};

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
        if (face.vertices[3] != face.vertices[0] && face.vertices[3] != face.vertices[2]) {
            scene.triangles.push_back({face.vertices[0], face.vertices[2], face.vertices[3]});
            scene.material.push_back(m);
        }
    }
    return scene;
}

/// One rendering of the morph (grid frame points) in its pose and light, aligned as the pipeline aligns a photo,
/// at half size.
cv::Mat renderSample(const Scene& scene, const std::vector<cv::Point3f>& points, const HeadFeatures& f,
                     std::mt19937& rng)
{
    std::uniform_real_distribution<float> u(0.f, 1.f);
    const auto between = [&](float a, float b) { return a + (b - a) * u(rng); };
    const float deg = static_cast<float>(CV_PI / 180.0);
    const double a = between(-22.f, 22.f) * deg, b = between(-12.f, 12.f) * deg, c = between(-8.f, 8.f) * deg;
    const cv::Matx33d aboutY(std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a));
    const cv::Matx33d aboutX(1, 0, 0, 0, std::cos(b), -std::sin(b), 0, std::sin(b), std::cos(b));
    const cv::Matx33d aboutZ(std::cos(c), -std::sin(c), 0, std::sin(c), std::cos(c), 0, 0, 0, 1);
    const cv::Matx33d rotation = aboutZ * aboutX * aboutY;
    const double distance = between(0.45f, 1.3f);
    const PoseRT pose(cv::Mat(rotation), cv::Mat(cv::Vec3d(0.0, 0.02, distance)));
    const double focal = pixelsPerMetre * distance;
    PinholeCamera camera(45.f, cv::Size(renderSide, renderSide));
    camera.setIntrinsicParameters(focal, focal, renderSide / 2.0, renderSide / 2.0);

    vendrill::Mesh mesh;
    mesh.vertices = points;
    for (const auto& t : scene.triangles)
        mesh.faces.push_back({static_cast<size_t>(t[0]), static_cast<size_t>(t[1]), static_cast<size_t>(t[2])});
    cv::Rect rect(0, 0, renderSide, renderSide);
    cv::Mat faceIds;
    // The rectangle shrinks to what the mesh covers; the maps are relative to it.
    renderMesh(mesh, camera, pose, rect, nullptr, &faceIds, nullptr, nullptr);

    // Skin from pale to dark, hair, clothes and a background.
    const cv::Vec3f pale(180, 200, 235), mid(120, 150, 200), dark(45, 65, 100); // BGR
    const float tone = u(rng);
    const cv::Vec3f skin = tone < 0.5f ? mix(pale, mid, 2 * tone) : mix(mid, dark, 2 * tone - 1);
    const cv::Vec3f hair = mix(cv::Vec3f(15, 15, 20), cv::Vec3f(90, 140, 190), u(rng) * u(rng));
    const cv::Vec3f cloth(between(10, 240), between(10, 240), between(10, 240));
    const cv::Vec3f lip = mix(skin, cv::Vec3f(90, 80, 170), 0.35f);
    const bool hasHair = u(rng) < 0.85f;
    const float hairline = 0.5f * (f.leftEye.y + f.rightEye.y) - between(0.055f, 0.085f);
    const float hairBack = between(0.03f, 0.16f); // how far below the hairline the hair reaches at the back
    const bool hasBrows = u(rng) < 0.9f;
    cv::Vec3d light = cv::normalize(cv::Vec3d(between(-1, 1), between(-1, 0.5f), -between(0.3f, 1.2f)));
    const float ambient = between(0.15f, 0.5f), strength = between(0.5f, 1.f);
    const float eyesY = 0.5f * (f.leftEye.y + f.rightEye.y);

    cv::Mat view(renderSide, renderSide, CV_8UC3);
    {
        const cv::Vec3f top(between(0, 255), between(0, 255), between(0, 255));
        const cv::Vec3f bottom(between(0, 255), between(0, 255), between(0, 255));
        for (int y = 0; y < renderSide; ++y) {
            const cv::Vec3f row = mix(top, bottom, static_cast<float>(y) / renderSide);
            view.row(y).setTo(cv::Scalar(row[0], row[1], row[2]));
        }
        cv::Mat noise(renderSide / 16, renderSide / 16, CV_8UC3);
        cv::randu(noise, 0, static_cast<int>(between(1, 90)));
        cv::resize(noise, noise, view.size(), 0, 0, cv::INTER_LINEAR);
        view += noise;
    }
    const cv::Vec3f irisColour = mix(cv::Vec3f(20, 30, 50), cv::Vec3f(120, 110, 60), u(rng));
    for (int y = 0; y < faceIds.rows; ++y)
        for (int x = 0; x < faceIds.cols; ++x) {
            const int id = faceIds.at<int>(y, x);
            if (id < 0)
                continue;
            const auto& t = scene.triangles[static_cast<size_t>(id)];
            const cv::Point3f p0 = points[t[0]], p1 = points[t[1]], p2 = points[t[2]];
            cv::Point3f n3 = (p1 - p0).cross(p2 - p0);
            const cv::Point3f centre = (p0 + p1 + p2) * (1.f / 3.f);
            cv::Vec3d n = rotation * cv::normalize(cv::Vec3d(n3.x, n3.y, n3.z));
            if (n[2] > 0)
                n = -n;
            const float shade = ambient + strength * static_cast<float>(std::max(0.0, n.dot(light)));
            cv::Vec3f colour = skin;
            if (scene.material[static_cast<size_t>(id)] == 1) {
                const cv::Point3f eye = centre.x > 0 ? f.leftEye : f.rightEye;
                const cv::Point3f d = centre - eye;
                const float front = -d.z / std::sqrt(d.dot(d) + 1e-12f);
                colour = front > 0.93f ? irisColour : cv::Vec3f(200, 210, 215);
            } else if (centre.y > eyesY - 0.045f && centre.y < eyesY - 0.018f && centre.z < -0.05f &&
                       std::abs(std::abs(centre.x) - std::abs(f.leftEye.x)) < 0.026f && hasBrows) {
                colour = mix(skin, hair, 0.8f);
            } else if (std::abs(centre.y - (f.noseTip.y + 0.5f * (f.chin.y - f.noseTip.y) * 0.6f)) < 0.007f &&
                       std::abs(centre.x) < 0.024f && centre.z < -0.06f) {
                colour = lip;
            } else if (hasHair &&
                       (centre.y < hairline || (centre.z > 0.f && centre.y < hairline + hairBack * centre.z / 0.1f) ||
                        (std::abs(centre.x) > 0.07f && centre.z > -0.02f && centre.y < eyesY + 0.01f))) {
                colour = hair;
            } else if (centre.y > f.chin.y + 0.09f) {
                colour = cloth;
            }
            const cv::Vec3f lit = colour * shade;
            view.at<cv::Vec3b>(rect.y + y, rect.x + x) = cv::Vec3b(
                cv::saturate_cast<uchar>(lit[0]), cv::saturate_cast<uchar>(lit[1]), cv::saturate_cast<uchar>(lit[2]));
        }

    // Aligned as the pipeline aligns a photo: a similarity that takes the features to their crop places, here
    // from the features' projections, shaken a little as a landmark finder would.
    const auto project = [&](const cv::Point3f& p) {
        const cv::Vec3d q = rotation * cv::Vec3d(p.x, p.y, p.z) + cv::Vec3d(0.0, 0.02, distance);
        return cv::Point2f(static_cast<float>(focal * q[0] / q[2] + renderSide / 2.0),
                           static_cast<float>(focal * q[1] / q[2] + renderSide / 2.0));
    };
    std::normal_distribution<float> shake(0.f, 2.5f);
    std::vector<cv::Point2f> from{project(f.rightEye), project(f.leftEye), project(f.noseTip), project(f.chin)};
    std::vector<cv::Point2f> to{cropRightEye, cropLeftEye, cropNose, cropChin};
    for (cv::Point2f& p : to)
        p += cv::Point2f(shake(rng), shake(rng));
    const cv::Mat transform = similarity(from, to);
    const float blur = between(0.f, 1.6f);
    if (blur > 0.3f)
        cv::GaussianBlur(view, view, cv::Size(), blur);
    cv::Mat crop;
    cv::warpAffine(view, crop, transform, cv::Size(headCropSide, headCropSide), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar::all(127));
    cv::Mat noise(crop.size(), CV_16SC3);
    cv::randn(noise, 0, between(0.f, 7.f));
    cv::Mat noisy;
    crop.convertTo(noisy, CV_16SC3);
    noisy += noise;
    noisy.convertTo(crop, CV_8UC3);
    cv::Mat half;
    cv::resize(crop, half, cv::Size(headCropSide / 2, headCropSide / 2), 0, 0, cv::INTER_AREA);
    return half;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::cerr << "Usage: make_head_training_data OPEN_BODY_FOLDER OUTPUT_FOLDER COUNT SEED\n";
        return 2;
    }
    try {
        const OpenBody body(argv[1]);
        const std::filesystem::path folder(argv[2]);
        const int count = std::stoi(argv[3]);
        const unsigned seed = static_cast<unsigned>(std::stoul(argv[4]));
        if (count < 0)
            throw std::invalid_argument("COUNT must not be negative");
        std::filesystem::create_directories(folder);
        writeGrid((folder / "mean.grid").string(), meanHeadGrid(body));
        const Targets targets = loadTargets(body);
        const HeadFeatures meanFeatures = meanHeadFeatures(body);
        const Scene scene = sceneOf(body);
        std::atomic<int> failures{0};
        cv::setNumThreads(8);
        cv::parallel_for_(cv::Range(0, count), [&](const cv::Range& range) {
            for (int i = range.start; i < range.end; ++i) {
                std::mt19937 rng(seed + static_cast<unsigned>(i));
                std::uniform_real_distribution<float> u(0.f, 1.f);
                std::vector<cv::Point3f> shape = body.vertices();
                for (const BodyOffsets& target : targets.local)
                    if (u(rng) < 0.3f)
                        addTarget(shape, target, u(rng));
                addTarget(shape, targets.races[rng() % targets.races.size()], 0.6f * u(rng));
                addTarget(shape, targets.builds[rng() % targets.builds.size()], 0.6f * u(rng));
                // A photo shows no size: the aligned crop scales the head to its features. So does the morph, to
                // the mean head's spread of the same features.
                const float scale = featureSpread(meanFeatures) / featureSpread(headFeatures(body, shape));
                for (cv::Point3f& p : shape)
                    p *= scale;
                std::vector<cv::Point3f> posed = shape;
                const int units = static_cast<int>(rng() % 4);
                for (int k = 0; k < units; ++k)
                    addTarget(posed, targets.expressions[rng() % targets.expressions.size()], 0.5f * scale * u(rng));
                char name[16];
                std::snprintf(name, sizeof name, "%05d", i);
                try {
                    const HeadGrid grid = headGrid(body, shape);
                    // The rendering is placed by the neutral head's frame, so that the expression moves the face.
                    const std::vector<cv::Point3f> seen = inGridFrame(body, shape);
                    const std::vector<cv::Point3f> neutral = seen;
                    std::vector<cv::Point3f> moved = seen;
                    for (std::size_t v = 0; v < moved.size(); ++v) {
                        const cv::Point3f d = posed[v] - shape[v];
                        moved[v] = neutral[v] + cv::Point3f(d.x, -d.y, -d.z);
                    }
                    const HeadFeatures features = headFeatures(body, shape);
                    cv::Mat picture = renderSample(scene, moved, features, rng);
                    cv::imwrite((folder / (std::string(name) + ".png")).string(), picture);
                    writeGrid((folder / (std::string(name) + ".grid")).string(), grid);
                } catch (const std::exception& error) {
                    std::cerr << "sample " << name << " skipped: " << error.what() << '\n';
                    ++failures;
                }
            }
        });
        if (failures > count / 4)
            throw std::runtime_error(std::to_string(failures.load()) + " of " + std::to_string(count) +
                                     " samples failed");
    } catch (const std::exception& error) {
        std::cerr << "make_head_training_data: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
