#pragma once

#include "utils/PoseRT.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

class PinholeCamera;

/// One cut of a piecewise-rigid pose. Near the cut, points of the two parts are moved so that both parts' local
/// images of the separating plane meet in one middle plane. Index 0 is the part before the cut, 1 the part after.
class PlaneCut {
public:
    /// `poses` are the local-to-global poses of the two parts; `plane` is in the global frame.
    void init(const std::vector<PoseRT>& poses, const cv::Vec4f& plane);
    /// The in-plane shift at `point`, fading from the full shift on the middle plane to zero 0.1 away from it.
    cv::Point3f getPlaneShift(const cv::Point3f& point, float signedDistance) const;
    cv::Point3f wrapPoint(const cv::Point3f& point, size_t partIndex) const;
    cv::Point3f unwrapPoint(const cv::Point3f& point, size_t& partIndex) const;

    std::vector<cv::Vec4f> localPlanes;
    std::vector<float> inverseCoeffs;
    cv::Vec4f middlePlane;
    cv::Point3f origin;
    cv::Point3f normal;
    cv::Point3f axisU;
    cv::Point3f axisV;
    cv::Mat shiftMatrix;
};

/// A piecewise-rigid pose: rigid parts in a chain, part i mapping its local frame to the global one, consecutive
/// parts separated by global planes (part i on the positive side of plane i). The local coordinate system overlays
/// the parts' local frames, stitched together at every cut.
class Pose {
public:
    Pose(const PoseRT& pose = PoseRT());
    Pose(const std::vector<PoseRT>& rigidPoses, const std::vector<cv::Vec4f>& separatingPlanes);
    explicit Pose(const std::string& path);

    /// Checks that there is one plane fewer than parts, normalises the planes and rebuilds the cuts.
    void init();

    /// "rigidPoses" (N x 6 doubles: rotation vector, translation), "separatingPlanes" (N - 1 x 4 floats) and
    /// "meanRigidPose" (1 x 6); a plain rigid pose file reads as one part.
    void read(const std::string& path);
    void read(const cv::FileNode& node);
    void write(const std::string& path) const;
    void write(cv::FileStorage& fs) const;

    /// Every part becomes first * part * second; the planes move with first.
    Pose transformPose(const PoseRT& first, const PoseRT& second) const;
    Pose changeCoordinateSystem(const PoseRT& transform) const;
    bool isIdentityPose(double eps) const;
    PoseRT getMeanRigidPose() const { return meanRigidPose; }
    void setMeanRigidPose(const PoseRT& pose) { meanRigidPose = pose; }

    // The outputs may be the inputs.
    void transformPointsFromGlobalToLocalCoordinateSystem(const std::vector<cv::Point3f>& points,
                                                          std::vector<cv::Point3f>& out) const;
    void transformPointsFromLocalToGlobalCoordinateSystem(const std::vector<cv::Point3f>& points,
                                                          std::vector<cv::Point3f>& out) const;
    void transformPointsWithNormalsFromGlobalToLocalCoordinateSystem(const std::vector<cv::Point3f>& points,
                                                                     const std::vector<cv::Point3f>& normals,
                                                                     std::vector<cv::Point3f>& outPoints,
                                                                     std::vector<cv::Point3f>& outNormals) const;
    void transformPointsWithNormalsFromLocalToGlobalCoordinateSystem(const std::vector<cv::Point3f>& points,
                                                                     const std::vector<cv::Point3f>& normals,
                                                                     std::vector<cv::Point3f>& outPoints,
                                                                     std::vector<cv::Point3f>& outNormals) const;
    /// Projects the local points through a camera placed in the local coordinate system.
    void projectPointsFromGlobalCoordinateSystemToLocalCamera(const std::vector<cv::Point3f>& points,
                                                              const PinholeCamera& camera,
                                                              std::vector<cv::Point2f>& imagePoints,
                                                              std::vector<cv::Point3f>* localPoints) const;
    /// Logs the largest distance between the cloud and its local-then-global image.
    void testTransforms(const std::vector<cv::Point3f>& cloud) const;

    std::vector<PoseRT> rigidPoses;
    std::vector<cv::Vec4f> separatingPlanes;
    std::vector<PlaneCut> planeCuts;
    PoseRT meanRigidPose;
};
