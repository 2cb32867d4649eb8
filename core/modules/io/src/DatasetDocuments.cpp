/*
 * Writes the small JSON documents that go with a dataset and reads one setting back. Each exporter
 * fills a JSON object and passes it to writeCompactJson, whose result it returns, so a failed
 * write shows as false. Optional values are expressed by leaving their key out. The environment
 * export differs from the others in updating a document that must already exist.
 */
#include "io/DatasetDocuments.h"

#include "Common.h"

#include "base/Check.h"
#include "io/DatasetSideFiles.h"

#include <json/json.h>

#include <fstream>

namespace vendrill {
namespace {

Json::Value point(const cv::Point3f& p)
{
    Json::Value array(Json::arrayValue);
    array.append(p.x);
    array.append(p.y);
    array.append(p.z);
    return array;
}

} // namespace

bool exportClientInfo(const std::string& path, const std::string& scanningType, const std::string& startOrientation,
                      const std::string& deviceVersion, bool onlineFace, bool useOnlineMesh, bool isScanPartial,
                      bool removeArms, int alignBodyType, bool onlineMeshEncrypted)
{
    Json::Value document(Json::objectValue);
    document["scanningType"] = scanningType;
    document["startOrientation"] = startOrientation;
    document["deviceVersion"] = deviceVersion;
    document["onlineFace"] = onlineFace;
    document["useOnlineMesh"] = useOnlineMesh;
    document["align_body_type"] = alignBodyType;
    // Both keys are left out for a full scan, and removeArms has no effect there. A partial scan
    // that keeps its arms writes "is_scan_partial" alone.
    if (isScanPartial) {
        document["is_scan_partial"] = true;
        if (removeArms)
            document["remove_arms"] = true;
    }
    document["onlineMeshEncrypted"] = onlineMeshEncrypted;
    return io_detail::writeCompactJson(path, document);
}

bool exportEnvironmentInfo(const std::string& path, const std::string& OSVersion, const std::string& appVersion,
                           const std::string& sensorFirmware, const std::string& serialNumber,
                           const std::string& startDate, double timestamp)
{
    // The six entries are merged into the stored document, and its other keys survive the rewrite.
    // A missing or unreadable file ends in false and is not created.
    std::optional<Json::Value> read = io_detail::readJsonObject(path);
    if (!read)
        return false;
    Json::Value& document = *read;
    document["OSVersion"] = OSVersion;
    document["appVersion"] = appVersion;
    document["sensorFirmware"] = sensorFirmware;
    document["serialNumber"] = serialNumber;
    document["startDate"] = startDate;
    document["timestamp"] = timestamp;
    return io_detail::writeCompactJson(path, document);
}

bool exportBundleInfo(const std::string& path, PipelineType pipelineType, bool needEncryption, float modelHeight,
                      const float* uScale, const float* vScale, const cv::Point3f* modelSize)
{
    Json::Value document(Json::objectValue);
    document["pipelineType"] = pipelineType2string(pipelineType);
    document["needEncryption"] = needEncryption ? 1 : 0;
    document["modelHeight"] = modelHeight;
    // A null pointer means that the value is unknown to the caller, and its key is then absent,
    // which differs from a stored zero.
    if (uScale)
        document["uScale"] = *uScale;
    if (vScale)
        document["vScale"] = *vScale;
    if (modelSize)
        document["modelSize"] = point(*modelSize);
    return io_detail::writeCompactJson(path, document);
}

bool exportResultInfo(const std::string& path, const std::vector<std::string>& errors,
                      const std::vector<std::pair<std::string, std::string>>& states, float modelHeight,
                      const cv::Point3f& modelSize)
{
    Json::Value document(Json::objectValue);
    for (const std::string& error : errors) {
        LOG(ERROR) << error;
        // Appending to a missing key creates the array, so a result without errors has no "Errors"
        // key at all; "States" behaves alike.
        document["Errors"].append(error);
    }
    for (const auto& [name, value] : states) {
        // Each state becomes an object of its own in a list. This keeps the caller's order and
        // repeated names, which one shared object would sort and merge.
        Json::Value state(Json::objectValue);
        state[name] = value;
        document["States"].append(state);
    }
    document["modelHeight"] = modelHeight;
    document["modelSize"] = point(modelSize);
    return io_detail::writeCompactJson(path, document);
}

std::string importPipelineSubtype(const std::string& path)
{
    // Starts empty, and the same empty text is passed along as the last argument of the lookup.
    std::string subtype;
    importFromJson(path, "pipeline_subtype", subtype, std::string());
    return subtype;
}

} // namespace vendrill
