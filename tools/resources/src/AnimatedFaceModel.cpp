#include "AnimatedFaceParts.h"

#include "base/Filenames.h"
#include "base/WholeFile.h"
#include "io/PlyFiles.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <string>

namespace vendrill::resources {
namespace {

/// The body's targets that change a face: its local face and head targets (less the head's pure moves, which a photo
/// cannot show), and the grown-up peoples of both sexes, which change the whole face at once.
bool isFaceTarget(const std::string& name)
{
    static const std::set<std::string> groups{"cheek",    "chin", "ears",  "eyebrows", "eyes",
                                              "forehead", "head", "mouth", "nose"};
    const auto slash = name.find('/');
    if (slash == std::string::npos)
        return false;
    const std::string group = name.substr(0, slash), rest = name.substr(slash + 1);
    if (group == "macrodetails")
        return rest.find('/') == std::string::npos && rest.find("universal") == std::string::npos &&
               (rest.find("-young") != std::string::npos || rest.find("-old") != std::string::npos);
    return groups.count(group) != 0 && rest.rfind("head-trans-", 0) != 0;
}

/// The offsets less their similarity part: the shape mean + offsets placed onto the mean by the rotation, scale and
/// shift that fit it best. A photo shows a face's shape, not where it is nor, without its distance, its size.
void removeSimilarity(const std::vector<cv::Point3f>& mean, std::vector<cv::Point3d>& offsets)
{
    const size_t n = mean.size();
    cv::Point3d centreMean(0, 0, 0), centreShape(0, 0, 0);
    for (size_t v = 0; v < n; ++v) {
        centreMean += cv::Point3d(mean[v]);
        centreShape += cv::Point3d(mean[v]) + offsets[v];
    }
    centreMean *= 1.0 / double(n);
    centreShape *= 1.0 / double(n);
    cv::Matx33d cross = cv::Matx33d::zeros();
    double shapeSpread = 0;
    for (size_t v = 0; v < n; ++v) {
        const cv::Point3d a = cv::Point3d(mean[v]) + offsets[v] - centreShape, b = cv::Point3d(mean[v]) - centreMean;
        cross += cv::Matx31d(b.x, b.y, b.z) * cv::Matx13d(a.x, a.y, a.z);
        shapeSpread += a.dot(a);
    }
    cv::Mat w, u, vt;
    cv::SVD::compute(cv::Mat(cross), w, u, vt);
    cv::Mat d = cv::Mat::eye(3, 3, CV_64F);
    if (cv::determinant(u * vt) < 0)
        d.at<double>(2, 2) = -1;
    const cv::Matx33d rotation(cv::Mat(u * d * vt));
    const double scale = cv::sum(cv::Mat(w).mul(d.diag()))[0] / shapeSpread;
    for (size_t v = 0; v < n; ++v) {
        const cv::Point3d a = cv::Point3d(mean[v]) + offsets[v] - centreShape;
        const cv::Vec3d placed = scale * (rotation * cv::Vec3d(a.x, a.y, a.z));
        offsets[v] = cv::Point3d(placed[0], placed[1], placed[2]) + centreMean - cv::Point3d(mean[v]);
    }
}

} // namespace

void writeFaceModel(const FaceModel& model, const std::string& folder)
{
    std::filesystem::create_directories(folder);
    const std::vector<float> weights(model.mean.size(), 1.f);
    quillet::saveModelToBinPLY(folder + "/" + filenames::pcaMeanModelFilename, &model.mean, nullptr, nullptr, nullptr,
                               "", nullptr, nullptr, nullptr, PhysicalUnits::meters, false, nullptr, &weights);
    double largest = 0;
    for (const auto& component : model.components)
        for (const cv::Point3f& p : component)
            largest = std::max({largest, double(std::abs(p.x)), double(std::abs(p.y)), double(std::abs(p.z))});
    const double scale = largest > 0 ? largest / 32767.0 : 1.0;
    std::string bytes;
    const auto put = [&](const auto& value) { bytes.append(reinterpret_cast<const char*>(&value), sizeof(value)); };
    put(static_cast<std::int32_t>(model.mean.size()));
    put(static_cast<std::int32_t>(model.components.size()));
    put(std::int32_t{3});
    put(scale);
    for (size_t v = 0; v < model.mean.size(); ++v)
        for (const auto& component : model.components)
            for (float c : {component[v].x, component[v].y, component[v].z})
                put(static_cast<std::int16_t>(std::lround(c / scale)));
    writeFileAtomically(folder + "/" + filenames::pcaBinDataFilename, bytes);
}

Net buildGeometryNetwork(const GraphModel& mesh, const cv::Mat& weights, const cv::Mat& bias, const cv::Mat& fovWeights,
                         float fovBias)
{
    constexpr int meshResolution = 192;
    Net net;
    net.setInputNames({"input_1"});
    const float means[3] = {0.485f, 0.456f, 0.406f}, deviations[3] = {0.229f, 0.224f, 0.225f};
    cv::Mat gains = cv::Mat::zeros(3, 3, CV_32F), offsets(1, 3, CV_32F);
    for (int c = 0; c < 3; ++c) {
        gains.at<float>(c, c) = deviations[c];
        offsets.at<float>(c) = means[c];
    }
    const int unit = addColourMap(net, "unnormalise", gains, offsets, {0, 0});
    const int resized = addSquareResize(net, meshResolution, {unit, 0});
    const auto tensors =
        addGraph(net, mesh, GraphTensor{{resized, 0}, {1, meshResolution, meshResolution, 3}, true}, "mesh/");
    const LayerPin points = tensors.at("Identity_2").pin;
    cv::dnn::LayerParams fovLayer;
    fovLayer.blobs = {fovWeights.clone(), cv::Mat(1, 1, CV_32F, cv::Scalar(fovBias))};
    fovLayer.set("num_output", 1);
    net.addLayer("dense_fov/MatMul", "InnerProduct", fovLayer, {points});
    cv::dnn::LayerParams scores;
    scores.blobs = {weights.clone(), bias.clone()};
    scores.set("num_output", weights.rows);
    net.addLayer("scores", "InnerProduct", scores, {points});
    return net;
}

std::string geometryPointsLayer(const Net& network)
{
    const LayerRecord& scores = network.graph().layers.at(network.layerId("scores"));
    return network.graph().layers.at(scores.inputs.at(0).first).name;
}

GeometryLayers readGeometryLayers(const std::string& path, int components)
{
    constexpr int points = 468 * 3;
    const std::string bytes = readFile(path);
    const auto fail = [&](const std::string& why) { throw RuleBreach(animatedFaceModelRule, path + ": " + why); };
    std::int32_t header[3];
    if (bytes.size() < 4 + sizeof header || bytes.compare(0, 4, "PLGL") != 0)
        fail("not a geometry layer file");
    std::memcpy(header, bytes.data() + 4, sizeof header);
    if (header[0] != 1 || header[1] != components || header[2] != points)
        fail("version, components or points differ");
    const size_t floats = size_t(components) * points + size_t(components) + points + 1;
    if (bytes.size() != 4 + sizeof header + floats * sizeof(float))
        fail("wrong size");
    const float* values = reinterpret_cast<const float*>(bytes.data() + 4 + sizeof header);
    GeometryLayers layers;
    layers.weights = cv::Mat(components, points, CV_32F, const_cast<float*>(values)).clone();
    layers.bias = cv::Mat(1, components, CV_32F, const_cast<float*>(values + components * points)).clone();
    layers.fovWeights =
        cv::Mat(1, points, CV_32F, const_cast<float*>(values + components * points + components)).clone();
    layers.fovBias = values[floats - 1];
    for (const cv::Mat& m : {layers.weights, layers.bias, layers.fovWeights})
        if (!cv::checkRange(m))
            fail("holds a value that is not finite");
    if (!std::isfinite(layers.fovBias))
        fail("holds a value that is not finite");
    return layers;
}

namespace {

/// Per fit vertex, the body vertex whose morph targets move it.
std::vector<int> fitBodyVertices(const AnimatedFaceTemplate& face)
{
    std::vector<int> bodyOf;
    for (size_t full : face.fitToFull) {
        const int b = face.head.bodyVertex[full];
        if (b < 0)
            throw RuleBreach(animatedFaceModelRule, "a fit vertex has no body vertex to take morph targets from");
        bodyOf.push_back(b);
    }
    return bodyOf;
}

/// The body's face targets; there must be at least `components` of them.
std::vector<std::string> faceTargetNames(const OpenBody& body, int components)
{
    std::vector<std::string> names;
    for (const std::string& name : body.targetNames())
        if (isFaceTarget(name))
            names.push_back(name);
    if (static_cast<int>(names.size()) < components)
        throw RuleBreach(animatedFaceModelRule, "only " + std::to_string(names.size()) + " face targets");
    return names;
}

/// One row per target: its offsets of the fit vertices (x, y, z each), less the similarity that best explains them.
cv::Mat targetSamples(const OpenBody& body, const AnimatedFaceTemplate& face, const std::vector<std::string>& names,
                      const std::vector<int>& bodyOf, const std::vector<cv::Point3f>& mean)
{
    cv::Mat data(static_cast<int>(names.size()), static_cast<int>(3 * bodyOf.size()), CV_64F);
    for (size_t t = 0; t < names.size(); ++t) {
        const BodyOffsets offsets = body.morphTarget(names[t]);
        std::vector<cv::Point3d> moved(bodyOf.size());
        for (size_t v = 0; v < bodyOf.size(); ++v)
            moved[v] = cv::Point3d(offsets[size_t(bodyOf[v])]);
        removeSimilarity(mean, moved);
        // The components are the skin's, as the body's targets shape it; the teeth and the tongue follow it, and so,
        // afterwards, does the hidden skin (see followVisibleSkin).
        for (size_t v = 0; v < bodyOf.size(); ++v)
            if (face.head.parts[face.fitToFull[v]] != TemplatePart::skin)
                moved[v] = cv::Point3d(0, 0, 0);
        double* row = data.ptr<double>(static_cast<int>(t));
        for (size_t v = 0; v < bodyOf.size(); ++v) {
            row[3 * v] = moved[v].x;
            row[3 * v + 1] = moved[v].y;
            row[3 * v + 2] = moved[v].z;
        }
    }
    return data;
}

/// The leading principal components of the samples, each a unit direction times its standard deviation over them.
/// Targets are one-sided (increase or decrease) at full weight; each counts as a sample of a face's variation.
std::vector<std::vector<cv::Point3f>> principalComponents(const cv::Mat& data, int components)
{
    const cv::Mat gram = data * data.t();
    cv::Mat eigenvalues, eigenvectors;
    cv::eigen(gram, eigenvalues, eigenvectors);
    const double samples = static_cast<double>(data.rows);
    const size_t vertices = size_t(data.cols) / 3;
    std::vector<std::vector<cv::Point3f>> result;
    for (int k = 0; k < components; ++k) {
        const double value = eigenvalues.at<double>(k);
        if (!(value > 0))
            throw RuleBreach(animatedFaceModelRule, "component " + std::to_string(k) + " has no variance");
        cv::Mat direction = eigenvectors.row(k) * data / std::sqrt(value);
        direction *= std::sqrt(value / samples);
        std::vector<cv::Point3f> component(vertices);
        for (size_t v = 0; v < vertices; ++v)
            component[v] = cv::Point3f(static_cast<float>(direction.at<double>(int(3 * v))),
                                       static_cast<float>(direction.at<double>(int(3 * v + 1))),
                                       static_cast<float>(direction.at<double>(int(3 * v + 2))));
        result.push_back(std::move(component));
    }
    return result;
}

/// The teeth, the tongue and the hidden skin (the inside of the mouth, of the nostrils and of the eye sockets) move
/// as the visible skin around them does, weighted by closeness, so that they stay inside the lips and the jaw: the
/// body's targets shape the outside of the face and leave the mouth cavity behind, and following only the nearest
/// skin left the back of the tongue in place too, so that both showed through under a chin that rose.
void followVisibleSkin(FaceModel& model, const AnimatedFaceTemplate& face)
{
    constexpr double reach = 0.02;
    const auto follows = [&](size_t v) {
        const size_t full = face.fitToFull[v];
        return face.head.parts[full] != TemplatePart::skin || face.head.hidden[full];
    };
    std::vector<size_t> seen;
    for (size_t v = 0; v < face.fitToFull.size(); ++v)
        if (!follows(v))
            seen.push_back(v);
    for (size_t v = 0; v < face.fitToFull.size(); ++v) {
        if (!follows(v))
            continue;
        // Distances are counted from the nearest visible skin, so a vertex deep in the mouth follows the skin
        // around its nearest part of the outside.
        double nearest = std::numeric_limits<double>::max();
        for (size_t s : seen)
            nearest = std::min(nearest, cv::norm(model.mean[s] - model.mean[v]));
        std::vector<std::pair<size_t, double>> weights;
        double total = 0;
        for (size_t s : seen) {
            const double d = cv::norm(model.mean[s] - model.mean[v]) - nearest;
            if (d < 3 * reach) {
                weights.emplace_back(s, std::exp(-0.5 * d * d / (reach * reach)));
                total += weights.back().second;
            }
        }
        if (!(total > 0))
            throw RuleBreach(animatedFaceModelRule, "the fit template shows no skin");
        for (size_t k = 0; k < model.components.size(); ++k) {
            cv::Point3d moved(0, 0, 0);
            for (const auto& [s, w] : weights)
                moved += cv::Point3d(model.components[k][s]) * (w / total);
            model.components[k][v] = cv::Point3f(moved);
        }
    }
}

} // namespace

FaceModel buildFaceModel(const OpenBody& body, const AnimatedFaceTemplate& face, int components)
{
    if (face.head.hidden.size() != face.head.vertices.size())
        throw RuleBreach(animatedFaceModelRule, "the template does not tell its hidden skin");
    FaceModel model;
    model.mean = face.fitVertices;
    const std::vector<int> bodyOf = fitBodyVertices(face);
    const std::vector<std::string> names = faceTargetNames(body, components);
    model.components = principalComponents(targetSamples(body, face, names, bodyOf, model.mean), components);
    followVisibleSkin(model, face);
    return model;
}

} // namespace vendrill::resources
