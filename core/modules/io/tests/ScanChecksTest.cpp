/*
 * Checks how scan settings stored as small JSON and YAML files in a folder turn into decisions:
 * whether to encrypt, which pipeline to run and what each reader returns. Each test writes its
 * input into a temporary folder and passes that folder to the functions under test. In the last
 * test the steps share one folder and build on each other, so their order matters.
 */
#include "io/ScanChecks.h"
#include "io/ClientInfo.h"

#include "test_support/Files.h"

#include <gtest/gtest.h>

namespace {

using test_support::TemporaryDirectory;
using test_support::writeFile;
using namespace vendrill;

TEST(ScanChecks, EncryptionFollowsDeviceAndAppVersion)
{
    // The version limit depends on the device: 2.12 is too old for iPad5_3, while 1.3 is enough
    // for intelRealSense. Missing parts count as low, so "1" fails and "2" passes. An empty
    // version or a device number outside the known ones gives false even with a high version.
    struct Case {
        DeviceType device;
        const char* version;
        bool expected;
    };
    TemporaryDirectory folder;
    for (const Case& c :
         {Case{DeviceType::iPad5_3, "3.1", true}, Case{DeviceType::iPad5_3, "2.12", false},
          Case{DeviceType::iPad8_1, "3.0.1", true}, Case{DeviceType::intelRealSense, "1.3", true},
          Case{DeviceType::intelRealSense, "1.2", false}, Case{DeviceType::intelRealSense, "2", true},
          Case{DeviceType::intelRealSense, "1", false}, Case{DeviceType::intelRealSense, "1.2.9", false},
          Case{DeviceType::intelRealSenseD415, "5.0", false}, Case{DeviceType::iPad5_3, "", false},
          Case{static_cast<DeviceType>(25), "9.0", false}}) {
        // Overwrites the same file in each round, so a case sees only its own version.
        writeFile(folder / "client_info.json", std::string(R"({"appVersion": ")") + c.version + "\"}");
        EXPECT_EQ(checkEncryption(c.device, folder.path()), c.expected) << c.version;
    }
    // A folder that does not exist means no encryption; it must not throw.
    EXPECT_FALSE(checkEncryption(DeviceType::iPad5_3, folder / "missing"));
}

TEST(ScanChecks, PipelineFollowsScanningTypeAndVolume)
{
    struct Case {
        const char* scanningType;
        const char* volume; // nullptr: no volume file
        PipelineType expected;
    };
    // For face and full-body scans the volume decides, not the type. The product of the sides
    // cannot be the measure: 0.5 x 0.6 x 1.6 = 0.48 gives the full-body pipeline, yet 1.5 x 1.5 x
    // 1.5 = 3.375 gives the face one. Object scans keep their pipeline at any size, and the
    // capital in "Face_scanning" makes the type unknown.
    for (const Case& c : {Case{"face_scanning", "[ 0.5, 0.6, 1.6 ]", PipelineType::fullBodyPipeline},
                          Case{"face_scanning", "[ 1.5, 1.5, 1.5 ]", PipelineType::facePipeline},
                          Case{"full_body_scanning", "[ 1.0, 1.0, 1.0 ]", PipelineType::facePipeline},
                          Case{"full_body_scanning", nullptr, PipelineType::facePipeline},
                          Case{"object_scanning", "[ 5.0, 5.0, 5.0 ]", PipelineType::objectPipeline},
                          Case{"environment_scanning", nullptr, PipelineType::environmentPipeline},
                          Case{"Face_scanning", nullptr, PipelineType::unknown}}) {
        // A new folder per case keeps a volume file from leaking into the cases that need none.
        TemporaryDirectory folder;
        writeFile(folder / "client_info.json", std::string(R"({"scanningType": ")") + c.scanningType + "\"}");
        if (c.volume)
            writeFile(folder / "volume_size.yml", std::string("%YAML:1.0\n---\nvolume_size: ") + c.volume + "\n");
        EXPECT_EQ(determinePipelineType(folder.path()), c.expected) << c.scanningType;
    }
}

TEST(ClientInfo, ReadersApplyTheirOwnDefaultsAndRules)
{
    TemporaryDirectory folder;
    // Without a client_info.json this flag defaults to true; below, a key that is present but null
    // reads as false.
    EXPECT_TRUE(importUseOnlineFace(folder.path()));
    EXPECT_EQ(importHairName(folder.path()), "");
    writeFile(folder / "client_info.json", R"({"onlineFace": null, "useOnlineMesh": true, "haircut_color": "Dark_Brown",
        "deviceVersion": "iPad4,8", "startOrientation": "landscape_left", "align_body_type": 2})");
    EXPECT_FALSE(importUseOnlineFace(folder.path()));
    EXPECT_FALSE(importUseOnlineMesh(folder.path())); // no "onlineMesh.ply"
    // An empty file is enough: the flag and the file's existence count here, not its content.
    writeFile(folder / "onlineMesh.ply", "");
    EXPECT_TRUE(importUseOnlineMesh(folder.path()));
    EXPECT_EQ(importHairColor(folder.path()), "dark_brown");
    // "iPad4,8" is reported as iPad4_7, so several device strings can share one enum value.
    EXPECT_EQ(importDeviceType(folder.path()), DeviceType::iPad4_7);
    EXPECT_EQ(importStartDeviceOrientation(folder.path()), DeviceOrientation::landscapeLeft);
    EXPECT_EQ(importAlignBodyType(folder.path()), 2);

    // The export takes the path of the JSON file itself, whereas the readers take its folder.
    EXPECT_TRUE(exportScanningType(folder / "client_info.json", ScanningType::faceScanning));
    EXPECT_EQ(importScanningType(folder.path()), ScanningType::faceScanning);
    EXPECT_EQ(importHairColor(folder.path()), "dark_brown"); // the other keys stay

    EXPECT_FALSE(importScanForEEG(folder.path()));
    writeFile(folder / "bundle_info.json", R"({"pipelineType": "face_pipeline"})");
    ASSERT_TRUE(exportResultMeshEncrypted(folder.path(), true));
    EXPECT_TRUE(importResultMeshEncrypted(folder.path()));
    // The flag is stored as the number 1 without a space after the colon, and the key already in
    // the bundle file survives the update.
    EXPECT_NE(test_support::readFile(folder / "bundle_info.json").find("\"needEncryption\":1"), std::string::npos);
    EXPECT_NE(test_support::readFile(folder / "bundle_info.json").find("face_pipeline"), std::string::npos);
}

} // namespace
