/*
 * Turns a coefficient vector into a mesh and a mesh back into coefficients, using a mean mesh plus
 * a linear combination of stored components. The constructor loads both and fixes the layout that
 * the conversions share: one weight per component, then scale, rotation vector and translation if
 * the model has geometry. Geometry is kept multiplied by per-vertex weights and colour as scaled
 * Lab values, so each direction undoes what the other applies. A separate function fits such a
 * model to a target surface by alternating matching, placement and a solve for the component
 * weights.
 */
#include "fitting/PcaModel.h"

#include "base/Binary.h"
#include "base/Check.h"
#include "base/StoredRecords.h"
#include "base/Strings.h"
#include "base/WholeFile.h"
#include "core/ClosestPointFinder.h"
#include "deformation_transfer/PointSetAlignment.h"
#include "io/PlyFiles.h"
#include "resource_system/ResourceManager.h"
#include "utils/geometry.h"

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>

namespace {

// Expects rows, columns and channel count, then the scale, then the 16-bit values row by row. A
// stored 200 with scale 0.0001 becomes 0.02.
void readBinaryComponents(vendrill::Resource& resource, const std::string& name, cv::Mat& components)
{
    const std::string bytes = vendrill::readRemainingBytes(resource.getStream());
    vendrill::BinaryReader reader(bytes, name);
    const auto rows = reader.read<std::int32_t>();
    const auto cols = reader.read<std::int32_t>();
    const auto channels = reader.read<std::int32_t>();
    CHECK(channels == 3);
    const auto scale = reader.read<double>();
    if (rows < 0 || cols < 0)
        reader.fail("has a negative size");
    // The product is formed in 64 bits: 1000000 rows by 1000 columns by 3 is 3000000000, more than
    // an int holds. The sign test must come first.
    const auto values = reader.readArray<std::int16_t>(std::int64_t{rows} * cols * 3);
    // Borrows the memory of `values` without copying; the conversion below then writes to a buffer
    // of its own.
    cv::Mat quantised(rows, cols, CV_16SC3, const_cast<std::int16_t*>(values.data()));
    quantised.convertTo(components, CV_32FC3, scale);
}

// The comparison is strict, and a NaN coordinate makes it false.
bool isNearer(const cv::Point3f& a, const cv::Point3f& b, double limit)
{
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(double(dx) * dx + double(dy) * dy + double(dz) * dz) < limit;
}

/// The components as their file holds them: a quantised binary file of geometry alone, or a text record that says
/// what they describe.
struct StoredComponents {
    cv::Mat values;
    bool geometry = false;
    bool texture = false;
    std::optional<float> colorWeight; ///< with a texture
};

StoredComponents readComponents(vendrill::ResourceManager& manager, const std::string& name)
{
    StoredComponents components;
    auto resource = manager.getResource(name);
    CHECK(resource->good()) << "cannot read " << name;
    // The name's ending alone decides the format. The binary form carries no flags, so it is taken
    // as geometry without texture.
    if (vendrill::endsWith(name, ".bin")) {
        readBinaryComponents(*resource, name, components.values);
        components.geometry = true;
        return components;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::string text = vendrill::readRemainingBytes(resource->getStream());
    // Tested before the text reaches the OpenCV parser, so that a damaged file is reported with
    // its name and the reason.
    const auto problem = vendrill::unparsableRecordText(text);
    CHECK(!problem) << "cannot parse " << name << ": " << *problem;
    cv::FileStorage storage(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    LOG(INFO) << "fs time: " << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << "s";
    CHECK(storage.isOpened());
    components.geometry = static_cast<int>(storage["pca_geometry"]) != 0;
    components.texture = static_cast<int>(storage["pca_texture"]) != 0;
    if (components.texture)
        components.colorWeight = static_cast<float>(storage["color_weight"]);
    storage["pca_model"] >> components.values;
    return components;
}

} // namespace

PcaModel::PcaModel(const std::string& meanMeshName, const std::string& componentsName)
{
    auto manager = vendrill::ResourceManager::getInstance();
    // The components are read before the mesh because their flags decide whether the mesh's
    // colours are needed.
    StoredComponents components = readComponents(*manager, componentsName);
    pcaModel = std::move(components.values);
    existGeometry = components.geometry;
    existTexture = components.texture;
    if (components.colorWeight)
        colorWeight = *components.colorWeight;
    CHECK(existGeometry || existTexture);
    // coeffs2model divides colours by this weight, so 0 or a non-finite value would ruin the
    // colours.
    CHECK(!existTexture || (std::isfinite(colorWeight) && colorWeight != 0)) << "colour weight " << colorWeight;

    std::vector<cv::Vec4b> colors;
    {
        auto mesh = manager->getResource(meanMeshName);
        CHECK(mesh->good()) << "cannot read " << meanMeshName;
        vendrill::PhysicalUnits units{};
        quillet::loadModelFromBinPLY(mesh->getStream(), &meanVertices, nullptr, &faces, &uvMapping, nullptr, &units,
                                     existTexture ? &colors : nullptr, &weights);
    }
    const size_t verticesCount = meanVertices.size();
    if (weights.size() != verticesCount) {
        LOG(WARNING) << weights.size() << " " << verticesCount;
        // A weight of 1 leaves a vertex unchanged, so a mesh without usable weights behaves as
        // unweighted.
        weights.assign(verticesCount, 1.f);
    }
    // Rebuilding divides by the weight, so a vertex without one could never be placed.
    for (size_t i = 0; i < verticesCount; ++i)
        CHECK(std::isfinite(weights[i]) && weights[i] != 0) << "vertex " << i << " has the weight " << weights[i];

    channelsCount = 3 * (existGeometry ? 1 : 0) + 3 * (existTexture ? 1 : 0);
    // Regroups the values without moving them, giving one row per vertex. For 1000 vertices and 3
    // channels, a single-channel matrix of 1000 x 150 passes the test, as 150000 is divisible by
    // 3000, and becomes 1000 x 50, so 50 components.
    if (!pcaModel.empty() && pcaModel.channels() != channelsCount) {
        LOG(WARNING) << "Reshape matrix!";
        CHECK(pcaModel.isContinuous() && verticesCount > 0 &&
              pcaModel.total() * pcaModel.channels() % (verticesCount * channelsCount) == 0)
            << "components of " << pcaModel.total() * pcaModel.channels() << " values do not fit " << verticesCount
            << " vertices";
        pcaModel = pcaModel.reshape(channelsCount, static_cast<int>(verticesCount));
    }
    CHECK(pcaModel.type() == CV_MAKETYPE(CV_32F, channelsCount));
    CHECK(pcaModel.rows == static_cast<int>(verticesCount));
    componentsCount = pcaModel.cols;
    // The extra seven are the scale, three rotation and three translation values: 50 components
    // with geometry need 57 coefficients.
    coeffsLenght = componentsCount + (existGeometry ? 7 : 0);

    // extractData reads the row count, channel count and colour weight, so these must be final by
    // now. The mean's geometry is then weighted in place to match the space of the components; the
    // colour channels are left alone.
    meanModel = extractData(&meanVertices, existTexture ? &colors : nullptr);
    if (existGeometry)
        for (int i = 0; i < meanModel.rows; ++i) {
            float* row = meanModel.ptr<float>(i);
            for (int c = 0; c < 3; ++c)
                row[c] *= weights[i];
        }
}

// Packs one row per vertex, geometry first and colour in the last three channels, and returns it
// as a single column of multi-channel elements like a column of the components. An input is
// required only if the model has that part. Vertex weights are not applied here; the callers do
// that.
cv::Mat PcaModel::extractData(const std::vector<cv::Point3f>* vertices, const std::vector<cv::Vec4b>* colors) const
{
    cv::Mat data = cv::Mat::zeros(pcaModel.rows, channelsCount, CV_32F);
    if (existGeometry) {
        CHECK(vertices);
        CHECK(pcaModel.rows == static_cast<int>(vertices->size()));
        for (int i = 0; i < data.rows; ++i) {
            data.at<float>(i, 0) = (*vertices)[i].x;
            data.at<float>(i, 1) = (*vertices)[i].y;
            data.at<float>(i, 2) = (*vertices)[i].z;
        }
    }
    if (existTexture) {
        CHECK(colors);
        CHECK(pcaModel.rows == static_cast<int>(colors->size()));
        cv::Mat rgb(data.rows, 1, CV_32FC3);
        for (int i = 0; i < data.rows; ++i)
            for (int c = 0; c < 3; ++c)
                rgb.at<cv::Vec3f>(i)[c] = (*colors)[i][c] * 0.003921569f;
        cv::Mat lab;
        // OpenCV's colour conversion rejects an empty matrix.
        if (data.rows > 0)
            cv::cvtColor(rgb, lab, cv::COLOR_RGB2Lab);
        const int first = channelsCount - 3;
        for (int i = 0; i < data.rows; ++i)
            for (int c = 0; c < 3; ++c)
                data.at<float>(i, first + c) = lab.at<cv::Vec3f>(i)[c] * colorWeight;
    }
    return data.reshape(channelsCount, data.rows);
}

// Lets a caller pass just the leading component weights, as a column. With 50 components, 20 given
// values are followed by 30 zeros, scale 1 and a zero pose. A vector that is long enough comes
// back as it is, sharing its data; one that is too long is rejected later by coeffs2model.
cv::Mat PcaModel::padPcaCoefficients(const cv::Mat& coeffs) const
{
    if (static_cast<int>(coeffs.total()) >= coeffsLenght)
        return coeffs;
    cv::Mat padded = cv::Mat::zeros(coeffsLenght, 1, coeffs.empty() ? CV_32F : coeffs.type());
    if (coeffs.empty())
        LOG(WARNING) << "Empty pca coeffs!";
    else
        coeffs.copyTo(padded(cv::Rect(0, 0, coeffs.cols, coeffs.rows)));
    // A scale of 0 would collapse the mesh to a point. A model without geometry has no scale
    // entry, and then the two counts are equal.
    if (componentsCount < coeffsLenght)
        padded.at<float>(componentsCount) = 1.f;
    return padded;
}

// Adds the weighted components to the mean, divides out the vertex weights, then scales and places
// the result. Without geometry the vertices are the mean's; without texture `colors` is left
// untouched.
void PcaModel::coeffs2model(const cv::Mat& input, std::vector<cv::Point3f>& vertices,
                            std::vector<cv::Vec3b>* colors) const
{
    const cv::Mat coeffs = padPcaCoefficients(input);
    CHECK(coeffs.type() == CV_32FC1);
    CHECK(static_cast<int>(coeffs.total()) == coeffsLenght);
    const float* c = coeffs.ptr<float>();
    cv::Mat model = meanModel.clone();
    for (int k = 0; k < componentsCount; ++k)
        model += c[k] * pcaModel.col(k);

    const int rows = model.rows;
    const cv::Mat values = model.reshape(1, rows);
    if (existGeometry) {
        const int K = componentsCount;
        PoseRT pose;
        pose.setRvec(c[K + 1], c[K + 2], c[K + 3]);
        pose.setTvec(c[K + 4], c[K + 5], c[K + 6]);
        const float s = c[K];
        std::vector<cv::Point3f> scaled(rows);
        for (int i = 0; i < rows; ++i) {
            const float* row = values.ptr<float>(i);
            // Undoes the vertex weight and applies the scale in one step. With weight 2, mean 0.1,
            // coefficient 3 and component value 0.02, the row holds 0.2 + 0.06 = 0.26, and scale
            // 1.5 gives 0.26 * 0.75 = 0.195.
            const float factor = s / weights[i];
            scaled[i] = cv::Point3f(row[0] * factor, row[1] * factor, row[2] * factor);
        }
        project3dPoints(scaled, pose, vertices);
    } else {
        vertices = meanVertices;
    }

    if (colors && existTexture) {
        colors->resize(rows);
        cv::Mat lab(rows, 1, CV_32FC3);
        const int first = channelsCount - 3;
        for (int i = 0; i < rows; ++i)
            for (int ch = 0; ch < 3; ++ch)
                lab.at<cv::Vec3f>(i)[ch] = values.at<float>(i, first + ch) / colorWeight;
        cv::Mat bgr;
        if (rows > 0)
            cv::cvtColor(lab, bgr, cv::COLOR_Lab2BGR);
        for (int i = 0; i < rows; ++i)
            for (int ch = 0; ch < 3; ++ch) {
                // A combination may leave the displayable range: 1.02 * 255 rounds to 260 and is
                // clamped to 255, where a plain cast to a byte would not saturate.
                const float value = std::nearbyint(bgr.at<cv::Vec3f>(i)[ch] * 255.f);
                (*colors)[i][ch] = static_cast<uchar>(std::clamp(value, 0.f, 255.f));
            }
    }
}

void PcaModel::coeffs2model(const cv::Mat& coeffs, const std::string& meshPath) const
{
    std::vector<cv::Point3f> vertices;
    std::vector<cv::Vec3b> colors;
    coeffs2model(coeffs, vertices, &colors);
    std::vector<cv::Vec4b> rgba(colors.size());
    // The colours arrive as blue, green, red and are turned round here, since the mesh file holds
    // red first, as extractData expects on reading.
    for (size_t i = 0; i < colors.size(); ++i)
        rgba[i] = cv::Vec4b(colors[i][2], colors[i][1], colors[i][0], 0);
    // The texture coordinates are written only when there is one entry per face.
    const bool withUv = uvMapping.size() == faces.size();
    quillet::saveModelToBinPLY(meshPath, &vertices, nullptr, &faces, withUv ? &uvMapping : nullptr, "", nullptr,
                               nullptr, nullptr, vendrill::PhysicalUnits(1), false, existTexture ? &rgba : nullptr);
}

void PcaModel::coeffs2model(const std::string& coeffsPath, const std::string& meshPath) const
{
    cv::Mat coeffs;
    loadCoeffs(coeffsPath, coeffs);
    coeffs2model(coeffs, meshPath);
}

// A .csv file holds one number per line and is padded at once; text that is not a number, a blank
// line included, counts as 0. Other files are returned as stored, and coeffs2model pads them if
// needed.
void PcaModel::loadCoeffs(const std::string& path, cv::Mat& coeffs) const
{
    if (vendrill::endsWith(path, ".csv")) {
        std::ifstream file(path);
        CHECK(file.is_open()) << "cannot open " << path;
        std::vector<float> values;
        for (std::string line; std::getline(file, line);)
            values.push_back(static_cast<float>(std::atof(line.c_str())));
        CHECK(!file.bad()) << "cannot read " << path;
        // Copies the numbers, because `values` ends with this block and padding may return its
        // argument unchanged.
        coeffs = padPcaCoefficients(cv::Mat(values, true));
        return;
    }
    cv::FileStorage coeffsStorage = vendrill::openRecordForReading(path);
    CHECK(coeffsStorage.isOpened());
    coeffsStorage["pca_coeffs"] >> coeffs;
}

// The reverse of coeffs2model: finds the placement against the mean, takes it off, weights the
// vertices and projects the difference from the mean onto each component. The mesh must have the
// model's vertices in the same order.
void PcaModel::model2coeffs(const std::vector<cv::Point3f>& vertices, const std::vector<cv::Vec4b>& colors,
                            cv::Mat& coeffs) const
{
    coeffs = cv::Mat(coeffsLenght, 1, CV_32F);
    float* c = coeffs.ptr<float>();
    std::vector<cv::Point3f> weighted;
    if (existGeometry) {
        CHECK(vertices.size() == meanVertices.size());
        double scale = 1;
        PoseRT pose;
        computePoseAndScale(meanVertices, vertices, scale, pose);
        // Placement was scale first, then pose, so the pose is undone first and the scale
        // afterwards.
        project3dPoints(vertices, pose.inv(), weighted);
        const float inverse = static_cast<float>(1.0 / scale);
        for (size_t i = 0; i < weighted.size(); ++i)
            weighted[i] = weighted[i] * inverse * weights[i];
        const int K = componentsCount;
        const cv::Mat rvec = pose.getRvec(), tvec = pose.getTvec();
        // The same positions that coeffs2model reads: K for the scale, K + 1 to K + 3 for the
        // rotation, K + 4 to K + 6 for the translation.
        c[K] = static_cast<float>(scale);
        for (int j = 0; j < 3; ++j) {
            c[K + 1 + j] = static_cast<float>(rvec.at<double>(j));
            c[K + 4 + j] = static_cast<float>(tvec.at<double>(j));
        }
    }
    const cv::Mat difference = extractData(&weighted, &colors) - meanModel;
    for (int k = 0; k < componentsCount; ++k) {
        const cv::Mat column = pcaModel.col(k).clone();
        const double norm = cv::norm(column, cv::NORM_L2SQR);
        // Each component is projected on its own, which gives the best joint fit when the
        // components are orthogonal. The division allows for any length: a dot product of 0.12 and
        // a squared norm of 0.04 give 3. Both run over all channels.
        c[k] = static_cast<float>(column.dot(difference) / norm);
    }
}

void PcaModel::model2coeffs(const std::string& meshPath, cv::Mat& coeffs) const
{
    std::vector<cv::Point3f> vertices;
    std::vector<cv::Vec4b> colors;
    vendrill::PhysicalUnits units{};
    CHECK(quillet::loadModelFromBinPLY(meshPath, &vertices, nullptr, nullptr, nullptr, nullptr, nullptr, &units,
                                       existTexture ? &colors : nullptr))
        << "cannot read " << meshPath;
    model2coeffs(vertices, colors, coeffs);
}

void PcaModel::model2coeffs(const std::string& meshPath, const std::string& coeffsPath) const
{
    cv::Mat coeffs;
    model2coeffs(meshPath, coeffs);
    // Builds the record in memory, with the format taken from the name's extension; the file is
    // touched only by the final write.
    cv::FileStorage storage(coeffsPath, cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    CHECK(storage.isOpened()) << "cannot write " << coeffsPath;
    storage << "pca_coeffs" << coeffs;
    vendrill::writeFileAtomically(coeffsPath, storage.releaseAndGetString());
}

void PcaModel::getFaces(std::vector<std::vector<size_t>>& out) const
{
    out = faces;
}

// The mean comes out unweighted, while the components come out as stored, not divided by the
// vertex weights. Without geometry they are all zero points, but the sizes are still right.
void PcaModel::exportPcaModel(std::vector<cv::Point3f>& mean, std::vector<std::vector<cv::Point3f>>& components) const
{
    mean = meanVertices;
    components.assign(componentsCount, std::vector<cv::Point3f>(pcaModel.rows));
    if (!existGeometry)
        return;
    for (int k = 0; k < componentsCount; ++k)
        for (int i = 0; i < pcaModel.rows; ++i) {
            // Components lie side by side within a vertex's row: with 6 channels, component 2
            // starts at float 12, and its first three floats are geometry.
            const float* value = pcaModel.ptr<float>(i) + size_t(k) * channelsCount;
            components[k][i] = cv::Point3f(value[0], value[1], value[2]);
        }
}

namespace {

/// The model's points whose placed vertex has a closest target point within 5 cm, with those closest points.
struct Matches {
    // The three lists run in parallel: entry j of each belongs to the same match.
    std::vector<size_t> indices;
    std::vector<cv::Point3f> modelPoints, closestPoints;
};

Matches matchToTarget(const ClosestPointFinder& finder, const std::vector<cv::Point3f>& placed,
                      const std::vector<cv::Point3f>& model)
{
    Matches matches;
    for (size_t i = 0; i < placed.size(); ++i) {
        const cv::Point3f closest = finder.getClosestPoint(placed[i]);
        if (std::isnan(closest.x) || std::isnan(closest.y) || std::isnan(closest.z))
            continue;
        if (!isNearer(placed[i], closest, 0.05f))
            continue;
        matches.indices.push_back(i);
        // Keeps the unplaced model point, since the caller estimates scale and pose afresh from
        // model space to the target.
        matches.modelPoints.push_back(model[i]);
        matches.closestPoints.push_back(closest);
    }
    // Fewer matches than this are treated as a failed start, so the initial placement has to bring
    // the model close to the target.
    if (matches.indices.size() < 100)
        LOG(FATAL) << "Matched " << matches.indices.size() << " vertices!";
    return matches;
}

/// The components' weights that bring the matched mean points nearest the matched target points, brought into the
/// model's space (`inModelSpace`, still at the placement's scale), each weight pulled towards its previous value and a
/// little towards 0.
void solveWeights(const std::vector<cv::Point3f>& meanVertices,
                  const std::vector<std::vector<cv::Point3f>>& pcaComponents, const std::vector<size_t>& matchedIndices,
                  const std::vector<cv::Point3f>& inModelSpace, double scale, std::vector<float>& alpha)
{
    const int K = static_cast<int>(pcaComponents.size());
    // Normal equations of the least-squares fit. The 11 is 10 for the pull to the previous weight
    // plus 1 for the pull to 0, and it keeps the matrix invertible when the matches say little.
    // Without any data term, a previous weight of 1.1 would become 10 * 1.1 / 11 = 1.
    cv::Mat M = cv::Mat::eye(K, K, CV_64F) * 11.0;
    cv::Mat b(K, 1, CV_64F);
    for (int k = 0; k < K; ++k)
        b.at<double>(k) = 10.f * alpha[k];
    const double inverseScale = 1.0 / scale;
    for (size_t j = 0; j < matchedIndices.size(); ++j) {
        const size_t i = matchedIndices[j];
        const cv::Point3f q(static_cast<float>(inModelSpace[j].x * inverseScale),
                            static_cast<float>(inModelSpace[j].y * inverseScale),
                            static_cast<float>(inModelSpace[j].z * inverseScale));
        // What the components have to explain is the offset from the mean, not from the current
        // model, so the solution replaces the weights instead of adding to them.
        const cv::Point3d offset = cv::Point3d(q) - cv::Point3d(meanVertices[i]);
        for (int k = 0; k < K; ++k) {
            const cv::Point3d ck(pcaComponents[k][i]);
            double* row = M.ptr<double>(k);
            for (int l = 0; l < K; ++l)
                row[l] += ck.dot(cv::Point3d(pcaComponents[l][i]));
            b.at<double>(k) += ck.dot(offset);
        }
    }
    if (K > 0) {
        cv::Mat x;
        const bool solveStatus = cv::solve(M, b, x, cv::DECOMP_LU);
        if (!solveStatus)
            LOG(FATAL) << "Check failed: solveStatus ";
        for (int k = 0; k < K; ++k)
            alpha[k] = static_cast<float>(x.at<double>(k));
    }
}

} // namespace

// Each of the 100 passes matches the placed model to the target, refits scale and pose with the
// shape fixed, then refits the shape with the placement fixed. There is no early stop. `scale` and
// `pose` are the starting placement; they are refined as local copies, so the caller gets back
// only the placed vertices.
void transformPcaModelToTarget(const std::vector<cv::Point3f>& targetVertices,
                               const std::vector<std::vector<size_t>>& targetFaces,
                               const std::vector<cv::Point3f>& meanVertices,
                               const std::vector<std::vector<cv::Point3f>>& pcaComponents,
                               std::vector<cv::Point3f>& resultVertices, double scale, PoseRT pose)
{
    const size_t n = meanVertices.size();
    const int K = static_cast<int>(pcaComponents.size());
    for (const auto& component : pcaComponents)
        CHECK(component.size() == n) << "a component of " << component.size() << " points for " << n << " vertices";
    ClosestPointFinder finder(targetVertices, targetFaces, ClosestPointFinderParams{});
    std::vector<float> alpha(K, 0.f);
    std::vector<cv::Point3f> model = meanVertices;
    project3dPoints(meanVertices, static_cast<float>(scale), pose, resultVertices);

    std::vector<cv::Point3f> inModelSpace;
    for (int iteration = 0; iteration < 100; ++iteration) {
        LOG(INFO) << iteration;
        const Matches matches = matchToTarget(finder, resultVertices, model);
        computePoseAndScale(matches.modelPoints, matches.closestPoints, scale, pose);
        project3dPoints(matches.closestPoints, pose.inv(), inModelSpace);
        solveWeights(meanVertices, pcaComponents, matches.indices, inModelSpace, scale, alpha);
        // Rebuilds the shape from the mean with the new weights, so rounding errors do not pile up
        // over the passes. The next pass matches and places this shape.
        for (size_t i = 0; i < n; ++i) {
            cv::Point3f v = meanVertices[i];
            for (int k = 0; k < K; ++k)
                v += alpha[k] * pcaComponents[k][i];
            model[i] = v;
        }
        project3dPoints(model, static_cast<float>(scale), pose, resultVertices);
    }
}
