/*
 * Decides from a scan's side files whether its data counts as encrypted and which pipeline should
 * process it. Both functions read the dataset folder on each call and keep no state.
 */
#include "io/ScanChecks.h"

#include "base/Check.h"
#include "io/ClientInfo.h"
#include "io/DatasetSideFiles.h"

#include <cstdlib>

namespace vendrill {
namespace {

constexpr float fullBodyVolumeSide = 1.5f;
constexpr int firstEncipheringIpadVersion = 3;

bool isIpad(DeviceType type)
{
    // Inclusive range test, so it depends on the order of the enumerators.
    return type >= DeviceType::iPad3_4 && type <= DeviceType::iPad8_1;
}

} // namespace

bool checkEncryption(DeviceType deviceType, const std::string& datasetFolder)
{
    const std::string version = importAppVersion(datasetFolder);
    if (version.empty()) {
        LOG(WARNING) << "Empty app version!";
        return false;
    }
    if (isIpad(deviceType))
        return std::atoi(version.c_str()) >= firstEncipheringIpadVersion;
    if (deviceType == DeviceType::intelRealSense) {
        // Only versions after 1.2 qualify: "1.2.9" gives minor 2 and fails, "1.10" gives 10 and
        // passes.
        const std::size_t dot = version.find('.');
        if (dot == std::string::npos)
            return std::atoi(version.c_str()) > 1;
        const int major = std::atoi(version.substr(0, dot).c_str());
        const int minor = std::atoi(version.substr(dot + 1).c_str());
        return major > 1 || (major == 1 && minor > 2);
    }
    return false;
}

PipelineType determinePipelineType(const std::string& datasetFolder)
{
    const ScanningType scanningType = importScanningType(datasetFolder);
    LOG(INFO) << "scanning type: " << scanningType2string(scanningType);
    PipelineType result = PipelineType::unknown;
    // Relies on environmentScanning being the highest valid value; above it the result stays
    // unknown.
    if (scanningType > ScanningType::environmentScanning) {
        LOG(ERROR) << "unknown scanning type";
    } else if (scanningType == ScanningType::faceScanning || scanningType == ScanningType::fullBodyScanning) {
        const cv::Vec3f volume = importVolumeSize(datasetFolder);
        // One side over 1.5 is enough, and exactly 1.5 still means face.
        const bool large =
            volume[0] > fullBodyVolumeSide || volume[1] > fullBodyVolumeSide || volume[2] > fullBodyVolumeSide;
        result = large ? PipelineType::fullBodyPipeline : PipelineType::facePipeline;
    } else {
        // The cast needs both enums to give shared kinds the same number.
        result = static_cast<PipelineType>(scanningType);
    }
    LOG(INFO) << "pipeline type: " << pipelineType2string(result);
    return result;
}

} // namespace vendrill
