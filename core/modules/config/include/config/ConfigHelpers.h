#pragma once

// Readers for parts of the JSON parameter records and resource lists, and the output mesh formats. Nested object
// members are named by key paths: a member b inside a member a is "a/b". Walks over an object take its members in
// ascending byte order of their keys.

#include <json/value.h>
#include <opencv2/core/types.hpp>

#include <map>
#include <string>
#include <vector>

/// The file format of a saved avatar mesh. `unknown` is what an unrecognised name gives.
enum class MeshFormat : int { ply = 0, obj = 1, fbx = 2, unknown = 3 };

/// A colour that is not set: four quiet NaNs. Colours are (blue, green, red, 0).
cv::Scalar notSetColor();
/// True when the first `components` channels are all numbers.
bool isColorSet(const cv::Scalar& color, int components = 4);

/// "prefix/name", or the name alone for an empty prefix.
std::string safePathJoin(const std::string& prefix, const std::string& name);

/// Adds every number or boolean leaf under its key path, replacing an entry of the same path. Strings and arrays
/// are ignored; the map is not cleared.
void loadCoeffs(const Json::Value& value, std::map<std::string, float>& coeffs, const std::string& prefix);

/// Appends every element of every array under its key path ("group/name"). At the top level the member named
/// `skipKey` is passed over; below it nothing is. A string or number outside an array is ignored.
void loadLists(const Json::Value& value, std::vector<std::string>& list, const std::string& prefix,
               const std::string& skipKey);

/// Reads {"blue", "green", "red"} or [blue, green, red]. The colour changes only when exactly three numbers were
/// found, so four numbers leave it as it was; a component that no number reached becomes 0.
void extractColor(const Json::Value& value, cv::Scalar& color);

/// Reads {"width", "height"}, both positive, each capped by `maximumSize`; otherwise leaves the size alone.
void extractSize(const Json::Value& value, cv::Size& size, const cv::Size& maximumSize);

/// "RRGGBB" in hexadecimal as (blue, green, red, 0); the not-set colour for an empty or malformed text.
cv::Scalar hex2color(const std::string& colorString);

/// "ply", "obj", "fbx"; empty, after an error line, for anything else.
std::string meshFormatToString(MeshFormat format);
/// The exact lower-case name; `MeshFormat::unknown`, after an error line, for anything else.
MeshFormat stringToMeshFormat(const std::string& text);
/// "model.ply", "model.obj" or "model.fbx"; "model.ply", after an error line, for an unknown format.
std::string getAvatarMeshFilename(MeshFormat format);
/// ".ply", ".obj", ".fbx", or "." alone for an unknown format.
std::string getFileExtensionForMeshFormat(MeshFormat format);
