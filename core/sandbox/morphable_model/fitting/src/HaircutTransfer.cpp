/*
 * Moves hair vertices along with a surface that changed shape, keeping each vertex's signed
 * heights over the surface's tangent planes. Each hair vertex gets its own small weighted
 * least-squares system, built from all surface vertices and solved in a parallel loop. Results go
 * to a buffer, and apply copies them back once the loop has ended.
 */
#include "fitting/HaircutTransfer.h"

#include "base/Check.h"
#include "core/MeshAdjacency.h"

#include <cmath>

namespace {

class TransferTransformHairBody : public cv::ParallelLoopBody {
public:
    TransferTransformHairBody(const std::vector<cv::Point3f>& initialVertices,
                              const std::vector<std::vector<size_t>>& faces,
                              const std::vector<cv::Point3f>& transformedVertices, std::vector<cv::Point3f>* vertices,
                              float offset)
        : initialVertices(initialVertices), transformedVertices(transformedVertices), vertices(vertices),
          offset(offset), results(vertices->size()), solved(vertices->size(), 0)
    {
        CHECK(transformedVertices.size() == initialVertices.size());
        vendrill::computeVerticesNormals(initialVertices, faces, initialNormals);
        vendrill::computeVerticesNormals(transformedVertices, faces, transformedNormals);
    }

    void operator()(const cv::Range& range) const override
    {
        for (int i = range.start; i < range.end; ++i) {
            const cv::Point3f h = (*vertices)[i];
            cv::Matx33f A = cv::Matx33f::zeros();
            cv::Vec3f b(0, 0, 0);
            for (size_t t = 0; t < initialVertices.size(); ++t) {
                const cv::Point3f& p = initialVertices[t];
                const cv::Point3f& n = initialNormals[t];
                const cv::Point3f& m = transformedNormals[t];
                // The solved x should satisfy m.dot(x) = beta: the same height over the moved
                // plane as h had over the old one, plus offset. If the surface merely shifts by d
                // and offset is 0, every equation is met by x = h + d.
                const float beta = m.dot(transformedVertices[t]) + n.dot(h - p) + offset;
                // A NaN normal or position would spoil the whole sum, so that surface vertex is
                // left out.
                if (std::isnan(beta))
                    continue;
                const float dx = h.x - p.x, dy = h.y - p.y, dz = h.z - p.z;
                const double distance =
                    std::max(std::sqrt(double(dx) * dx + double(dy) * dy + double(dz) * dz), minDistance);
                // Near vertices dominate: a distance of 0.1 weighs 1000 and 0.2 weighs 125. The
                // floor on distance caps the weight at about 1e9 when h touches the surface.
                const float w = static_cast<float>(1.0 / (distance * distance * distance));
                const cv::Vec3f mv(m.x, m.y, m.z);
                A += w * (mv * mv.t());
                b += w * beta * mv;
            }
            cv::Mat x;
            // Each index writes only its own slots; the caller reports a failed system once the loop is over.
            if (cv::solve(cv::Mat(A), cv::Mat(b), x, cv::DECOMP_LU) && cv::checkRange(x)) {
                results[i] = cv::Point3f(x.at<float>(0), x.at<float>(1), x.at<float>(2));
                solved[i] = 1;
            }
        }
    }

    /// Writes the solved positions, or throws for the first vertex whose system failed.
    void apply() const
    {
        // All flags are checked before the copy, so a failure leaves the caller's vertices as they
        // were.
        for (size_t i = 0; i < solved.size(); ++i)
            if (!solved[i])
                LOG(FATAL) << "Check failed: cv::solve(A, b, x) for vertex " << i;
        *vertices = results;
    }

private:
    const std::vector<cv::Point3f>& initialVertices;
    const std::vector<cv::Point3f>& transformedVertices;
    std::vector<cv::Point3f>* vertices;
    float offset;
    double minDistance = 0.001;
    std::vector<cv::Point3f> initialNormals;
    std::vector<cv::Point3f> transformedNormals;
    mutable std::vector<cv::Point3f> results;
    // Uses char and not bool because vector<bool> packs flags into shared words, and threads
    // writing neighbouring indices would then race.
    mutable std::vector<char> solved;
};

} // namespace

void transferTransform_hair(const std::vector<cv::Point3f>& initialVertices,
                            const std::vector<std::vector<size_t>>& faces,
                            const std::vector<cv::Point3f>& transformedVertices, std::vector<cv::Point3f>& vertices,
                            float offset)
{
    TransferTransformHairBody body(initialVertices, faces, transformedVertices, &vertices, offset);
    cv::parallel_for_(cv::Range(0, static_cast<int>(vertices.size())), body);
    body.apply();
}
