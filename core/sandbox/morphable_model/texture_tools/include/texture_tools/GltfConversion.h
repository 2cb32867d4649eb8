#pragma once
#include <opencv2/core.hpp>
#include <string>
#include <vector>

/// Converts the avatar folder ("model.ply", the 51 shapes of "blendshapes/base/mobile_51", "skeleton.bin") into
/// "model.gltf", "buffer.bin" and "animations.bin" in `outputFolder`, rigged with the skeleton, skin and animations
/// of the mobile template moved to the avatar's joints. Returns 0; throws on bad input, before writing anything.
int convertAvatarToGLTF(const std::string& avatarFolder, const std::string& outputFolder);

/// The conversion itself. `nodesPoints` gives one position per template node, in the template's order; the
/// bone lists give four influences per vertex. The vertices are split where a vertex has several texture
/// positions, so `vertices`, `faces`, `uvMapping` and `blendshapes` change.
int convertAvatarToGLTF(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                        std::vector<std::vector<cv::Point2d>>& uvMapping, const std::string& texturePath,
                        std::vector<std::vector<cv::Point3f>>& blendshapes,
                        const std::vector<cv::Vec<float, 4>>& verticesBonesWeights,
                        const std::vector<cv::Vec<int, 4>>& verticesBonesIndices,
                        const std::vector<cv::Point3f>& nodesPoints, const std::string& outputFolder);
