#pragma once

// The open body's looks, read from the unpacked body package: its hair meshes, which follow the body as it is
// morphed, and its skin textures. Frame and units as in `OpenBody`.

#include "resources/OpenBody.h"

#include <opencv2/core.hpp>

#include <array>
#include <string>
#include <vector>

namespace vendrill::resources {

/// The hair meshes and skins that the package's makers made themselves, by folder name.
inline constexpr std::array<const char*, 9> openHairNames{"afro01",  "bob01",   "bob02",   "long01", "ponytail01",
                                                          "short01", "short02", "short03", "short04"};
inline constexpr const char* openHairFolder = "public/data/proxies/hair";
inline constexpr const char* openSkinFolder = "public/data/skins";
inline constexpr std::array<const char*, 18> openSkinNames{
    "young_caucasian_female",   "young_caucasian_male",   "young_african_female",       "young_african_male",
    "young_asian_female",       "young_asian_male",       "middleage_caucasian_female", "middleage_caucasian_male",
    "middleage_african_female", "middleage_african_male", "middleage_asian_female",     "middleage_asian_male",
    "old_caucasian_female",     "old_caucasian_male",     "old_african_female",         "old_african_male",
    "old_asian_female",         "old_asian_male"};

struct OpenHair {
    std::string name;
    /// On the unmorphed body (placed by the references, weights and offsets of the package).
    std::vector<cv::Point3f> vertices;
    /// Each vertex follows three body vertices with these weights.
    std::vector<std::array<int, 3>> reference;
    std::vector<std::array<float, 3>> weights;
    std::vector<std::array<int, 3>> triangles;
    /// Texture coordinates per triangle corner, 0..1, v rising upwards.
    std::vector<std::array<cv::Point2f, 3>> uvs;
    /// Colour (BGR); where the strands are transparent it holds their mean colour.
    cv::Mat texture;

    /// The hair on the body morphed from `body` to `morphed` (both one point per body vertex).
    std::vector<cv::Point3f> following(const std::vector<cv::Point3f>& body,
                                       const std::vector<cv::Point3f>& morphed) const;
};

/// Reads the named hair meshes of the package. Throws std::runtime_error naming the file on anything malformed.
std::vector<OpenHair> loadOpenHair(const std::string& packageFolder, const OpenBody& body);

/// Reads the package's skin textures (BGR), in the order of `openSkinNames`.
std::vector<cv::Mat> loadOpenSkins(const std::string& packageFolder);

} // namespace vendrill::resources
