#pragma once

#include <opencv2/core/types.hpp>

#include <vector>

/// The 68 landmarks of a template face in the common 68-point layout (jaw 0-16, brows 17-21 and 22-26, nose 27-35,
/// eyes 36-41 and 42-47, mouth 48-67), in metres of a figure standing upright: y up (the face lies 1.45 m to 1.57 m
/// above the ground), x across the face from jaw point 0 to jaw point 16, z out of the face.
extern __attribute__((visibility("default"))) const std::vector<cv::Point3f> faceLandmarks3d_default;
