/*
 * A template sphere is fitted to a bulged, scaled and turned sphere with a different topology, and
 * the result is judged by its distance to the head's surface. A coarse template with landmarks and
 * weights drives the fit, and a finer template mesh receives the shape in place. The landmark
 * lists pair up by index, so they must be equally long.
 */
#include "fitting/MeshRetopology.h"

#include "TestShapes.h"
#include "base/Check.h"
#include "core/ClosestPointFinder.h"
#include "utils/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// A smooth deformation that no pose or uniform scale can undo: at x = 0.1 it moves a point 10 mm
// outwards and 1.5 mm along y, and the sine adds a ripple of up to 4 mm along z.
cv::Point3f bulge(const cv::Point3f& p)
{
    return {1.1f * p.x, p.y + 0.15f * p.x * p.x, 0.95f * p.z + 0.004f * std::sin(30.0f * p.y)};
}

TEST(MeshRetopology, TemplateTakesTheHeadShapeInTheHeadFrame)
{
    const Shape nicpTemplate = makeIcosphere(3, 0.1f);
    const Shape fullTemplate = makeIcosphere(4, 0.1f); // holds the NICP template's vertices bit for bit
    // The head: a bulged sphere, scaled by 3 and turned and moved into a frame of its own.
    PoseRT headPose;
    headPose.setRvec(cv::Mat(cv::Vec3d(0.2, 0.5, -0.1)));
    headPose.getTvec().at<double>(1) = 0.3;
    const float headScale = 3.0f;
    const auto toHead = [&](const cv::Point3f& p) {
        cv::Point3f out;
        project3dPoints(bulge(p), headScale, headPose, out);
        return out;
    };
    vendrill::Mesh head;
    const Shape sphere = makeUvSphere(80, 90, 0.1f);
    for (const cv::Point3f& p : sphere.vertices)
        head.vertices.push_back(toHead(p));
    head.faces = sphere.faces;
    std::vector<cv::Point3f> templateLandmarks;
    std::vector<cv::Point3f> headLandmarks;
    // Both lists come from the same template vertices, so each pair corresponds exactly, although
    // the head's own vertices lie elsewhere.
    for (size_t i = 0; i < 12; ++i) {
        templateLandmarks.push_back(nicpTemplate.vertices[i]);
        headLandmarks.push_back(toHead(nicpTemplate.vertices[i]));
    }
    headLandmarks[3].x = std::numeric_limits<float>::quiet_NaN(); // takes no part
    const std::vector<float> weights(nicpTemplate.vertices.size(), 1.0f);
    const ClosestPointFinder onHead(head.vertices, head.faces);

    // The mesh is rebuilt for each setting because the call overwrites its vertices; a second run
    // on the first result would start from a fitted shape.
    for (bool throughFaces : {true, false}) {
        SCOPED_TRACE(throughFaces);
        HeadPipelineInternalParameters parameters;
        parameters.transferWithTemplateFaces = throughFaces;
        vendrill::Mesh templateMesh;
        templateMesh.vertices = fullTemplate.vertices;
        templateMesh.faces = fullTemplate.faces;
        runMeshRetopology(head, headLandmarks, nicpTemplate.vertices, templateLandmarks, nicpTemplate.faces, weights,
                          templateMesh, parameters);
        ASSERT_EQ(templateMesh.vertices.size(), fullTemplate.vertices.size());
        double sum = 0;
        // Distances go to the surface and not to the nearest vertex, since the two topologies
        // share no vertex numbering.
        for (const cv::Point3f& p : templateMesh.vertices)
            sum += cv::norm(onHead.getClosestPoint(p) - p);
        // Metres in the head frame, three times the template size: 1 mm at the template scale.
        EXPECT_LT(sum / double(templateMesh.vertices.size()), 0.003);
    }
    vendrill::Mesh templateMesh;
    // Eleven head landmarks against twelve template landmarks: the pairing is broken and the call
    // must refuse it.
    headLandmarks.pop_back();
    EXPECT_THROW(runMeshRetopology(head, headLandmarks, nicpTemplate.vertices, templateLandmarks, nicpTemplate.faces,
                                   weights, templateMesh, HeadPipelineInternalParameters()),
                 vendrill::CheckFailure);
}

} // namespace
