#pragma once

// The small JSON and YAML side files of a scanning dataset, read and written one key at a time. Readers never fail:
// a missing file, a file that does not parse, a missing key or a value of the wrong kind gives the default, after an
// error line for the first two. A key present with JSON null gives the type's empty value (empty text, false, 0).
// Writers report failure by their result, after an error line, and never lose what the file already held.

#include <opencv2/core/types.hpp>

#include <string>
#include <vector>

namespace vendrill {

/// Instantiated for std::string, bool, float, int and std::vector<std::string>. A list is read from an array, up to
/// its first null or empty element.
template <class T>
void importFromJson(const std::string& path, const std::string& key, T& value, const T& defaultValue);

/// Sets one key of the JSON object in `path`, keeping the others; a missing file becomes an object with that key.
/// A file that does not parse as an object is left alone. Instantiated for std::string, bool, float and int.
template <class T>
bool exportToJson(const std::string& path, const std::string& key, const T& value);

/// Node "volume_size": a real number v gives (v, v, v); a sequence of exactly three numbers gives them, of any other
/// length (0, 0, 0). Anything else, a missing file included, logs an error and gives (1, 1, 1).
cv::Vec3f importVolumeSizeFromFilename(const std::string& path);
/// `folder` + "/volume_size.yml", or the bare name for an empty folder.
cv::Vec3f importVolumeSize(const std::string& folder);
/// Writes "volume_size" as a flow sequence of three numbers.
bool exportVolumeSize(const std::string& path, const cv::Vec3f& size);

/// Node "face" of "online_face.yml": four integers x, y, width, height, else the empty rectangle.
cv::Rect importOnlineFace(const std::string& folder);

} // namespace vendrill
