#pragma once

// Whole JSON documents of a scanning dataset: the capture's client information, the environment it ran in, the
// bundle description and the result information. Each writer reports failure by its result, after an error line,
// and leaves an existing file whole when it fails.

#include "base/Types.h"

#include <opencv2/core/types.hpp>

#include <string>
#include <utility>
#include <vector>

namespace vendrill {

/// Replaces the file. "is_scan_partial" is written only when true, and "remove_arms" only with it.
bool exportClientInfo(const std::string& path, const std::string& scanningType, const std::string& startOrientation,
                      const std::string& deviceVersion, bool onlineFace, bool useOnlineMesh, bool isScanPartial,
                      bool removeArms, int alignBodyType, bool onlineMeshEncrypted);

/// Adds the six keys to the existing client information; a missing file or one that does not parse is left alone.
bool exportEnvironmentInfo(const std::string& path, const std::string& OSVersion, const std::string& appVersion,
                           const std::string& sensorFirmware, const std::string& serialNumber,
                           const std::string& startDate, double timestamp);

/// Replaces the file; the scales and the size are written only when given.
bool exportBundleInfo(const std::string& path, PipelineType pipelineType, bool needEncryption, float modelHeight,
                      const float* uScale = nullptr, const float* vScale = nullptr,
                      const cv::Point3f* modelSize = nullptr);

/// Replaces the file; logs every error text.
bool exportResultInfo(const std::string& path, const std::vector<std::string>& errors,
                      const std::vector<std::pair<std::string, std::string>>& states, float modelHeight,
                      const cv::Point3f& modelSize);

/// "pipeline_subtype" of any JSON file; empty when missing.
std::string importPipelineSubtype(const std::string& path);

} // namespace vendrill
