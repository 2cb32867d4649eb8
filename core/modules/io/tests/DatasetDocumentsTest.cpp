/*
 * Writes the JSON documents of a dataset with the exporters, then checks them both by parsing the
 * text with jsoncpp for exact keys and through the importers that read single values back. Each
 * test works in a temporary folder of its own. In the first test the order of steps matters,
 * because the environment is added to a file that the client info export has to create first.
 */
#include "io/DatasetDocuments.h"

#include "io/ClientInfo.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>

namespace {

using test_support::readFile;
using test_support::TemporaryDirectory;
using test_support::writeFile;
using namespace vendrill;

Json::Value parse(const std::string& text)
{
    Json::Value document;
    Json::Reader().parse(text, document);
    return document;
}

TEST(DatasetDocuments, ClientInfoThenEnvironment)
{
    TemporaryDirectory folder;
    const std::string path = folder / "client_info.json";
    // isMember tells an absent key from one stored as false, so the two checks below fail if the
    // writer puts a false there instead of leaving the key out.
    ASSERT_TRUE(exportClientInfo(path, "face_scanning", "portrait", "iPad5,3", false, true, false, true, 2, true));
    Json::Value document = parse(readFile(path));
    EXPECT_FALSE(document.isMember("is_scan_partial"));
    EXPECT_FALSE(document.isMember("remove_arms"));
    EXPECT_EQ(importScanningType(folder.path()), ScanningType::faceScanning);
    EXPECT_FALSE(importUseOnlineFace(folder.path()));

    ASSERT_TRUE(exportEnvironmentInfo(path, "14.1", "4.0.2", "fw", "serial", "2026-12-28", 12.5));
    EXPECT_EQ(importAppVersion(folder.path()), "4.0.2");
    EXPECT_EQ(importDeviceType(folder.path()), DeviceType::iPad5_3); // the capture's keys stay

    // Adding the environment needs a file that is already there: for none.json it returns false
    // and must not create it.
    EXPECT_FALSE(exportEnvironmentInfo(folder / "none.json", "", "", "", "", "", 0));
    EXPECT_FALSE(std::filesystem::exists(folder / "none.json"));
    // The text ends after a comma, so it cannot be parsed; the export refuses and must keep the
    // bytes as they were.
    writeFile(path, R"({"appVersion": "1.0", )");
    EXPECT_FALSE(exportEnvironmentInfo(path, "", "2.0", "", "", "", 0));
    EXPECT_EQ(readFile(path), R"({"appVersion": "1.0", )");
}

TEST(DatasetDocuments, BundleAndResultInformation)
{
    TemporaryDirectory folder;
    // The scale goes in by pointer, so it can be left out: uScale gets a key, while vScale and
    // modelSize, which are not given, get none.
    const float uScale = 0.5f;
    ASSERT_TRUE(exportBundleInfo(folder / "bundle_info.json", PipelineType::facePipeline, true, 1.8f, &uScale));
    Json::Value bundle = parse(readFile(folder / "bundle_info.json"));
    EXPECT_EQ(bundle["pipelineType"].asString(), "face_pipeline");
    EXPECT_EQ(bundle["needEncryption"].asInt(), 1);
    EXPECT_TRUE(bundle.isMember("uScale"));
    EXPECT_FALSE(bundle.isMember("vScale"));
    EXPECT_FALSE(bundle.isMember("modelSize"));
    EXPECT_TRUE(importResultMeshEncrypted(folder.path()));

    // An empty error list leaves the Errors key out altogether instead of writing an empty array.
    ASSERT_TRUE(exportResultInfo(folder / "result_information.json", {}, {{"stage", "done"}}, 1.8f, {1, 2, 3}));
    Json::Value result = parse(readFile(folder / "result_information.json"));
    EXPECT_FALSE(result.isMember("Errors"));
    EXPECT_EQ(result["States"][0]["stage"].asString(), "done");
    EXPECT_EQ(result["modelSize"][2].asFloat(), 3.0f);
    EXPECT_FALSE(exportResultInfo(folder / "missing/result.json", {"failed"}, {}, 0, {}));

    writeFile(folder / "params.json", R"({"pipeline_subtype": "base/mobile"})");
    EXPECT_EQ(importPipelineSubtype(folder / "params.json"), "base/mobile");
    EXPECT_EQ(importPipelineSubtype(folder / "none.json"), "");
}

} // namespace
