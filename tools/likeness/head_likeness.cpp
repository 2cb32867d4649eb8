// head_likeness OUTPUT_FOLDER [NAME=PHOTO[@X,Y,W,H][+mirror][+lit-left][+lit-right]]...
//
// Makes the head avatar of each portrait and prints how it holds up away from the front, on its texture's own
// colours (no light), in CIE 1976 colour differences:
// - cheeks: the two cheeks' colours on the front view and their difference;
// - step at 35 and 90 degrees: on the views from those angles, the largest difference between colours 1 cm apart
//   round the head, across the cheek between the nose tip and the mouth, where the photo's face ends (the median
//   over the rows, and the worst row);
// - sides and back: how far their texels lie from the nearer of the cheeks' and the hair's colour (mean, 95th
//   percentile), and the share farther than 10 from both.
// The hair colour is the one the pipeline found with its hair segmentation; the cheeks' colour is measured here.
// Each portrait may be cut to a rectangle (enlarged to 480 pixels when smaller), mirrored, and lit hard from one side
// (a brightness that grows across the photo by a factor of 2.6, clipped). Without portraits it runs its own set. It
// writes one picture per portrait (photo, front, 35 degrees, side, back), a sheet of its mouth in some expressions, and
// all of the first in "sheet.png".

#include "base/Check.h"
#include "config/HeadPipelineParameters.h"
#include "core/Mesh.h"
#include "dnn/DnnInit.h"
#include "engine/DnnManager.h"
#include "head_pipeline/HeadPipeline.h"
#include "io/BlendshapeFiles.h"
#include "io/PlyFiles.h"
#include "mesh_utils/Rendering.h"
#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"
#include "rgbd_utils/SingleThread.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"

#include <test_support/Files.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace {

class NoManager : public vendrill::DnnManager {
public:
    void dnnPredict(const std::vector<cv::Mat>&, const vendrill::DnnConfig&, std::map<std::string, cv::Mat>&) override
    {}
};

/// Keeps the pipeline's line on the colours it found.
class ColourLine : public google::LogSink {
public:
    void send(google::LogSeverity, const char*, const char*, int, const struct ::tm*, const char* message,
              size_t length) override
    {
        const std::string text(message, length);
        if (text.rfind("Skin colour ", 0) == 0) {
            std::lock_guard lock(mutex);
            line = text;
        }
    }
    std::mutex mutex;
    std::string line;
};

struct Portrait {
    std::string name, path;
    cv::Rect cut;
    bool mirror = false;
    int light = 0; ///< -1 from the left of the photo, 1 from the right
};

Portrait parsePortrait(const std::string& spec)
{
    Portrait p;
    const size_t equals = spec.find('=');
    if (equals == std::string::npos)
        throw std::invalid_argument("a portrait is NAME=PHOTO[@X,Y,W,H][+mirror][+lit-left][+lit-right]: " + spec);
    p.name = spec.substr(0, equals);
    std::string rest = spec.substr(equals + 1);
    for (size_t plus; (plus = rest.rfind('+')) != std::string::npos && plus > rest.rfind('/');) {
        const std::string option = rest.substr(plus + 1);
        if (option == "mirror")
            p.mirror = true;
        else if (option == "lit-left")
            p.light = -1;
        else if (option == "lit-right")
            p.light = 1;
        else
            throw std::invalid_argument("unknown option +" + option);
        rest.resize(plus);
    }
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        std::istringstream numbers(rest.substr(at + 1));
        char comma = 0;
        numbers >> p.cut.x >> comma >> p.cut.y >> comma >> p.cut.width >> comma >> p.cut.height;
        if (!numbers || p.cut.area() <= 0)
            throw std::invalid_argument("bad rectangle in " + spec);
        rest.resize(at);
    }
    p.path = rest;
    return p;
}

std::vector<Portrait> defaultPortraits()
{
    const std::string faces = "/usr/share/doc/libdlib19.1/examples/faces/";
    const std::string astronaut = test_support::astronautPortrait, hopper = test_support::hopperPortrait;
    std::vector<std::string> specs = {
        "astronaut=" + astronaut,
        "astronaut-mirrored=" + astronaut + "+mirror",
        "astronaut-lit-left=" + astronaut + "+lit-left",
        "astronaut-crown-cut=" + astronaut + "@40,60,400,380",
        "hopper=" + hopper,
        "hopper-lit-right=" + hopper + "+lit-right",
        "hopper-crown-cut=" + hopper + "@20,130,480,470",
        "pascal-1009=" + faces + "2008_001009.jpg@80,140,210,230",
        "pascal-1322=" + faces + "2008_001322.jpg@300,85,190,230",
        "pascal-2506=" + faces + "2008_002506.jpg@270,15,220,250",
        "pascal-2506-lit-left=" + faces + "2008_002506.jpg@270,15,220,250+lit-left",
        "pascal-4587=" + faces + "2009_004587.jpg@100,0,190,220",
    };
    std::vector<Portrait> portraits;
    for (const std::string& spec : specs)
        portraits.push_back(parsePortrait(spec));
    return portraits;
}

cv::Mat preparedPhoto(const Portrait& p)
{
    cv::Mat photo = cv::imread(p.path, cv::IMREAD_COLOR);
    if (photo.empty())
        throw std::runtime_error("cannot read " + p.path);
    if (p.cut.area() > 0)
        photo = photo(p.cut & cv::Rect(0, 0, photo.cols, photo.rows)).clone();
    // The faces of the group photos are small: their crops are enlarged to a size a photo may have.
    if (const int shorter = std::min(photo.cols, photo.rows); shorter < 480)
        cv::resize(photo, photo, cv::Size(), 480.0 / shorter, 480.0 / shorter, cv::INTER_CUBIC);
    if (p.mirror)
        cv::flip(photo, photo, 1);
    if (p.light != 0) {
        cv::Mat lit;
        photo.convertTo(lit, CV_32FC3);
        for (int x = 0; x < lit.cols; ++x) {
            const float across = (static_cast<float>(x) / static_cast<float>(lit.cols - 1) - 0.5f) * 2.f * p.light;
            lit.col(x) *= std::exp(0.48f * across);
        }
        lit.convertTo(photo, CV_8UC3);
    }
    return photo;
}

cv::Vec3f lab(const cv::Vec3b& bgr)
{
    cv::Mat pixel(1, 1, CV_32FC3, cv::Scalar(bgr[0] / 255.0, bgr[1] / 255.0, bgr[2] / 255.0));
    cv::cvtColor(pixel, pixel, cv::COLOR_BGR2Lab);
    return pixel.at<cv::Vec3f>(0, 0);
}

cv::Vec3f median(std::vector<cv::Vec3f> values)
{
    cv::Vec3f m(NAN, NAN, NAN);
    if (values.empty())
        return m;
    for (int c = 0; c < 3; ++c) {
        std::vector<float> channel;
        for (const cv::Vec3f& v : values)
            channel.push_back(v[c]);
        std::nth_element(channel.begin(), channel.begin() + channel.size() / 2, channel.end());
        m[c] = channel[channel.size() / 2];
    }
    return m;
}

float distance(const cv::Vec3f& a, const cv::Vec3f& b)
{
    return static_cast<float>(cv::norm(a - b));
}

/// One view of the avatar: the texture's colours without light, and the avatar's point under each pixel.
struct View {
    cv::Mat picture; ///< CV_8UC3, white where the avatar is not
    cv::Mat points;  ///< CV_32FC3 avatar coordinates, NaN where it is not
};

constexpr int viewSide = 400;

/// The avatar (y up, its face towards +z) seen from `degrees` to its left, `metres` away.
View render(const vendrill::Mesh& avatar, double degrees, double metres = 0.8)
{
    PinholeCamera camera(cv::Mat(), cv::Mat(), PoseRT(), cv::Size(viewSide, viewSide));
    constexpr double focal = 1000;
    camera.setIntrinsicParameters(focal, focal, viewSide / 2.0, viewSide / 2.0);
    PoseRT turn, upright, away;
    turn.setRvec(0, degrees * std::numbers::pi / 180, 0);
    upright.setRvec(std::numbers::pi, 0, 0);
    away.setTvec(0, 0, metres);
    const PoseRT pose = away * upright * turn;
    cv::Rect rect;
    cv::Mat mask, depth, image;
    renderMesh(avatar, camera, pose, rect, &mask, nullptr, &depth, &image);
    View view{cv::Mat(viewSide, viewSide, CV_8UC3, cv::Scalar::all(255)),
              cv::Mat(viewSide, viewSide, CV_32FC3, cv::Scalar::all(NAN))};
    if (rect.empty())
        return view;
    image.copyTo(view.picture(rect), mask);
    const cv::Matx44d back(pose.inv().getProjectiveMatrix());
    for (int row = 0; row < rect.height; ++row)
        for (int column = 0; column < rect.width; ++column) {
            const float z = depth.at<float>(row, column);
            if (!mask.at<uchar>(row, column) || !std::isfinite(z))
                continue;
            const double x = (rect.x + column + 0.5 - viewSide / 2.0) * z / focal;
            const double y = (rect.y + row + 0.5 - viewSide / 2.0) * z / focal;
            const cv::Vec4d p = back * cv::Vec4d(x, y, z, 1);
            view.points.at<cv::Vec3f>(rect.y + row, rect.x + column) = cv::Vec3f(p[0], p[1], p[2]);
        }
    return view;
}

/// Where the avatar's face lies: its nose tip and the head's vertical axis.
struct HeadFrame {
    cv::Point3f nose;
    float axisX = 0, axisZ = 0;

    explicit HeadFrame(const vendrill::Mesh& avatar)
    {
        nose = cv::Point3f(0, 0, -1e9f);
        for (const cv::Point3f& v : avatar.vertices)
            if (std::abs(v.x) < 0.01f && v.z > nose.z)
                nose = v;
        double x = 0, z = 0;
        size_t n = 0;
        for (const cv::Point3f& v : avatar.vertices)
            if (v.y > nose.y && v.y < nose.y + 0.06f) {
                x += v.x, z += v.z, ++n;
            }
        axisX = static_cast<float>(x / std::max<size_t>(n, 1));
        axisZ = static_cast<float>(z / std::max<size_t>(n, 1));
    }
    /// Degrees round the head from the face's middle, positive to the avatar's left (+x).
    float angle(const cv::Point3f& p) const
    {
        return static_cast<float>(std::atan2(p.x - axisX, p.z - axisZ) * 180 / std::numbers::pi);
    }
};

struct Figures {
    float cheekDifference = NAN;
    cv::Vec3f skin{NAN, NAN, NAN};
    float stepMedian[2] = {NAN, NAN}, stepWorst[2] = {NAN, NAN};
    float sideMean = NAN, side95 = NAN, sideFar = NAN;
};

/// The cheeks on the front view, beside the nose from 3 cm below its tip to its tip.
void measureCheeks(const View& front, const HeadFrame& head, Figures& figures)
{
    std::vector<cv::Vec3f> sides[2];
    for (int row = 0; row < viewSide; ++row)
        for (int column = 0; column < viewSide; ++column) {
            const cv::Vec3f& p = front.points.at<cv::Vec3f>(row, column);
            if (!std::isfinite(p[0]))
                continue;
            const float across = p[0] - head.axisX;
            if (p[1] > head.nose.y || p[1] < head.nose.y - 0.03f || std::abs(across) < 0.025f ||
                std::abs(across) > 0.05f || p[2] < head.nose.z - 0.06f)
                continue;
            sides[across > 0].push_back(lab(front.picture.at<cv::Vec3b>(row, column)));
        }
    const cv::Vec3f left = median(sides[1]), right = median(sides[0]);
    figures.cheekDifference = distance(left, right);
    std::vector<cv::Vec3f> both = sides[0];
    both.insert(both.end(), sides[1].begin(), sides[1].end());
    figures.skin = median(both);
}

/// The largest colour step over 1 cm round the head, row by row across the cheek between the nose tip and 3 cm
/// below it, from 40 to 100 degrees round, where the photo's face ends, on each side that the view shows. Colours
/// are the means of 4 mm windows, so that pores and creases do not count as a step.
void measureStep(const View& view, const HeadFrame& head, int which, Figures& figures)
{
    constexpr float binMetres = 0.002f, radius = 0.08f, rowMetres = 0.005f, band = 0.01f;
    constexpr int window = 2;
    // Per row (negative on the avatar's right side) and bin round the head: the sum of colours and their count.
    std::map<int, std::map<int, std::pair<cv::Vec3f, int>>> rows;
    for (int row = 0; row < viewSide; ++row)
        for (int column = 0; column < viewSide; ++column) {
            const cv::Vec3f& p = view.points.at<cv::Vec3f>(row, column);
            if (!std::isfinite(p[0]) || p[1] > head.nose.y || p[1] < head.nose.y - 0.03f)
                continue;
            const float angle = head.angle(cv::Point3f(p[0], p[1], p[2]));
            if (std::abs(angle) < 30.f || std::abs(angle) > 110.f)
                continue;
            const int along =
                static_cast<int>(std::floor(std::abs(angle) * std::numbers::pi / 180 * radius / binMetres));
            const int height = static_cast<int>(std::floor((head.nose.y - p[1]) / rowMetres));
            auto& bin = rows[angle < 0 ? -1 - height : height][along];
            bin.first += lab(view.picture.at<cv::Vec3b>(row, column));
            ++bin.second;
        }
    const int reach = static_cast<int>(std::lround(band / binMetres));
    const auto binAt = [](float degrees) {
        return static_cast<int>(std::floor(degrees * std::numbers::pi / 180 * radius / binMetres));
    };
    std::vector<float> worstOfRows;
    for (const auto& [row, bins] : rows) {
        const auto mean = [&bins](int from, cv::Vec3f& colour) {
            cv::Vec3f sum(0, 0, 0);
            int count = 0;
            for (int k = from; k < from + window; ++k)
                if (const auto bin = bins.find(k); bin != bins.end())
                    sum += bin->second.first, count += bin->second.second;
            colour = sum * (1.f / std::max(count, 1));
            return count >= 3 * window;
        };
        float worst = -1;
        for (int k = binAt(40.f); k + reach <= binAt(100.f); ++k) {
            cv::Vec3f a, b;
            if (mean(k, a) && mean(k + reach, b))
                worst = std::max(worst, distance(a, b));
        }
        if (worst >= 0)
            worstOfRows.push_back(worst);
    }
    if (worstOfRows.empty())
        return;
    std::sort(worstOfRows.begin(), worstOfRows.end());
    figures.stepMedian[which] = worstOfRows[worstOfRows.size() / 2];
    figures.stepWorst[which] = worstOfRows.back();
}

/// Sides (70 to 110 degrees round) and back of the head and neck, texel by texel through the faces.
void measureSides(const vendrill::Mesh& avatar, const HeadFrame& head, const cv::Vec3f& hair, bool hasHair,
                  Figures& figures)
{
    const cv::Mat& texture = avatar.parametrization.texture;
    // Only the outer surface counts, not the eyeballs, the teeth or the mouth's inside: faces within 1 cm of the
    // farthest reach from the axis at their angle (5 degrees) and height (1 cm).
    const auto centreOf = [&avatar](size_t f) {
        const auto& face = avatar.faces[f];
        return (avatar.vertices[face[0]] + avatar.vertices[face[1]] + avatar.vertices[face[2]]) * (1.f / 3);
    };
    const auto reachKey = [&head](const cv::Point3f& p) {
        return std::pair<int, int>(static_cast<int>(std::floor(head.angle(p) / 5)),
                                   static_cast<int>(std::floor(p.y / 0.01f)));
    };
    const auto radius = [&head](const cv::Point3f& p) { return std::hypot(p.x - head.axisX, p.z - head.axisZ); };
    std::map<std::pair<int, int>, float> reach;
    for (size_t f = 0; f < avatar.faces.size(); ++f)
        if (avatar.faces[f].size() >= 3) {
            const cv::Point3f centre = centreOf(f);
            float& r = reach[reachKey(centre)];
            r = std::max(r, radius(centre));
        }
    std::vector<std::pair<float, float>> nearest; // difference, area
    double area = 0;
    for (size_t f = 0; f < avatar.faces.size(); ++f) {
        const auto& face = avatar.faces[f];
        const auto& uv = avatar.parametrization.uvMapping[f];
        if (face.size() < 3 || uv.size() < 3)
            continue;
        const cv::Point3f a = avatar.vertices[face[0]], b = avatar.vertices[face[1]], c = avatar.vertices[face[2]];
        const cv::Point3f centre = centreOf(f);
        if (std::abs(head.angle(centre)) < 70.f || radius(centre) < reach[reachKey(centre)] - 0.01f)
            continue;
        const cv::Point3f cross = (b - a).cross(c - a);
        const float faceArea = 0.5f * std::sqrt(cross.dot(cross));
        const cv::Point2d t = (uv[0] + uv[1] + uv[2]) * (1.0 / 3);
        const int x = std::clamp(static_cast<int>(t.x), 0, texture.cols - 1);
        const int y = std::clamp(static_cast<int>(t.y), 0, texture.rows - 1);
        const cv::Vec3f colour = lab(texture.at<cv::Vec3b>(y, x));
        float d = distance(colour, figures.skin);
        if (hasHair)
            d = std::min(d, distance(colour, hair));
        nearest.emplace_back(d, faceArea);
        area += faceArea;
    }
    if (nearest.empty() || !(area > 0))
        return;
    std::sort(nearest.begin(), nearest.end());
    double sum = 0, far = 0, running = 0;
    figures.side95 = nearest.back().first;
    bool found95 = false;
    for (const auto& [d, a] : nearest) {
        sum += d * a;
        if (d > 10)
            far += a;
        running += a;
        if (!found95 && running >= 0.95 * area) {
            figures.side95 = d;
            found95 = true;
        }
    }
    figures.sideMean = static_cast<float>(sum / area);
    figures.sideFar = static_cast<float>(100 * far / area);
}

/// One of the colours of the pipeline's line "Skin colour [b, g, r, 0], hair colour [b, g, r, 0]".
bool parseColour(const std::string& line, const char* name, cv::Vec3f& colour)
{
    const std::string key = std::string(name) + " colour [";
    const size_t at = line.find(key);
    if (at == std::string::npos)
        return false;
    double b = -1, g = -1, r = -1;
    if (std::sscanf(line.c_str() + at + key.size(), "%lf, %lf, %lf", &b, &g, &r) != 3 || b < 0 || g < 0 || r < 0)
        return false;
    colour = lab(cv::Vec3b(cv::saturate_cast<uchar>(b), cv::saturate_cast<uchar>(g), cv::saturate_cast<uchar>(r)));
    return true;
}

std::string number(float value)
{
    if (!std::isfinite(value))
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

/// The avatar's face in some of its expressions at full weight, from the front, at 35 degrees and from the side: what
/// the mouth shows open. Empty when the folder's shapes do not fit the avatar's vertices.
cv::Mat expressionSheet(const std::filesystem::path& folder, const HeadFrame& head)
{
    // The saved mesh, whose vertices the shapes move.
    vendrill::Mesh avatar;
    if (!quillet::loadModelFromBinPLY(folder / "model.ply", &avatar.vertices, nullptr, &avatar.faces,
                                      &avatar.parametrization.uvMapping, nullptr, nullptr, nullptr))
        return {};
    avatar.parametrization.texture = cv::imread(folder / "model.jpg");
    if (avatar.parametrization.texture.empty())
        return {};
    vendrill::denormalizeMapping(avatar.parametrization.uvMapping, avatar.parametrization.texture);
    const std::vector<std::vector<std::string>> mixes = {{},
                                                         {"jawOpen"},
                                                         {"jawOpen", "mouthSmileLeft", "mouthSmileRight"},
                                                         {"mouthSmileLeft", "mouthSmileRight"},
                                                         {"jawOpen", "mouthLeft"},
                                                         {"jawOpen", "mouthStretchLeft", "mouthStretchRight"},
                                                         {"jawOpen", "mouthUpperUpLeft", "mouthUpperUpRight"},
                                                         {"visemes_15/aa"},
                                                         {"visemes_15/oh"},
                                                         {"mouthFunnel", "jawOpen"},
                                                         {"visemes_15/TH"}};
    std::vector<cv::Mat> columns;
    for (const std::vector<std::string>& mix : mixes) {
        vendrill::Mesh shaped = avatar;
        for (const std::string& name : mix) {
            const bool viseme = name.rfind("visemes_15/", 0) == 0;
            const std::string set = viseme ? "blendshapes/base/visemes_15" : "blendshapes/base/mobile_51";
            std::vector<std::vector<cv::Point3f>> offsets;
            if (!loadBinBlendshapes(folder / set, avatar.vertices.size(), {viseme ? name.substr(11) : name}, offsets) ||
                offsets.size() != 1)
                return {};
            for (size_t v = 0; v < shaped.vertices.size(); ++v)
                shaped.vertices[v] += offsets[0][v];
        }
        // The mouth in the middle of both views, 0.22 m away: the turn is about a point 3 cm below and 2 cm behind the
        // nose tip.
        const cv::Point3f mouth(head.nose.x, head.nose.y - 0.03f, head.nose.z - 0.02f);
        for (cv::Point3f& v : shaped.vertices)
            v -= mouth;
        std::vector<cv::Mat> views;
        for (const double degrees : {0.0, 35.0, 90.0})
            views.push_back(render(shaped, degrees, 0.22).picture(cv::Rect(50, 50, 300, 300)));
        cv::Mat column;
        cv::vconcat(views, column);
        std::string label;
        for (const std::string& name : mix)
            label += (label.empty() ? "" : "+") + name.substr(name.rfind('/') + 1);
        cv::putText(column, label.empty() ? "neutral" : label, cv::Point(6, 18), cv::FONT_HERSHEY_SIMPLEX, 0.45,
                    cv::Scalar(0, 0, 0), 1);
        columns.push_back(column);
    }
    cv::Mat sheet;
    cv::hconcat(columns, sheet);
    return sheet;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "Usage: head_likeness OUTPUT_FOLDER [NAME=PHOTO[@X,Y,W,H][+mirror][+lit-left][+lit-right]]...\n";
        return 2;
    }
    const std::filesystem::path output = argv[1];
    std::filesystem::create_directories(output);
    std::vector<Portrait> portraits;
    try {
        for (int i = 2; i < argc; ++i)
            portraits.push_back(parsePortrait(argv[i]));
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 2;
    }
    if (portraits.empty())
        portraits = defaultPortraits();

    google::InitGoogleLogging(argv[0]);
    FLAGS_minloglevel = google::GLOG_WARNING;
    vendrill::installParallelBackend();
    vendrill::DnnInit init{false};
    const auto manager = vendrill::initializeResources(test_support::buildPath("share/plumora/tarnwick_resources"));
    NoManager dnn;
    ColourLine colours;
    google::AddLogSink(&colours);
    FLAGS_minloglevel = google::GLOG_INFO;
    FLAGS_logtostderr = false;
    FLAGS_stderrthreshold = google::GLOG_WARNING;

    std::printf("%-22s %7s %9s %9s %9s %9s %8s %8s %8s\n", "portrait", "cheeks", "step35", "step35max", "step90",
                "step90max", "sides", "sides95", "far>10%");
    std::vector<cv::Mat> strips;
    for (const Portrait& portrait : portraits) {
        const cv::Mat photo = preparedPhoto(portrait);
        const std::filesystem::path folder = output / portrait.name;
        std::filesystem::create_directories(folder);
        const std::string photoPath = folder / "photo.png";
        cv::imwrite(photoPath, photo);
        vendrill::Mesh avatar;
        const HeadPipelineParameters parameters;
        colours.line.clear();
        const int code = vendrill::runHeadPipelineApp(dnn, photoPath, parameters, folder, "", nullptr,
                                                      [&avatar](vendrill::Mesh& mesh) { avatar = mesh; });
        if (code != 0 || avatar.vertices.empty()) {
            std::printf("%-22s failed with %d\n", portrait.name.c_str(), code);
            continue;
        }
        vendrill::denormalizeMapping(avatar.parametrization.uvMapping, avatar.parametrization.texture);
        const HeadFrame head(avatar);
        Figures figures;
        std::vector<View> views;
        for (const double degrees : {0.0, 35.0, 90.0, 180.0})
            views.push_back(render(avatar, degrees));
        measureCheeks(views[0], head, figures);
        // The views from the avatar's left show its left side (+x, positive angles).
        measureStep(views[1], head, 0, figures);
        measureStep(views[2], head, 1, figures);
        cv::Vec3f hair, fill;
        const bool hasHair = parseColour(colours.line, "hair", hair);
        measureSides(avatar, head, hair, hasHair, figures);
        const float fillStep = parseColour(colours.line, "Skin", fill) ? distance(fill, figures.skin) : NAN;
        std::printf("%-22s %7s %9s %9s %9s %9s %8s %8s %8s\n", portrait.name.c_str(),
                    number(figures.cheekDifference).c_str(), number(figures.stepMedian[0]).c_str(),
                    number(figures.stepWorst[0]).c_str(), number(figures.stepMedian[1]).c_str(),
                    number(figures.stepWorst[1]).c_str(), number(figures.sideMean).c_str(),
                    number(figures.side95).c_str(), number(figures.sideFar).c_str());
        if (!colours.line.empty())
            std::printf("%-22s %s (skin against the cheeks %s)\n", "", colours.line.c_str(), number(fillStep).c_str());
        std::fflush(stdout);

        cv::Mat shown;
        cv::resize(photo, shown, cv::Size(viewSide * photo.cols / photo.rows, viewSide), 0, 0, cv::INTER_AREA);
        std::vector<cv::Mat> row = {shown};
        for (const View& view : views)
            row.push_back(view.picture);
        cv::Mat strip;
        cv::hconcat(row, strip);
        cv::putText(strip, portrait.name, cv::Point(8, 24), cv::FONT_HERSHEY_SIMPLEX, 0.7, cv::Scalar(0, 0, 0), 2);
        cv::imwrite(folder / "views.png", strip);
        // Where the views lie farther than 10 from both the cheeks' and the hair's colour: magenta.
        std::vector<cv::Mat> marked;
        for (const View& view : views) {
            cv::Mat picture = view.picture.clone();
            for (int y = 0; y < viewSide; ++y)
                for (int x = 0; x < viewSide; ++x) {
                    if (!std::isfinite(view.points.at<cv::Vec3f>(y, x)[0]))
                        continue;
                    const cv::Vec3f colour = lab(picture.at<cv::Vec3b>(y, x));
                    float d = distance(colour, figures.skin);
                    if (hasHair)
                        d = std::min(d, distance(colour, hair));
                    if (d > 10)
                        picture.at<cv::Vec3b>(y, x) = cv::Vec3b(255, 0, 255);
                }
            marked.push_back(picture);
        }
        cv::Mat far;
        cv::hconcat(marked, far);
        cv::imwrite(folder / "far.png", far);
        if (const cv::Mat expressions = expressionSheet(folder, head); !expressions.empty())
            cv::imwrite(folder / "expressions.png", expressions);
        cv::Mat padded(viewSide, viewSide * 6, CV_8UC3, cv::Scalar::all(255));
        const int width = std::min(strip.cols, padded.cols);
        strip(cv::Rect(0, 0, width, viewSide)).copyTo(padded(cv::Rect(0, 0, width, viewSide)));
        strips.push_back(padded);
    }
    google::RemoveLogSink(&colours);
    if (!strips.empty()) {
        cv::Mat sheet;
        cv::vconcat(strips, sheet);
        cv::resize(sheet, sheet, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
        cv::imwrite(output / "sheet.png", sheet);
    }
    return 0;
}
