/*
 * Fits a linear shape model, a mean plus weighted components, to selected vertices of a mesh and
 * then rebuilds the whole mesh from the template. The model is read from a stream that starts as
 * text and continues as binary. Weights are found by alternating between placing the points onto
 * the model and solving a regularised least-squares system. The fitted shape is then placed back
 * onto the original points, and transferTransform carries the template along with it. Weights and
 * placement go to a JSON object.
 */
#include "fitting/DecompositionFit.h"

#include "base/Binary.h"
#include "base/Check.h"
#include "deformation_transfer/DeformationTransfer.h"
#include "deformation_transfer/PointSetAlignment.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace {

struct DecompositionData {
    std::vector<std::string> names;
    std::vector<std::int32_t> indices;
    std::vector<cv::Point3f> mean;
    std::vector<std::vector<cv::Point3f>> components;
};

std::string readLine(std::istream& stream, const char* what)
{
    std::string line;
    CHECK(std::getline(stream, line)) << "decomposition data ends before its " << what;
    return line;
}

// Reads two text lines with the counts, one line per component name, and then packed binary:
// vertex indices, mean and components. With 2 components of 3 points the binary part is 12 + 36 +
// 72 = 120 bytes.
DecompositionData readDecomposition(std::istream& stream, size_t verticesCount)
{
    const long componentsCount = std::atol(readLine(stream, "component count").c_str());
    const long pointsCount = std::atol(readLine(stream, "point count").c_str());
    CHECK(componentsCount >= 0 && pointsCount >= 0)
        << "decomposition data with " << componentsCount << " components of " << pointsCount << " points";
    const std::string bytes = vendrill::readRemainingBytes(stream);
    vendrill::BinaryReader reader(bytes, "decomposition data");
    // Every name takes at least its newline, so the count is bounded by the bytes left.
    reader.checkCount(componentsCount, 1);
    DecompositionData data;
    std::string_view rest(bytes);
    size_t consumed = 0;
    for (long k = 0; k < componentsCount; ++k) {
        const size_t end = rest.find('\n', consumed);
        CHECK(end != std::string_view::npos) << "decomposition data ends within its component names";
        data.names.emplace_back(rest.substr(consumed, end - consumed));
        consumed = end + 1;
    }
    // The names were located through the string view, so the reader still stands at the start and
    // has to skip the same bytes before the arrays.
    reader.readBytes(consumed);
    data.indices = reader.readArray<std::int32_t>(pointsCount);
    // applyDecomposition indexes both full meshes with these values unchecked, so negative or too
    // large ones must be stopped here.
    for (size_t j = 0; j < data.indices.size(); ++j)
        CHECK(data.indices[j] >= 0 && size_t(data.indices[j]) < verticesCount)
            << "decomposition point " << j << " names vertex " << data.indices[j] << " of " << verticesCount;
    data.mean = reader.readArray<cv::Point3f>(pointsCount);
    // Tests that all the components fit in the remaining bytes before the first of them is read.
    reader.checkCount(componentsCount, size_t(pointsCount) * sizeof(cv::Point3f));
    for (long k = 0; k < componentsCount; ++k)
        data.components.push_back(reader.readArray<cv::Point3f>(pointsCount));
    return data;
}

void modelShape(const DecompositionData& data, const std::vector<double>& c, std::vector<cv::Point3f>& shape)
{
    shape = data.mean;
    for (size_t a = 0; a < c.size(); ++a)
        for (size_t j = 0; j < shape.size(); ++j) {
            const cv::Point3f& d = data.components[a][j];
            shape[j] += cv::Point3f(float(d.x * c[a]), float(d.y * c[a]), float(d.z * c[a]));
        }
}

/// The normal equations' matrix of the components over the model's points, `regularization` added on its diagonal.
cv::Mat gramMatrix(const DecompositionData& data, double regularization)
{
    const size_t K = data.names.size(), M = data.mean.size();
    // Summed in double although the points are float, to limit rounding over many points. The
    // added diagonal term draws the weights towards zero and steadies the solve when components
    // are nearly dependent.
    cv::Mat G(static_cast<int>(K), static_cast<int>(K), CV_64F);
    for (size_t a = 0; a < K; ++a)
        for (size_t b = 0; b < K; ++b) {
            double sum = 0;
            for (size_t j = 0; j < M; ++j)
                sum += cv::Point3d(data.components[a][j]).dot(cv::Point3d(data.components[b][j]));
            G.at<double>(int(a), int(b)) = sum + (a == b ? regularization : 0.0);
        }
    return G;
}

/// The components' weights that bring the model nearest the points `F` once they are placed onto it by a
/// similarity, in `iterations` passes of placing and solving, and the model's shape of them. A component that wants to
/// go negative leaves the model for good.
std::vector<double> fitWeights(DecompositionData& data, const std::vector<cv::Point3f>& F, cv::Mat G, size_t iterations,
                               std::vector<cv::Point3f>& S)
{
    const size_t K = data.names.size(), M = data.mean.size();
    std::vector<double> c(K, 0.0);
    for (size_t pass = 0;; ++pass) {
        // The shape is rebuilt before the exit test, so S matches the returned weights. With zero
        // iterations the result is all-zero weights and the mean shape.
        modelShape(data, c, S);
        if (pass == iterations)
            return c;
        // Each pass starts again from the original points, so placements do not pile up from pass
        // to pass; only the weights carry over, through S.
        std::vector<cv::Point3f> aligned = F;
        double scale = 1;
        PoseRT pose;
        computePoseAndScale(aligned, S, scale, pose);
        applyTransform(aligned, static_cast<float>(scale), pose);
        cv::Mat b(static_cast<int>(K), 1, CV_64F);
        for (size_t a = 0; a < K; ++a) {
            double sum = 0;
            // The right-hand side is the projection of the placed points' offset from the mean
            // onto each component, matching the products in gramMatrix.
            for (size_t j = 0; j < M; ++j)
                sum += cv::Point3d(data.components[a][j]).dot(cv::Point3d(aligned[j] - data.mean[j]));
            b.at<double>(int(a)) = sum;
        }
        cv::Mat x;
        CHECK(cv::solve(G, b, x, cv::DECOMP_LU)) << "the decomposition system is singular";
        for (size_t a = 0; a < K; ++a) {
            const double value = x.at<double>(int(a));
            if (!(value < 0)) {
                c[a] = value;
                continue;
            }
            // Clearing the row and column and putting 1 on the diagonal turns this equation into x
            // = 0 and keeps the matrix solvable; the 1 must be written last. With the component
            // zeroed as well, its right-hand side is 0 in later passes. The other weights of this
            // pass were solved with the component still in place and adjust only if another pass
            // follows.
            c[a] = 0;
            G.row(int(a)).setTo(0);
            G.col(int(a)).setTo(0);
            G.at<double>(int(a), int(a)) = 1;
            std::fill(data.components[a].begin(), data.components[a].end(), cv::Point3f());
        }
    }
}

/// The weights under the components' names, then the similarity's scale, rotation and translation.
void writeResult(const DecompositionData& data, const std::vector<double>& c, double scale, const PoseRT& pose,
                 Json::Value& result)
{
    // Names are written first, so a component called "scale" would be overwritten by the
    // similarity's own entry. The vectors are read as doubles, which the pose must supply.
    for (size_t a = 0; a < data.names.size(); ++a)
        result[data.names[a]] = c[a];
    result["scale"] = scale;
    const cv::Mat rvec = pose.getRvec(), tvec = pose.getTvec();
    const char* axes = "XYZ";
    for (int i = 0; i < 3; ++i) {
        result[std::string("rigidPoseRvec") + axes[i]] = rvec.at<double>(i);
        result[std::string("rigidPoseTvec") + axes[i]] = tvec.at<double>(i);
    }
}

} // namespace

void applyDecomposition(std::istream& dataStream, const std::vector<cv::Point3f>& templateFullVertices,
                        std::vector<cv::Point3f>& fullVertices, const std::vector<std::vector<size_t>>& faces,
                        Json::Value& result, size_t iterations, double regularization)
{
    CHECK(templateFullVertices.size() == fullVertices.size());
    DecompositionData data = readDecomposition(dataStream, fullVertices.size());
    const size_t M = data.mean.size();
    std::vector<cv::Point3f> T(M), F(M);
    // F has to be gathered now, because fullVertices is overwritten with the template further
    // down.
    for (size_t j = 0; j < M; ++j) {
        T[j] = templateFullVertices[data.indices[j]];
        F[j] = fullVertices[data.indices[j]];
    }
    std::vector<cv::Point3f> S;
    // A cv::Mat passed by value still shares its data, and fitWeights edits the matrix, so it is
    // given a temporary. The fit also zeroes dropped components inside data.
    const std::vector<double> c = fitWeights(data, F, gramMatrix(data, regularization), iterations, S);

    // The model's shape placed onto the points, and the template carried to it.
    double scale = 1;
    PoseRT pose;
    // This runs the opposite way to the placement in fitWeights: the model moves onto the mesh's
    // points, so the output stays in the mesh's own position and scale. This is the similarity
    // that writeResult reports.
    computePoseAndScale(S, F, scale, pose);
    applyTransform(S, static_cast<float>(scale), pose);
    fullVertices = templateFullVertices;
    // T and S pair up point by point, the template's positions and where the model wants them; the
    // full template is deformed from that movement.
    transferTransform(T, S, fullVertices, faces, true, 0.00001f, 0.001f, 0.000001f, 0.f, 0.f);
    writeResult(data, c, scale, pose, result);
}

void applyDecomposition(const std::string& dataPath, const std::vector<cv::Point3f>& templateFullVertices,
                        std::vector<cv::Point3f>& fullVertices, const std::vector<std::vector<size_t>>& faces,
                        Json::Value& result, size_t iterations, double regularization)
{
    // Binary mode matters because the arrays follow the text lines in the same file, and newline
    // translation would corrupt them.
    std::ifstream dataStream(dataPath, std::ios::binary);
    if (!dataStream.is_open())
        LOG(FATAL) << "Check failed: dataStream.is_open() " << dataPath;
    applyDecomposition(dataStream, templateFullVertices, fullVertices, faces, result, iterations, regularization);
}
