#pragma once

#include "GlFixture.h"
#include "base/BlendshapeNames.h"
#include "face_analysis/TrackingLandmarks.h"
#include "graphics/AnimatedModelViewerRenderer.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"
#include "utils/conversions.h"

#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

constexpr double degree = std::numbers::pi / 180;

/// Where the head is in one frame of a clip: its turn as the tracker's mixer counts it (x pitch, y yaw, z roll, in
/// radians, R = Rz Ry Rx in the avatar's frame, y up and z towards the viewer), its centre in the camera frame (y
/// down, z forward, metres) and its 51 face-shape weights.
struct HeadState {
    cv::Vec3d angles;
    cv::Vec3d centre{0, 0, 0.55};
    std::array<float, 51> weights{};
};

/// Draws a generated avatar's head, textured and unlit, through the tracker's camera for a landscape frame: a field
/// of view of 45 degrees across its width.
class AvatarClip {
public:
    explicit AvatarClip(const std::string& folder, cv::Size size = {640, 480})
        : size_(size), target_(size.width, size.height),
          camera_(cv::Mat(vendrill::trackingCamera(fov2focal(45.f, size.width), size)), cv::Mat(), PoseRT(), size)
    {
        renderer_.initializeOpenGL();
        renderer_.resizeOpenGL(size.width, size.height);
        renderer_.setBackgroundColor(0.42f, 0.45f, 0.48f, 1);
        const std::string mesh = folder + "/model.ply", texture = folder + "/model.jpg";
        id_ = renderer_.loadNewModelWithBlendshapes(
            mesh.c_str(), texture.c_str(), false, folder + "/blendshapes/base/mobile_51",
            std::vector<std::string>(plumora::blendshapeNames.begin(), plumora::blendshapeNames.end()));
        if (id_ == 0)
            throw std::runtime_error("cannot load the avatar in " + folder);
        centre_ = headCentre(mesh);
    }

    ~AvatarClip() { renderer_.deinitializeOpenGL(); }

    /// The model-to-camera pose of a head state: about the head's centre.
    PoseRT pose(const HeadState& state) const
    {
        PoseRT flip, turn, toCentre;
        flip.setQuaternion(1, 0, 0, 0);
        turn.setEuler(cv::Point3d(state.angles[0], state.angles[1], state.angles[2]));
        toCentre.setTvec(-centre_.x, -centre_.y, -centre_.z);
        PoseRT place;
        place.setTvec(state.centre[0], state.centre[1], state.centre[2]);
        return place * flip * turn * toCentre;
    }

    void setBackground(float red, float green, float blue) { renderer_.setBackgroundColor(red, green, blue, 1); }

    /// One 8-bit BGR frame.
    cv::Mat render(const HeadState& state)
    {
        const cv::Mat weights(1, static_cast<int>(state.weights.size()), CV_32F,
                              const_cast<float*>(state.weights.data()));
        renderer_.setBlendshapesAndPosition(id_, weights.clone(), camera_, pose(state).getProjectiveMatrix(CV_32F));
        renderer_.draw();
        cv::Mat bgr;
        cv::cvtColor(target_.read(), bgr, cv::COLOR_RGBA2BGR);
        return bgr;
    }

private:
    /// The middle of the head's bounding box, read from the binary PLY's vertex list.
    static cv::Point3f headCentre(const std::string& path)
    {
        std::ifstream file(path, std::ios::binary);
        size_t count = 0;
        for (std::string line; std::getline(file, line) && line != "end_header";)
            if (line.rfind("element vertex ", 0) == 0)
                count = std::stoul(line.substr(15));
        std::vector<cv::Point3f> vertices(count);
        file.read(reinterpret_cast<char*>(vertices.data()), static_cast<std::streamsize>(count * sizeof(cv::Point3f)));
        if (count == 0 || !file)
            throw std::runtime_error("cannot read the vertices of " + path);
        cv::Point3f low = vertices[0], high = vertices[0];
        for (const cv::Point3f& v : vertices) {
            low = {std::min(low.x, v.x), std::min(low.y, v.y), std::min(low.z, v.z)};
            high = {std::max(high.x, v.x), std::max(high.y, v.y), std::max(high.z, v.z)};
        }
        return (low + high) * 0.5f;
    }

    cv::Size size_;
    vendrill::testing::OffscreenTarget target_;
    vendrill::AnimatedModelViewerRenderer renderer_;
    PinholeCamera camera_;
    int id_ = 0;
    cv::Point3f centre_;
};
